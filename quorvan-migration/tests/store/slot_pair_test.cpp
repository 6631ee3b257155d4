/*
 * Exercises the store built from two slots and two selectors: creation from a genesis record,
 * appends, rotation to the other slot, and opening after an interruption. The fixture creates a
 * fresh store in memory for each test, changes it through state_, and may then overwrite files
 * before reopen() reads them again. Opening can also write, since it finishes a cut rotation and
 * repairs a selector, so the tests compare the files afterwards. In the file array, slot 0 takes
 * indexes 0 to 2, slot 1 takes 3 to 5, and the selectors are 6 and 7.
 */
#include "quorvan_migration/store/slot_pair.hpp"

#include <gtest/gtest.h>

#include "quorvan_migration/store/journal_rules.hpp"
#include "support/sample_records.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
using testing::digest;

Expected original_of(const Journal& genesis) {
  auto o = genesis_original(genesis);
  EXPECT_TRUE(o.ok());
  return o.ok() ? *o : Expected{};
}

std::string body_of(const Journal& record) {
  auto body = encode_journal_entry(record);
  EXPECT_TRUE(body.ok());
  return body.ok() ? *body : std::string();
}

Journal successor(const Journal& j) {
  auto n = next_journal_record(j, JournalPhase::install_driver);
  EXPECT_TRUE(n.ok());
  return n.ok() ? *n : j;
}

std::string selector_cell(const Selector& s) {
  auto cell = encode_checkpoint_cell(s);
  EXPECT_TRUE(cell.ok());
  return cell.ok() ? *cell : std::string();
}

class SlotPair : public ::testing::Test {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body, so the tests can rely on a
  // created store in state_.
  void SetUp() override {
    auto state = initialize_store_from_genesis(files_, genesis_);
    ASSERT_TRUE(state.ok());
    state_ = std::move(*state);
  }
  // Each record is built from the current tail, so the chain stays valid across a rotation. A
  // failed ASSERT ends this helper but not the test that called it.
  void append_records(int count) {
    for (int i = 0; i < count; ++i) {
      const Journal next = successor(state_.ledger.tail);
      ASSERT_TRUE(append_store_journal(state_, state_.ledger.tail.sequence, body_of(next)).ok());
    }
  }
  // Reads the same files into a separate state. state_ stays as it was and does not learn of
  // repairs made while opening.
  base::Result<SlotPairState, MigrationError> reopen() {
    return open_store_slot_pair(files_, original_of(genesis_));
  }
  void expect_open_refused(Variant variant, const char* what) {
    auto r = reopen();
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().variant(), variant) << what;
  }

  Journal genesis_ = testing::genesis_record();
  std::shared_ptr<MemorySlotFiles> files_ = std::make_shared<MemorySlotFiles>();
  SlotPairState state_;
};

TEST_F(SlotPair, CreationIsRepeatableOverItsOwnLeftoversOnly) {
  const auto created = files_->files;
  // A new store uses slot 0 alone, and both selectors hold the same bytes.
  EXPECT_TRUE(created[3].empty() && created[4].empty() && created[5].empty());
  EXPECT_EQ(created[6], created[7]);
  auto opened = reopen();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->ledger.tail, genesis_);
  EXPECT_EQ(opened->current.epoch, 0u);

  // What an interrupted creation left (prefixes of every file) is reused byte for byte.
  auto partial = std::make_shared<MemorySlotFiles>();
  partial->files = created;
  partial->files[1].resize(partial->files[1].size() / 2);
  partial->files[7].clear();
  ASSERT_TRUE(initialize_store_from_genesis(partial, genesis_).ok());
  EXPECT_EQ(partial->files, created);

  Journal other = genesis_;
  // The files in place belong to another transaction, so they are no first part of what this
  // creation would write. They are refused and left unchanged.
  other.transaction = testing::id16(77);
  auto refused = initialize_store_from_genesis(files_, other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::Journal);
  EXPECT_EQ(files_->files, created);

  auto not_genesis = initialize_store_from_genesis(partial, successor(genesis_));
  ASSERT_FALSE(not_genesis.ok());
  EXPECT_EQ(not_genesis.error().variant(), Variant::Journal);
}

