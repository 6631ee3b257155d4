/*
 * Checks the byte formats of the slot files and the values derived from them: file positions, log
 * entries, witness headers and records, digest-carrying checkpoint cells, and the rules a meta
 * must meet. The tests pass whole strings straight to the encode and read functions, with no file
 * object between, and pair an accepted limit with input just past it. original() and first_meta()
 * give the state at epoch 0, and rotated_meta() derives epoch 1 from it. Small edits to these
 * valid metas must then be refused with the expected error variant.
 */
#include "quorvan_migration/store/slot_files.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "quorvan_migration/store/journal_rules.hpp"
#include "support/sample_records.hpp"
#include "testing/required.hpp"

namespace quorvan::migration {
namespace {

using testing::digest;
using testing::id16;
using Variant = MigrationError::Variant;

// Builds log bytes by hand, so a test can state a length or body that is no real journal record.
// The layout is an 8-byte magic, four length bytes with the lowest first, then the body:
// raw_entry(10) is 8 + 4 + 10 = 22 bytes.
std::string raw_entry(std::size_t body_size) {
  std::string out(kLogMagic);
  out += static_cast<char>(body_size & 0xff);
  out += static_cast<char>((body_size >> 8) & 0xff);
  out += static_cast<char>((body_size >> 16) & 0xff);
  out += static_cast<char>((body_size >> 24) & 0xff);
  return out + std::string(body_size, 'x');
}

// EXPECT is used because ASSERT needs a function that returns void. On failure the caller gets an
// empty Expected, and the test is already marked as failed.
Expected original() {
  auto o = genesis_original(testing::genesis_record());
  EXPECT_TRUE(o.ok());
  return o.ok() ? *o : Expected{};
}

Meta first_meta() {
  Meta meta;
  meta.original = original();
  meta.checkpoint = testing::genesis_record();
  return meta;
}

// A meta of epoch 1 whose checkpoint is the second record of the journal.
Meta rotated_meta() {
  Meta parent = first_meta();
  auto tail = next_journal_record(parent.checkpoint, JournalPhase::install_driver);
  quorvan::testing::required(tail);
  // The copy keeps the original, which stays the same across rotations. Epoch and slot must then
  // change together, since the slot follows the parity of the epoch.
  Meta meta = parent;
  meta.epoch = 1;
  meta.slot = 1;
  meta.checkpoint = *tail;
  // The parent block ties the new meta to the old one and to the tail that became its checkpoint.
  // MetaRules damages its fields one at a time.
  auto derived = derive_parent(parent, *tail);
  quorvan::testing::required(derived);
  meta.parent = *derived;
  return meta;
}

// ASSERT leaves just this helper when r holds a success, which keeps error() from being called on
// it. The calling loop goes on with its next case.
void expect_error(const base::Result<void, MigrationError>& r, Variant v, const char* what) {
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_EQ(r.error().variant(), v) << what;
}

TEST(SlotFiles, PositionsFollowTheSlotPairOrder) {
  // Slot files come in threes, so the position is 3 * slot plus 0, 1 or 2 for meta, log or
  // witness: slot 1's log is 3 + 1 = 4. The two selectors follow at 6 and 7. Other tests index the
  // file array with these numbers.
  const std::pair<SlotFileKind, unsigned> order[] = {
      {SlotFileKind::meta, 0},     {SlotFileKind::log, 0},     {SlotFileKind::witness, 0},
      {SlotFileKind::meta, 1},     {SlotFileKind::log, 1},     {SlotFileKind::witness, 1},
      {SlotFileKind::selector, 0}, {SlotFileKind::selector, 1}};
  const char* names[] = {"slot0.meta", "slot0.log",     "slot0.witness", "slot1.meta",
                         "slot1.log",  "slot1.witness", "selector0",     "selector1"};
  for (std::size_t i = 0; i < 8; ++i) {
    auto position = slot_file_position(order[i].first, order[i].second);
    ASSERT_TRUE(position.ok());
    EXPECT_EQ(*position, i);
    EXPECT_EQ(slot_file_name(i), names[i]);
  }
  auto bad = slot_file_position(SlotFileKind::log, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().variant(), Variant::Journal);
}

TEST(SlotFiles, LogEntriesCarryLittleEndianLengths) {
  // 300 is 0x012c, so the length bytes read 2c 01 00 00. Two of them are non-zero and differ,
  // which a swapped byte order would show.
  const std::string entry = raw_entry(300);
  EXPECT_EQ(entry.substr(8, 4), std::string("\x2c\x01\x00\x00", 4));
  auto one = split_log_entries(entry);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].size(), 300u);

