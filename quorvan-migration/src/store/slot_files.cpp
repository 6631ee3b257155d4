#include "quorvan_migration/store/slot_files.hpp"

#include <array>
#include <cstring>
#include <limits>

#include "base/little_endian.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_migration/store/journal_rules.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;

constexpr std::string_view kCellDomain = "Quorvan-checkpoint-cell/1";
constexpr std::array<std::string_view, kSlotFileCount> kNames = {
    "slot0.meta", "slot0.log",     "slot0.witness", "slot1.meta",
    "slot1.log",  "slot1.witness", "selector0",     "selector1"};

MigrationError journal() {
  return migration_error(Variant::Journal);
}
MigrationError binding() {
  return MigrationError::Binding;
}

template <class V>
base::Result<std::string, MigrationError> encode_cell(const V& value) {
  auto digest = checkpoint_cell_digest(value);
  if (!digest) return fail(digest.error());
  std::string cell = write_record(Envelope<V>{value, *digest});
  if (cell.size() > kCheckpointCellLimit) return fail(journal());
  return cell;
}

template <class V, class Parse>
base::Result<V, MigrationError> read_cell(std::string_view bytes, Parse parse) {
  if (bytes.empty() || bytes.size() > kCheckpointCellLimit) return fail(journal());
  auto envelope = parse(bytes);
  if (!envelope) return fail(journal());
  auto digest = checkpoint_cell_digest(envelope->value);
  if (!digest || *digest != envelope->sha256) return fail(journal());
  return std::move(envelope->value);
}

void append_u64(std::string& out, std::uint64_t value) {
  std::array<std::uint8_t, 8> le{};
  base::store_le<std::uint64_t>(le.data(), value);
  out.append(reinterpret_cast<const char*>(le.data()), le.size());
}

template <std::size_t N>
void append_bytes(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), N);
}

template <std::size_t N>
std::array<std::uint8_t, N> bytes_at(std::string_view in, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), in.data() + at, N);
  return out;
}

}  // namespace

base::Result<std::size_t, MigrationError> slot_file_position(SlotFileKind kind, unsigned slot) {
  if (slot > 1) return fail(journal());
  if (kind == SlotFileKind::selector) return std::size_t{6} + slot;
  return std::size_t{3} * slot + static_cast<std::size_t>(kind);
}

std::string_view slot_file_name(std::size_t position) {
  return kNames.at(position);
}

base::Result<std::string, MigrationError> encode_log_entry(const Journal& record) {
  auto body = encode_journal_entry(record);
  if (!body) return fail(body.error());
  std::string out(kLogMagic);
  std::array<std::uint8_t, 4> length{};
  base::store_le<std::uint32_t>(length.data(), static_cast<std::uint32_t>(body->size()));
  out.append(reinterpret_cast<const char*>(length.data()), length.size());
  out += *body;
  return out;
}

base::Result<std::vector<std::string_view>, MigrationError> split_log_entries(
    std::string_view log) {
  if (log.empty() || log.size() > kSlotFileLimit) return fail(journal());
  std::vector<std::string_view> bodies;
  std::size_t at = 0;
  while (at < log.size()) {
    if (bodies.size() == kLogEntryCountLimit) return fail(journal());
    if (log.size() - at < kLogEntryHeaderSize || log.substr(at, 8) != kLogMagic) {
      return fail(journal());
    }
    const auto length =
        base::load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(log.data() + at + 8));
    if (length == 0 || length > kJournalEntryLimit ||
        log.size() - at - kLogEntryHeaderSize < length) {
      return fail(journal());
    }
    bodies.push_back(log.substr(at + kLogEntryHeaderSize, length));
    at += kLogEntryHeaderSize + length;
  }
  return bodies;
}

std::string encode_witness_header(const Expected& expected) {
  std::string out(kWitnessMagic);
  append_bytes(out, expected.transaction);
  append_bytes(out, expected.candidate);
  append_bytes(out, expected.genesis);
  return out;
}

base::Result<std::string, MigrationError> encode_witness_record(const Journal& record) {
  auto digest = digest_migration_journal(record);
  if (!digest) return fail(digest.error());
  std::string out;
  append_u64(out, record.sequence);
  append_bytes(out, *digest);
  return out;
}