TEST_F(SlotPair, AppendsRotateOnceTheLogIsFull) {
  append_records(255);
  EXPECT_EQ(state_.current.epoch, 0u);
  EXPECT_EQ(state_.ledger.entries, 256u);

  // The log is full at 256 entries, so a valid append would rotate. A record that skips from 256
  // to 258, or names a wrong predecessor, must be refused before that: the epoch stays 0 and the
  // store is not poisoned.
  const Journal bad = successor(successor(state_.ledger.tail));
  auto refused = append_store_journal(state_, state_.ledger.tail.sequence, body_of(bad));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::Binding);  // skips a sequence
  Journal forked = successor(state_.ledger.tail);
  forked.previous = digest(9);
  auto unchained = append_store_journal(state_, state_.ledger.tail.sequence, body_of(forked));
  ASSERT_FALSE(unchained.ok());
  EXPECT_EQ(unchained.error().variant(), Variant::Binding);
  EXPECT_EQ(state_.current.epoch, 0u);
  EXPECT_FALSE(state_.poisoned);

  // The 257th record starts slot 1, whose log then holds two entries: the old tail, sequence 256,
  // as checkpoint and the new record.
  append_records(1);
  EXPECT_EQ(state_.current.epoch, 1u);
  EXPECT_EQ(state_.current.slot, 1u);
  EXPECT_EQ(state_.ledger.entries, 2u);
  EXPECT_EQ(state_.ledger.tail.sequence, 257u);

  auto opened = reopen();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->current, state_.current);
  EXPECT_EQ(opened->ledger.tail, state_.ledger.tail);
}

TEST_F(SlotPair, RotationsAlternateSlotsByEpochParity) {
  // No appends come between, so each rotation carries the genesis over as checkpoint. Six of them
  // end at epoch 6, which is even and so uses slot 0.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(rotate_store_slot(state_).ok());
  EXPECT_EQ(state_.current.epoch, 6u);
  EXPECT_EQ(state_.current.slot, 0u);
  auto opened = reopen();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->current.epoch, 6u);
  EXPECT_EQ(opened->ledger.tail, genesis_);
}

TEST_F(SlotPair, OpeningFinishesARotationCutAtAnySelector) {
  // Saved before the appends and still usable after them, because a selector names the meta and
  // appends do not change that.
  const std::string old_selector = files_->files[6];
  append_records(2);
  ASSERT_TRUE(rotate_store_slot(state_).ok());
  const auto rotated = files_->files;

  // Cut between the two selector writes.
  files_->files[7] = old_selector;
  auto between = reopen();
  ASSERT_TRUE(between.ok());
  EXPECT_EQ(between->current.epoch, 1u);
  EXPECT_EQ(files_->files[7], rotated[6]);

  // Cut inside selector0: it no longer reads, selector1 names the old slot.
  files_->files[6] = rotated[6].substr(0, rotated[6].size() / 2);
  files_->files[7] = old_selector;
  auto inside = reopen();
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(inside->current.epoch, 1u);
  EXPECT_EQ(files_->files, rotated);

  // Cut after the new meta, before selector0: the new slot is rewritten from its checkpoint.
  files_->files[6] = old_selector;
  files_->files[7] = old_selector;
  // The new meta is whole and holds the checkpoint, so the cut log and the empty witness can both
  // be written again from it.
  files_->files[4].resize(files_->files[4].size() / 3);
  files_->files[5].clear();
  auto before = reopen();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->current.epoch, 1u);
  EXPECT_EQ(files_->files, rotated);

  // A newer meta whose log already holds more than its first entry is not a cut rotation.
  files_->files[6] = old_selector;
  files_->files[7] = old_selector;
  auto entry = encode_log_entry(successor(state_.ledger.tail));
  ASSERT_TRUE(entry.ok());
  // A rotation writes one entry to the new log. A second one means that the slot was already in
  // use, which the old selectors contradict, so opening refuses and writes nothing.
  files_->files[4] += *entry;
  const auto damaged = files_->files;
  expect_open_refused(Variant::Journal, "newer slot with two entries");
  EXPECT_EQ(files_->files, damaged);
}

