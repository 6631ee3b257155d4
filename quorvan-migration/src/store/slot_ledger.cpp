#include "quorvan_migration/store/slot_ledger.hpp"

#include <algorithm>
#include <limits>

#include "base/little_endian.hpp"
#include "quorvan_migration/store/journal_rules.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;
using Status = base::Result<void, MigrationError>;

MigrationError journal() {
  return migration_error(Variant::Journal);
}

struct Proven {
  Journal tail;
  std::uint64_t entries = 0;
  std::uint64_t log_bytes = 0;
  bool pending = false;
  // The lengths the log and the witness keep: shorter than read when a crash tore the write of
  // an entry or a witness record that no witness record proves yet.
  std::uint64_t log_kept = 0;
  std::uint64_t witness_kept = 0;
};

// Whether the log's bytes from `at` are the first part of one entry, as a write stopped half way
// leaves it: a header cut short, or a whole header whose body is cut short.
bool torn_entry(std::string_view rest) {
  if (rest.size() < kLogEntryHeaderSize) {
    const std::size_t magic = std::min(rest.size(), kLogMagic.size());
    return rest.substr(0, magic) == kLogMagic.substr(0, magic);
  }
  if (rest.substr(0, kLogMagic.size()) != kLogMagic) return false;
  const auto length =
      base::load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(rest.data() + 8));
  return length != 0 && length <= kJournalEntryLimit &&
         rest.size() - kLogEntryHeaderSize < length;
}

// Proves a slot's log and witness against the expectation taken from its meta. A torn tail is
// the write a crash cut before any witness record proved it: a cut entry after the last witnessed
// one, or a cut witness record after the last whole one (its entry then stands in the log whole,
// which was flushed first). It is left out, so the slot reads as it stood before that write;
// every other damage is refused.
base::Result<Proven, MigrationError> prove(std::string_view log, std::string_view witness,
                                           unsigned slot, const Expected& e, std::uint64_t base) {
  if (base == 0 || slot > 1) return fail(journal());
  if (log.empty() || log.size() > kSlotFileLimit || witness.size() < kWitnessHeaderSize ||
      witness.size() > kWitnessHeaderSize + kWitnessRecordSize * kLogEntryCountLimit) {
    return fail(journal());
  }
  if (witness.substr(0, kWitnessHeaderSize) != encode_witness_header(e)) return fail(journal());
  const std::size_t w = (witness.size() - kWitnessHeaderSize) / kWitnessRecordSize;
  const std::size_t torn_record = (witness.size() - kWitnessHeaderSize) % kWitnessRecordSize;
  std::vector<Journal> records;
  std::size_t at = 0;
  bool torn_log = false;
  while (at < log.size()) {
    if (records.size() > kLogEntryCountLimit - 1) return fail(journal());
    if (records.size() >= w && torn_record == 0 && !records.empty() &&
        torn_entry(log.substr(at))) {
      torn_log = true;
      break;
    }
    if (log.size() - at < kLogEntryHeaderSize || log.substr(at, 8) != kLogMagic) {
      return fail(journal());
    }
    const auto length =
        base::load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(log.data() + at + 8));
    if (length == 0 || length > kJournalEntryLimit ||
        log.size() - at - kLogEntryHeaderSize < length) {
      return fail(journal());
    }
    auto record =
        parse_journal_entry(log.substr(at + kLogEntryHeaderSize, length), e.transaction, base);
    if (!record) return fail(record.error());
    if (records.empty()) {
      auto digest = digest_migration_journal(*record);
      if (!digest) return fail(digest.error());
      if (record->sequence != base || record->candidate != e.candidate || *digest != e.genesis) {
        return fail(MigrationError::Binding);
      }
    } else if (auto ok = check_ledger_successor(records.back(), *record, true); !ok) {
      return fail(ok.error());
    }
    records.push_back(std::move(*record));
    at += kLogEntryHeaderSize + length;
  }
  if (torn_record != 0) {
    // Only the record of the one entry the witness lacks can have been torn.
    if (records.size() != w + 1) return fail(journal());
    auto expected = encode_witness_record(records[w]);
    if (!expected) return fail(expected.error());
    if (witness.substr(kWitnessHeaderSize + kWitnessRecordSize * w) !=
        std::string_view(*expected).substr(0, torn_record)) {
      return fail(journal());
    }
  } else if (torn_log ? records.size() != w : records.size() != w && records.size() != w + 1) {
    return fail(journal());
  }
  for (std::size_t i = 0; i < w; ++i) {
    auto expected = encode_witness_record(records[i]);
    if (!expected) return fail(expected.error());
    if (witness.substr(kWitnessHeaderSize + kWitnessRecordSize * i, kWitnessRecordSize) !=
        *expected) {
      return fail(journal());
    }
  }
  Proven proven;
  proven.tail = records.back();
  proven.entries = records.size();
  proven.log_kept = at;
  proven.log_bytes = at;
  proven.witness_kept = kWitnessHeaderSize + kWitnessRecordSize * w;
  proven.pending = records.size() == w + 1;
  return proven;
}

}  // namespace