base::Result<Witness, MigrationError> read_witness(std::string_view bytes) {
  if (bytes.size() < kWitnessHeaderSize ||
      bytes.size() > kWitnessHeaderSize + kWitnessRecordSize * kLogEntryCountLimit ||
      (bytes.size() - kWitnessHeaderSize) % kWitnessRecordSize != 0 ||
      bytes.substr(0, 8) != kWitnessMagic) {
    return fail(journal());
  }
  Witness witness;
  witness.header.transaction = bytes_at<16>(bytes, 8);
  witness.header.candidate = bytes_at<32>(bytes, 24);
  witness.header.genesis = bytes_at<32>(bytes, 56);
  for (std::size_t at = kWitnessHeaderSize; at < bytes.size(); at += kWitnessRecordSize) {
    WitnessRecord record;
    record.sequence =
        base::load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
    record.digest = bytes_at<32>(bytes, at + 8);
    witness.records.push_back(record);
  }
  return witness;
}

base::Result<Digest32, MigrationError> checkpoint_cell_digest(const Meta& value) {
  return platform::sha256_with_domain(kCellDomain, write_record(value));
}
base::Result<Digest32, MigrationError> checkpoint_cell_digest(const Selector& value) {
  return platform::sha256_with_domain(kCellDomain, write_record(value));
}
base::Result<std::string, MigrationError> encode_checkpoint_cell(const Meta& value) {
  return encode_cell(value);
}
base::Result<std::string, MigrationError> encode_checkpoint_cell(const Selector& value) {
  return encode_cell(value);
}
base::Result<Meta, MigrationError> read_meta_cell(std::string_view bytes) {
  return read_cell<Meta>(bytes, parse_meta_envelope_json);
}
base::Result<Selector, MigrationError> read_selector_cell(std::string_view bytes) {
  return read_cell<Selector>(bytes, parse_envelope_json);
}

base::Result<void, MigrationError> check_slot_meta(const Meta& meta, const Expected& original) {
  if (auto ok = validate_journal_record(meta.checkpoint); !ok) return ok;
  if (meta.schema != 1 || !(meta.original == original) || meta.slot > 1 ||
      meta.epoch % 2 != meta.slot || meta.checkpoint.transaction != meta.original.transaction ||
      meta.checkpoint.candidate != original.candidate) {
    return fail(binding());
  }
  if (meta.parent) {
    const Parent& parent = *meta.parent;
    if (parent.epoch == std::numeric_limits<std::uint64_t>::max() ||
        meta.epoch != parent.epoch + 1 || parent.slot != 1 - meta.slot ||
        parent.base_sequence == 0 || parent.tail_sequence < parent.base_sequence ||
        is_zero(parent.base_digest) || parent.tail_sequence != meta.checkpoint.sequence) {
      return fail(binding());
    }
    auto digest = digest_migration_journal(meta.checkpoint);
    if (!digest) return fail(digest.error());
    if (*digest != parent.tail_digest) return fail(binding());
    return {};
  }
  if (meta.epoch != 0) return fail(binding());
  auto genesis = genesis_original(meta.checkpoint);
  if (!genesis) return fail(genesis.error());
  if (!(*genesis == original)) return fail(binding());
  return {};
}

bool selector_well_formed(const Selector& selector) {
  return selector.schema == 1 && selector.slot <= 1 && selector.epoch % 2 == selector.slot;
}

base::Result<Selector, MigrationError> derive_selector(const Meta& meta) {
  auto digest = checkpoint_cell_digest(meta);
  if (!digest) return fail(digest.error());
  return Selector{1, meta.epoch, meta.slot, *digest};
}

base::Result<Parent, MigrationError> derive_parent(const Meta& meta, const Journal& tail) {
  auto base_digest = digest_migration_journal(meta.checkpoint);
  if (!base_digest) return fail(base_digest.error());
  auto tail_digest = digest_migration_journal(tail);
  if (!tail_digest) return fail(tail_digest.error());
  return Parent{meta.epoch,   meta.slot,     meta.checkpoint.sequence,
                *base_digest, tail.sequence, *tail_digest};
}

base::Result<WitnessExpectation, MigrationError> slot_witness_expectation(const Meta& meta) {
  auto digest = digest_migration_journal(meta.checkpoint);
  if (!digest) return fail(digest.error());
  return WitnessExpectation{Expected{meta.original.transaction, meta.original.candidate, *digest},
                            meta.checkpoint.sequence};
}

base::Result<Expected, MigrationError> genesis_original(const Journal& genesis) {
  if (genesis.sequence != 1 || genesis.phase != JournalPhase::quiesce ||
      genesis.restart_count != 0 || genesis.baseline_restored || genesis.restart) {
    return fail(journal());
  }
  auto digest = digest_migration_journal(genesis);
  if (!digest) return fail(digest.error());
  return Expected{genesis.transaction, genesis.candidate, *digest};
}

}  // namespace quorvan::migration