TEST_F(SlotPair, SelectorsThatContradictEachOtherAreRefused) {
  const Selector s0 = *read_selector_cell(files_->files[6]);
  Selector other = s0;
  other.meta = digest(1);
  files_->files[7] = selector_cell(other);
  expect_open_refused(Variant::Binding, "equal epochs, different metas");

  // Epochs 4 and 6 both fit slot 0, so each selector is well formed alone. A rotation moves the
  // epoch by one, and two selectors that far apart cannot come from one cut rotation.
  files_->files[6] = selector_cell(Selector{1, 4, 0, s0.meta});
  files_->files[7] = selector_cell(Selector{1, 6, 0, s0.meta});
  expect_open_refused(Variant::Binding, "epochs two apart");

  files_->files[6] = selector_cell(Selector{2, 0, 0, s0.meta});
  files_->files[7] = selector_cell(s0);
  expect_open_refused(Variant::Journal, "readable selector of schema 2");

  // Unlike schema 2 above, this does not read as a selector at all. The slot holds just its
  // checkpoint, so the other selector is enough to open the store and repair this one.
  files_->files[6] = "{";
  auto ignored = reopen();
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(files_->files[6], files_->files[7]);  // repaired

  files_->files[6] = "";
  files_->files[7] = "";
  expect_open_refused(Variant::Journal, "no selector");
}

TEST_F(SlotPair, ADamagedSelectorWithAnExtendedSlotIsNotGuessed) {
  // One append is what separates this test from the repaired selector above: with records past the
  // checkpoint, an unreadable selector is refused unless it is the first part of the other one.
  append_records(1);
  const std::string good = files_->files[6];
  files_->files[7] = "[";
  expect_open_refused(Variant::Journal, "one selector, extended slot");
  std::string strayed = good.substr(0, 11);
  // Swapping between two characters makes sure that the last byte differs from the good one,
  // whatever it was. The first ten bytes still match.
  strayed[10] = strayed[10] == '#' ? '$' : '#';
  files_->files[7] = strayed;
  expect_open_refused(Variant::Journal, "a selector that is not the other's first part");
}

// A rewrite of the selectors that cut a file before writing it, stopped between the two (or a
// power loss that kept the cut but not the bytes), leaves the selector empty: the first part of
// the one the other selector holds. The store opens in its one state and repairs the selector.
TEST_F(SlotPair, AnEmptySelectorBesideAnExtendedSlotOpensAndIsRepaired) {
  append_records(2);
  const auto whole = files_->files;
  for (unsigned empty : {6u, 7u}) {
    files_->files = whole;
    files_->files[empty].clear();
    auto opened = reopen();
    ASSERT_TRUE(opened.ok()) << empty << " " << opened.error().debug();
    EXPECT_EQ(opened->ledger.tail, state_.ledger.tail) << empty;
    // Comparing all files shows that the repair restores the selector byte for byte and changes
    // nothing else.
    EXPECT_EQ(files_->files, whole) << empty;
  }
}

TEST_F(SlotPair, APoisonedStoreRefusesWrites) {
  // Set by hand, without a failed write. The record appended next would fit the genesis tail, so
  // the flag alone causes the refusal.
  state_.poisoned = true;
  auto append = append_store_journal(state_, 1, body_of(successor(genesis_)));
  ASSERT_FALSE(append.ok());
  EXPECT_EQ(append.error(), MigrationError::Persistence);
  auto rotate = rotate_store_slot(state_);
  ASSERT_FALSE(rotate.ok());
  EXPECT_EQ(rotate.error(), MigrationError::Persistence);
}

}  // namespace
}  // namespace quorvan::migration