base::Result<std::string, MigrationError> MemorySlotFiles::read(SlotFileKind kind, unsigned slot) {
  auto position = slot_file_position(kind, slot);
  if (!position) return fail(position.error());
  return files[*position];
}

base::Result<void, MigrationError> MemorySlotFiles::append(SlotFileKind kind, unsigned slot,
                                                           std::string_view bytes) {
  auto position = slot_file_position(kind, slot);
  if (!position) return fail(position.error());
  files[*position] += bytes;
  return {};
}

base::Result<void, MigrationError> MemorySlotFiles::rewrite(SlotFileKind kind, unsigned slot,
                                                            std::string_view bytes) {
  auto position = slot_file_position(kind, slot);
  if (!position) return fail(position.error());
  files[*position] = std::string(bytes);
  return {};
}

base::Result<void, MigrationError> MemorySlotFiles::cut(SlotFileKind kind, unsigned slot,
                                                        std::uint64_t length) {
  auto position = slot_file_position(kind, slot);
  if (!position) return fail(position.error());
  if (length > files[*position].size()) return fail(MigrationError::Persistence);
  files[*position].resize(length);
  return {};
}

base::Result<void, MigrationError> MemorySlotFiles::flush(SlotFileKind kind, unsigned slot) {
  auto position = slot_file_position(kind, slot);
  if (!position) return fail(position.error());
  return {};
}

Status check_ledger_successor(const Journal& p, const Journal& n, bool replaying) {
  if (p.sequence == std::numeric_limits<std::uint64_t>::max()) {
    return fail(migration_error(Variant::Overflow));
  }
  auto digest = digest_migration_journal(p);
  if (!digest) return fail(digest.error());
  if (n.sequence != p.sequence + 1 || n.previous != *digest || n.transaction != p.transaction ||
      n.candidate != p.candidate || n.backup != p.backup || n.origin != p.origin) {
    return fail(MigrationError::Binding);
  }
  if (replaying && p.schema == 1 && n.schema == 1 && !p.removal && !n.removal) {
    if (auto ok = validate_journal_record(p); !ok) return ok;
    return validate_journal_record(n);
  }
  return check_journal_transition(p, n);
}

Status start_slot_ledger(SlotFileAccess& files, unsigned slot, const Journal& checkpoint) {
  if (auto ok = validate_journal_record(checkpoint); !ok) return ok;
  auto log = files.read(SlotFileKind::log, slot);
  if (!log) return fail(log.error());
  if (!log->empty()) return fail(journal());
  auto witness = files.read(SlotFileKind::witness, slot);
  if (!witness) return fail(witness.error());
  if (!witness->empty()) return fail(journal());
  auto digest = digest_migration_journal(checkpoint);
  if (!digest) return fail(digest.error());
  auto entry = encode_log_entry(checkpoint);
  if (!entry) return fail(entry.error());
  auto record = encode_witness_record(checkpoint);
  if (!record) return fail(record.error());
  const std::string header =
      encode_witness_header(Expected{checkpoint.transaction, checkpoint.candidate, *digest});
  if (auto ok = files.append(SlotFileKind::witness, slot, header); !ok) return ok;
  if (auto ok = files.flush(SlotFileKind::witness, slot); !ok) return ok;
  if (auto ok = files.append(SlotFileKind::log, slot, *entry); !ok) return ok;
  if (auto ok = files.flush(SlotFileKind::log, slot); !ok) return ok;
  if (auto ok = files.append(SlotFileKind::witness, slot, *record); !ok) return ok;
  return files.flush(SlotFileKind::witness, slot);
}