  auto encoded = encode_log_entry(testing::genesis_record());
  ASSERT_TRUE(encoded.ok());
  auto body = encode_journal_entry(testing::genesis_record());
  ASSERT_TRUE(body.ok());
  const std::string two = *encoded + *encoded;  // the entries are views into this log
  auto split = split_log_entries(two);
  ASSERT_TRUE(split.ok());
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ((*split)[1], *body);

  // A body of 65536 bytes is the largest accepted. The list below starts with an empty log and
  // then goes one byte over this limit.
  EXPECT_TRUE(split_log_entries(raw_entry(65536)).ok());
  const std::string damaged[] = {
      "",
      raw_entry(65537),
      raw_entry(0),
      raw_entry(10).substr(0, 15),                  // cut inside the body
      raw_entry(10) + raw_entry(10).substr(0, 11),  // cut inside a header
      "QV2LOG02" + raw_entry(10).substr(8),
  };
  for (const auto& log : damaged) {
    auto r = split_log_entries(log);
    ASSERT_FALSE(r.ok()) << log.size();
    EXPECT_EQ(r.error().variant(), Variant::Journal);
  }
  // 1025 one-byte entries are one too many. Dropping the first leaves 1024 whole entries, which
  // shows that the count was refused and not the content.
  std::string many;
  for (int i = 0; i < 1025; ++i) many += raw_entry(1);
  EXPECT_FALSE(split_log_entries(many).ok());
  EXPECT_TRUE(split_log_entries(many.substr(raw_entry(1).size())).ok());
}

TEST(SlotFiles, WitnessLengthsAndRecords) {
  const Expected header = original();
  const std::string head = encode_witness_header(header);
  ASSERT_EQ(head.size(), kWitnessHeaderSize);
  auto empty = read_witness(head);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->header, header);
  EXPECT_TRUE(empty->records.empty());

  auto record = encode_witness_record(testing::genesis_record());
  ASSERT_TRUE(record.ok());
  ASSERT_EQ(record->size(), kWitnessRecordSize);
  auto one = read_witness(head + *record);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->records.size(), 1u);
  // A witness record holds the sequence and the digest of its journal record. For the genesis
  // record these are 1 and the value that the original already carries as genesis.
  EXPECT_EQ(one->records[0], (WitnessRecord{1, header.genesis}));

  // The limit is the header plus 1024 records, 88 + 1024 * 40 = 41048 bytes. The same record is
  // repeated throughout, so read_witness checks sizes and format here but not the order of
  // sequences.
  std::string full = head;
  for (int i = 0; i < 1024; ++i) full += *record;
  EXPECT_TRUE(read_witness(full).ok());
  EXPECT_FALSE(read_witness(full + std::string(1, '\0')).ok());
  EXPECT_FALSE(read_witness(head + record->substr(0, 39)).ok());
  EXPECT_FALSE(read_witness(head.substr(0, 87)).ok());
  EXPECT_FALSE(read_witness("QV2WIT02" + head.substr(8)).ok());
}

TEST(SlotFiles, CheckpointCellsCarryTheirDigest) {
  const Meta meta = rotated_meta();
  auto cell = encode_checkpoint_cell(meta);
  ASSERT_TRUE(cell.ok());
  auto back = read_meta_cell(*cell);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, meta);

  // Trailing white space up to the cell limit is accepted, one byte more is not.
  std::string padded = *cell + std::string(kCheckpointCellLimit - cell->size(), ' ');
  EXPECT_TRUE(read_meta_cell(padded).ok());
  EXPECT_FALSE(read_meta_cell(padded + " ").ok());
  EXPECT_FALSE(read_meta_cell("").ok());

  // Epoch 3 still fits slot 1, so this digest belongs to a plausible meta. Sealing the epoch 1
  // meta with it gives a readable envelope whose digest does not match its content.
  Meta other = meta;
  other.epoch = 3;
  auto other_digest = checkpoint_cell_digest(other);
  ASSERT_TRUE(other_digest.ok());
  const std::string forged = write_record(Envelope<Meta>{meta, *other_digest});
  auto refused = read_meta_cell(forged);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::Journal);

  auto selector = derive_selector(meta);
  ASSERT_TRUE(selector.ok());
  EXPECT_EQ(selector->epoch, 1u);
  EXPECT_EQ(selector->slot, 1u);
  auto meta_digest = checkpoint_cell_digest(meta);
  ASSERT_TRUE(meta_digest.ok());
  EXPECT_EQ(selector->meta, *meta_digest);
  auto selector_cell = encode_checkpoint_cell(*selector);
  ASSERT_TRUE(selector_cell.ok());
  auto selector_back = read_selector_cell(*selector_cell);
  ASSERT_TRUE(selector_back.ok());
  EXPECT_EQ(*selector_back, *selector);
  EXPECT_FALSE(read_selector_cell(*cell).ok());  // a meta is not a selector
  EXPECT_TRUE(selector_well_formed(*selector));
  // The fields are schema, epoch, slot and meta digest. The first selector fails because epoch 2
  // is even and needs slot 0, the second because of schema 2.
  EXPECT_FALSE(selector_well_formed(Selector{1, 2, 1, selector->meta}));
  EXPECT_FALSE(selector_well_formed(Selector{2, 1, 1, selector->meta}));
}

TEST(SlotFiles, MetaRules) {
  const Expected o = original();
  EXPECT_TRUE(check_slot_meta(first_meta(), o).ok());
  EXPECT_TRUE(check_slot_meta(rotated_meta(), o).ok());
  struct Case {
    const char* name;
    // A function instead of a value, so that each case edits a freshly built meta.
    Meta (*base)();
    std::function<void(Meta&)> edit;
    Variant variant;
  };
  // Each edit is meant to break one rule and leave the rest intact. Epoch 2 without a parent keeps
  // slot 0, for example, so parity holds and the missing parent is what is refused.
  const Case cases[] = {
      {"schema", first_meta, [](Meta& m) { m.schema = 2; }, Variant::Binding},
      {"original byte", first_meta, [](Meta& m) { m.original.genesis[31] ^= 1; }, Variant::Binding},
      {"parity", first_meta, [](Meta& m) { m.slot = 1; }, Variant::Binding},
      {"epoch without parent", first_meta, [](Meta& m) { m.epoch = 2; }, Variant::Binding},
      {"checkpoint not genesis", rotated_meta,
       [](Meta& m) {
         // Without parent, epoch and slot the meta looks like a first one, but its checkpoint is
         // still the second record. A meta of epoch 0 must hold the genesis itself.
         m.parent.reset();
         m.epoch = 0;
         m.slot = 0;
       },
       Variant::Journal},
      {"invalid checkpoint", first_meta, [](Meta& m) { m.checkpoint.boot = {}; }, Variant::Journal},
      {"zero base digest", rotated_meta, [](Meta& m) { m.parent->base_digest = {}; },
       Variant::Binding},
      {"parent epoch", rotated_meta, [](Meta& m) { m.parent->epoch = 1; }, Variant::Binding},
      {"parent slot", rotated_meta, [](Meta& m) { m.parent->slot = 1; }, Variant::Binding},
      {"tail sequence", rotated_meta, [](Meta& m) { m.parent->tail_sequence = 3; },
       Variant::Binding},
      {"tail digest", rotated_meta, [](Meta& m) { m.parent->tail_digest[0] ^= 1; },
       Variant::Binding},
      {"base sequence zero", rotated_meta, [](Meta& m) { m.parent->base_sequence = 0; },
       Variant::Binding},
  };
  for (const Case& c : cases) {
    Meta m = c.base();
    c.edit(m);
    expect_error(check_slot_meta(m, o), c.variant, c.name);
  }
}

TEST(SlotFiles, DerivedValues) {
  const Meta meta = rotated_meta();
  auto expectation = slot_witness_expectation(meta);
  ASSERT_TRUE(expectation.ok());
  auto checkpoint_digest = digest_migration_journal(meta.checkpoint);
  ASSERT_TRUE(checkpoint_digest.ok());
  // The third field is the digest of the slot's own checkpoint, not of the genesis. The witness of
  // a rotated slot is thus bound to the record its log starts with, here sequence 2.
  EXPECT_EQ(expectation->expected,
            (Expected{meta.original.transaction, meta.original.candidate, *checkpoint_digest}));
  EXPECT_EQ(expectation->base_sequence, 2u);

  // A restart count other than zero is enough to stop a record from counting as a genesis.
  Journal not_genesis = testing::genesis_record();
  not_genesis.restart_count = 1;
  auto refused = genesis_original(not_genesis);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::Journal);
}

}  // namespace
}  // namespace quorvan::migration