base::Result<SlotLedger, MigrationError> replay_slot_ledger(std::shared_ptr<SlotFileAccess> files,
                                                            unsigned slot,
                                                            const Expected& expectation,
                                                            std::uint64_t base_sequence) {
  if (base_sequence == 0 || slot > 1) return fail(journal());
  auto log = files->read(SlotFileKind::log, slot);
  if (!log) return fail(log.error());
  auto witness = files->read(SlotFileKind::witness, slot);
  if (!witness) return fail(witness.error());
  auto proven = prove(*log, *witness, slot, expectation, base_sequence);
  if (!proven) return fail(proven.error());
  // A torn tail is cut off before anything is built on the slot, the log's first: its entry is
  // then either whole and pending (its witness record is written again) or gone.
  if (proven->log_kept < log->size()) {
    if (!files->cut(SlotFileKind::log, slot, proven->log_kept) ||
        !files->flush(SlotFileKind::log, slot)) {
      return fail(MigrationError::Persistence);
    }
  }
  if (proven->witness_kept < witness->size()) {
    if (!files->cut(SlotFileKind::witness, slot, proven->witness_kept) ||
        !files->flush(SlotFileKind::witness, slot)) {
      return fail(MigrationError::Persistence);
    }
  }
  if (files->durable()) {
    // What was read is made durable before anything is built on it.
    if (!files->flush(SlotFileKind::log, slot) || !files->flush(SlotFileKind::witness, slot)) {
      return fail(MigrationError::Persistence);
    }
  }
  SlotLedger ledger;
  ledger.tail = std::move(proven->tail);
  ledger.files = std::move(files);
  ledger.slot = static_cast<std::uint8_t>(slot);
  ledger.entries = proven->entries;
  ledger.log_bytes = proven->log_bytes;
  ledger.pending = proven->pending;
  return ledger;
}

base::Result<Journal, MigrationError> replay_slot_snapshot(
    const std::array<std::string, kSlotFileCount>& contents, unsigned slot,
    const Expected& expectation, std::uint64_t base_sequence) {
  if (base_sequence == 0 || slot > 1) return fail(journal());
  auto log_at = slot_file_position(SlotFileKind::log, slot);
  auto witness_at = slot_file_position(SlotFileKind::witness, slot);
  if (!log_at || !witness_at) return fail(journal());
  auto proven = prove(contents[*log_at], contents[*witness_at], slot, expectation, base_sequence);
  if (!proven) return fail(proven.error());
  if (proven->pending) return fail(MigrationError::Persistence);
  return std::move(proven->tail);
}

Status append_ledger_record(SlotLedger& ledger, std::uint64_t believed_sequence,
                            std::string_view entry_body) {
  if (ledger.poisoned || ledger.pending) return fail(MigrationError::Persistence);
  if (believed_sequence != ledger.tail.sequence) return fail(MigrationError::Binding);
  if (ledger.tail.sequence == std::numeric_limits<std::uint64_t>::max()) {
    return fail(migration_error(Variant::Overflow));
  }
  auto record = parse_journal_entry(entry_body, ledger.tail.transaction, believed_sequence + 1);
  if (!record) return fail(record.error());
  if (auto ok = check_ledger_successor(ledger.tail, *record, false); !ok) return ok;
  auto entry = encode_log_entry(*record);
  if (!entry) return fail(entry.error());
  auto witness_record = encode_witness_record(*record);
  if (!witness_record) return fail(witness_record.error());
  if (ledger.entries > kLogEntryCountLimit - 1 ||
      ledger.log_bytes + entry->size() > kSlotFileLimit) {
    return fail(journal());
  }
  ledger.poisoned = true;
  SlotFileAccess& files = *ledger.files;
  if (auto ok = files.append(SlotFileKind::log, ledger.slot, *entry); !ok) return ok;
  if (auto ok = files.flush(SlotFileKind::log, ledger.slot); !ok) return ok;
  if (auto ok = files.append(SlotFileKind::witness, ledger.slot, *witness_record); !ok) return ok;
  if (auto ok = files.flush(SlotFileKind::witness, ledger.slot); !ok) return ok;
  ledger.entries += 1;
  ledger.log_bytes += entry->size();
  ledger.tail = std::move(*record);
  ledger.poisoned = false;
  return {};
}

Status complete_pending_witness(SlotLedger& ledger) {
  if (ledger.poisoned) return fail(MigrationError::Persistence);
  if (!ledger.pending) return {};
  ledger.poisoned = true;
  SlotFileAccess& files = *ledger.files;
  if (!files.flush(SlotFileKind::log, ledger.slot)) return fail(MigrationError::Persistence);
  auto record = encode_witness_record(ledger.tail);
  if (!record) return fail(record.error());
  if (auto ok = files.append(SlotFileKind::witness, ledger.slot, *record); !ok) return ok;
  if (auto ok = files.flush(SlotFileKind::witness, ledger.slot); !ok) return ok;
  ledger.pending = false;
  ledger.poisoned = false;
  return {};
}

}  // namespace quorvan::migration
