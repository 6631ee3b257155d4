/*
 * Runs one slot's ledger through start, replay, append and completion of a pending witness, over
 * files held in memory. A start writes the checkpoint to log and witness, a replay rebuilds the
 * ledger from those bytes, and an append adds a log entry followed by its witness record. The
 * tests edit the file array directly between calls to imitate torn writes and damage, then check
 * which states are repaired and which are refused. Index 4 is the log of slot 1 and index 5 its
 * witness, the slot that most tests use. FailingFiles breaks a chosen write to show that a failed
 * append poisons the ledger.
 */
#include "quorvan_migration/store/slot_ledger.hpp"

#include <gtest/gtest.h>

#include "quorvan_migration/store/journal_rules.hpp"
#include "support/sample_records.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

// Fails its n-th write or flush (counting from 1) with Persistence.
class FailingFiles final : public SlotFileAccess {
 public:
  // Reads are not counted, so fail_at numbers just the calls that change or flush a file. The test
  // for equality makes a single step fail: later calls reach the inner files again.
  explicit FailingFiles(int fail_at) : fail_at_(fail_at) {}
  base::Result<std::string, MigrationError> read(SlotFileKind kind, unsigned slot) override {
    return inner.read(kind, slot);
  }
  base::Result<void, MigrationError> append(SlotFileKind kind, unsigned slot,
                                            std::string_view bytes) override {
    // The step is counted before the inner call, so a failing step leaves the inner files
    // untouched.
    if (++steps_ == fail_at_) return base::fail(MigrationError::Persistence);
    return inner.append(kind, slot, bytes);
  }
  base::Result<void, MigrationError> rewrite(SlotFileKind kind, unsigned slot,
                                             std::string_view bytes) override {
    if (++steps_ == fail_at_) return base::fail(MigrationError::Persistence);
    return inner.rewrite(kind, slot, bytes);
  }
  base::Result<void, MigrationError> cut(SlotFileKind kind, unsigned slot,
                                         std::uint64_t length) override {
    if (++steps_ == fail_at_) return base::fail(MigrationError::Persistence);
    return inner.cut(kind, slot, length);
  }
  base::Result<void, MigrationError> flush(SlotFileKind kind, unsigned slot) override {
    if (++steps_ == fail_at_) return base::fail(MigrationError::Persistence);
    return inner.flush(kind, slot);
  }
  bool durable() const override { return false; }
  MemorySlotFiles inner;

 private:
  int fail_at_;
  int steps_ = 0;
};

// Builds what a replay must find in the witness header. The third field is the digest of the given
// checkpoint, so a change to any encoded field of the checkpoint gives another expectation.
Expected expectation_of(const Journal& checkpoint) {
  auto digest = digest_migration_journal(checkpoint);
  EXPECT_TRUE(digest.ok());
  return Expected{checkpoint.transaction, checkpoint.candidate, digest.ok() ? *digest : Digest32{}};
}

std::string body_of(const Journal& record) {
  auto body = encode_journal_entry(record);
  EXPECT_TRUE(body.ok());
  return body.ok() ? *body : std::string();
}

// Falls back to the unchanged record on failure, since a helper that returns a value cannot use
// ASSERT. The failed EXPECT still marks the test.
Journal next(const Journal& j, JournalPhase phase) {
  auto n = next_journal_record(j, phase);
  EXPECT_TRUE(n.ok());
  return n.ok() ? *n : j;
}

// The ledger comes from a replay of what the start wrote, so each test that uses this helper also
// proves that a fresh slot reads back. The files are shared: the caller keeps its pointer and can
// inspect or damage them behind the ledger.
SlotLedger started(std::shared_ptr<SlotFileAccess> files, const Journal& checkpoint) {
  EXPECT_TRUE(start_slot_ledger(*files, 1, checkpoint).ok());
  auto ledger = replay_slot_ledger(files, 1, expectation_of(checkpoint), checkpoint.sequence);
  EXPECT_TRUE(ledger.ok());
  return ledger.ok() ? std::move(*ledger) : SlotLedger{};
}

TEST(SlotLedger, StartedSlotReplaysItsCheckpoint) {
  auto files = std::make_shared<MemorySlotFiles>();
  const Journal g = testing::genesis_record();
  SlotLedger ledger = started(files, g);
  EXPECT_EQ(ledger.tail, g);
  EXPECT_EQ(ledger.entries, 1u);
  EXPECT_FALSE(ledger.pending);
  // 128 bytes are the 88-byte header and one 40-byte record, the one for the checkpoint.
  EXPECT_EQ(files->files[5].size(), 128u);
  auto entry = encode_log_entry(g);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(files->files[4], *entry);
  EXPECT_EQ(ledger.log_bytes, entry->size());
}

TEST(SlotLedger, StartRefusesAUsedSlotAndWritesNothing) {
  MemorySlotFiles files;
  // One stray byte in slot 0's witness is enough to make the slot used. The log at index 1 must
  // stay empty, so the check has to cover both files before the first write.
  files.files[2] = "x";
  auto r = start_slot_ledger(files, 0, testing::genesis_record());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().variant(), Variant::Journal);
  EXPECT_TRUE(files.files[1].empty());
  EXPECT_EQ(files.files[2], "x");
}

TEST(SlotLedger, AppendsExtendTheChainAndReplay) {
  auto files = std::make_shared<MemorySlotFiles>();
  const Journal g = testing::genesis_record();
  SlotLedger ledger = started(files, g);
  const Journal second = next(g, JournalPhase::install_driver);
  const Journal third = next(second, JournalPhase::verify_driver);

  // The second argument is the sequence the caller believes to be the tail. The tail is 1, so a
  // caller that passes 0 is working from an old state and is refused, although the record itself
  // would fit.
  auto behind = append_ledger_record(ledger, 0, body_of(second));
  ASSERT_FALSE(behind.ok());
  EXPECT_EQ(behind.error().variant(), Variant::Binding);
  EXPECT_EQ(ledger.entries, 1u);

  auto skipped = append_ledger_record(ledger, 1, body_of(third));
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error().variant(), Variant::Binding);  // not the next sequence

  ASSERT_TRUE(append_ledger_record(ledger, 1, body_of(second)).ok());
  ASSERT_TRUE(append_ledger_record(ledger, 2, body_of(third)).ok());
  EXPECT_EQ(ledger.tail, third);
  EXPECT_EQ(ledger.log_bytes, files->files[4].size());

  // The base sequence stays 1 because the slot still starts at the genesis. The three entries are
  // the checkpoint and the two appends.
  auto again = replay_slot_ledger(files, 1, expectation_of(g), 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->tail, third);
  EXPECT_EQ(again->entries, 3u);
  auto snapshot = replay_slot_snapshot(files->files, 1, expectation_of(g), 1);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(*snapshot, third);
}

TEST(SlotLedger, ReplayProvesEveryFile) {
  auto files = std::make_shared<MemorySlotFiles>();
  const Journal g = testing::genesis_record();
  SlotLedger ledger = started(files, g);
  ASSERT_TRUE(append_ledger_record(ledger, 1, body_of(next(g, JournalPhase::install_driver))).ok());
  // The good state has two log entries and a witness of 88 + 2 * 40 = 168 bytes. The offsets used
  // below rest on these sizes.
  const auto good = files->files;

  // Restores the good files first, because an earlier case has changed them and a replay may also
  // write.
  auto judge = [&](auto edit, Variant variant, const char* what) {
    files->files = good;
    edit(files->files);
    auto r = replay_slot_ledger(files, 1, expectation_of(g), 1);
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().variant(), variant) << what;
  };
  using Files = std::array<std::string, kSlotFileCount>;
  // Offset 100 lies in the first record, which covers bytes 88 to 127. Offset 10 in the next case
  // lies in the header, just after its 8-byte magic.
  judge([](Files& f) { f[5][100] ^= 1; }, Variant::Journal, "witness record");
  judge([](Files& f) { f[5][10] ^= 1; }, Variant::Journal, "witness header");
  judge(
      [](Files& f) {
        // The witness shrinks to 167 bytes and byte 164 of the cut second record is changed. A
        // torn record is cut off without complaint when it is the first part of the right one;
        // this one is not, so it counts as damage.
        f[5].resize(f[5].size() - 1);
        f[5][f[5].size() - 3] ^= 1;
      },
      Variant::Journal, "cut witness record that differs from its entry's");
  // The witness still holds a record for this entry, so the entry was once complete and the
  // missing byte cannot be a torn append.
  judge([](Files& f) { f[4].resize(f[4].size() - 1); }, Variant::Journal, "cut log entry");
  // With the header alone left, two entries have no witness record. A single append can leave the
  // log one entry ahead but not two.
  judge([](Files& f) { f[5].resize(88); }, Variant::Journal, "log two ahead");
  judge([](Files& f) { f[4].clear(); }, Variant::Journal, "empty log");

  Journal other = testing::genesis_record();
  // A different boot value changes the digest of the record, while transaction and candidate stay
  // equal.
  other.boot = testing::id16(90);
  files->files = good;
  auto refused = replay_slot_ledger(files, 1, expectation_of(other), 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::Journal);  // the header names another checkpoint
  auto zero_base = replay_slot_ledger(files, 1, expectation_of(g), 0);
  ASSERT_FALSE(zero_base.ok());
  EXPECT_EQ(zero_base.error().variant(), Variant::Journal);
}

// A write cut before a witness record proves it is cut off by the next replay: a torn entry goes
// and the slot reads as before it; a torn witness record goes and its whole entry is pending. A
// snapshot replay reads the same without writing.
TEST(SlotLedger, ATornTailIsCutOff) {
  const Journal g = testing::genesis_record();
  const Journal second = next(g, JournalPhase::install_driver);
  auto files = std::make_shared<MemorySlotFiles>();
  SlotLedger ledger = started(files, g);
  // The snapshots before and after one append give the exact bytes that the append adds. Each case
  // keeps a first part of them, as a write stopped midway would.
  const auto before = files->files;
  ASSERT_TRUE(append_ledger_record(ledger, 1, body_of(second)).ok());
  const auto after = files->files;
  const std::size_t entry = after[4].size() - before[4].size();
  using Files = std::array<std::string, kSlotFileCount>;
  struct Case {
    const char* what;
    std::size_t log_bytes;      // of the appended entry that reached the log
    std::size_t witness_bytes;  // of its witness record
    Journal tail;
    bool pending;
  };
  const Case cases[] = {
      {"header cut", 5, 0, g, false},
      {"body cut", entry / 2, 0, g, false},
      {"witness record cut", entry, 20, second, true},
      {"witness record missing", entry, 0, second, true},
  };
  for (const auto& c : cases) {
    Files torn = before;
    torn[4] = after[4].substr(0, before[4].size() + c.log_bytes);
    torn[5] = after[5].substr(0, before[5].size() + c.witness_bytes);
    // Pending cases are left out because a snapshot cannot write the missing witness record and
    // reports Persistence instead.
    if (!c.pending) {
      auto snapshot = replay_slot_snapshot(torn, 1, expectation_of(g), 1);
      ASSERT_TRUE(snapshot.ok()) << c.what;
      EXPECT_EQ(*snapshot, c.tail) << c.what;
    }
    files->files = torn;
    auto replayed = replay_slot_ledger(files, 1, expectation_of(g), 1);
    ASSERT_TRUE(replayed.ok()) << c.what << " " << replayed.error().debug();
    EXPECT_EQ(replayed->tail, c.tail) << c.what;
    EXPECT_EQ(replayed->pending, c.pending) << c.what;
    EXPECT_EQ(files->files[4], c.pending ? after[4] : before[4]) << c.what;
    // In the pending cases too the witness is back at its old length: the 20 bytes of a torn
    // record are removed, and the full record is written later by the completion.
    EXPECT_EQ(files->files[5], before[5]) << c.what;
    // With no record pending this call succeeds as well, so the same steps serve all four cases.
    ASSERT_TRUE(complete_pending_witness(*replayed).ok()) << c.what;
    // The repaired slot must accept a further record. It gets sequence 2 where the torn entry was
    // dropped and 3 where it was kept.
    const Journal next_record = next(c.tail, JournalPhase::install_driver);
    ASSERT_TRUE(append_ledger_record(*replayed, c.tail.sequence, body_of(next_record)).ok())
        << c.what;
    EXPECT_TRUE(replay_slot_ledger(files, 1, expectation_of(g), 1).ok()) << c.what;
  }
  // A cut entry that a witness record already proves is damage, not a torn write.
  Files damaged = after;
  damaged[4].resize(damaged[4].size() - 1);
  files->files = damaged;
  auto refused = replay_slot_ledger(files, 1, expectation_of(g), 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::Journal);
  // A refused replay must leave the files as they were, so the evidence of the damage is kept.
  EXPECT_EQ(files->files, damaged);
}

// The chain rule holds the identity of the transaction from record to record: each difference
// alone is refused, on replay and on append alike, and the backup is compared by value.
TEST(SlotLedger, ASuccessorKeepsTheTransactionsIdentity) {
  Journal p = testing::genesis_record();
  // The origin is changed and a backup set so that the cases below have a backup to replace or
  // remove. The unchanged successor passes both modes first, which ties each later refusal to its
  // one change.
  p.origin = JournalOrigin::normal_v1;
  p.backup = testing::digest(1);
  const Journal n = next(p, JournalPhase::install_driver);
  ASSERT_TRUE(check_ledger_successor(p, n, true).ok());
  ASSERT_TRUE(check_ledger_successor(p, n, false).ok());
  struct Case {
    const char* what;
    void (*change)(Journal&);
  };
  const Case cases[] = {
      {"another backup", [](Journal& j) { j.backup = testing::digest(2); }},
      {"no backup", [](Journal& j) { j.backup.reset(); }},
      {"another candidate", [](Journal& j) { j.candidate = testing::digest(77); }},
      {"another transaction", [](Journal& j) { j.transaction = testing::id16(77); }},
      {"another origin", [](Journal& j) { j.origin = JournalOrigin::fresh; }},
      {"a skipped sequence", [](Journal& j) { j.sequence += 1; }},
      {"another previous", [](Journal& j) { j.previous = testing::digest(78); }},
  };
  for (const auto& c : cases) {
    Journal changed = n;
    c.change(changed);
    for (bool replaying : {true, false}) {
      auto r = check_ledger_successor(p, changed, replaying);
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().variant(), Variant::Binding) << c.what;
    }
  }
}

TEST(SlotLedger, PendingWitnessIsCompleted) {
  auto files = std::make_shared<MemorySlotFiles>();
  const Journal g = testing::genesis_record();
  auto entry = encode_log_entry(g);
  ASSERT_TRUE(entry.ok());
  // Written by hand to give the state between the two halves of a start: the entry is in the log,
  // but the witness ends after its header.
  files->files[4] = *entry;
  files->files[5] = encode_witness_header(expectation_of(g));

  auto snapshot = replay_slot_snapshot(files->files, 1, expectation_of(g), 1);
  ASSERT_FALSE(snapshot.ok());
  EXPECT_EQ(snapshot.error().variant(), Variant::Persistence);

  auto ledger = replay_slot_ledger(files, 1, expectation_of(g), 1);
  ASSERT_TRUE(ledger.ok());
  EXPECT_TRUE(ledger->pending);
  // A new entry now would put the log two ahead of the witness, which a replay refuses. The
  // pending record has to be completed first.
  auto refused = append_ledger_record(*ledger, 1, body_of(next(g, JournalPhase::install_driver)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::Persistence);

  ASSERT_TRUE(complete_pending_witness(*ledger).ok());
  EXPECT_FALSE(ledger->pending);
  EXPECT_EQ(files->files[5].size(), 128u);
  EXPECT_TRUE(replay_slot_snapshot(files->files, 1, expectation_of(g), 1).ok());
}

// Replay re-checks consecutive plain install records on their own; an append also applies the
// transition law, which refuses entering roll-back without a removal intent.
TEST(SlotLedger, AppendAppliesTheTransitionLawReplayDoesNotForPlainRecords) {
  const Journal g = testing::genesis_record();
  const Journal clean = next(g, JournalPhase::clean_gen2);
  const Journal restore = next(clean, JournalPhase::restore_legacy);
  auto files = std::make_shared<MemorySlotFiles>();
  SlotLedger ledger = started(files, g);
  ASSERT_TRUE(append_ledger_record(ledger, 1, body_of(clean)).ok());
  auto refused = append_ledger_record(ledger, 2, body_of(restore));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::Evidence);

  auto entry = encode_log_entry(restore);
  auto record = encode_witness_record(restore);
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(record.ok());
  // Entry and witness record go straight into the files, past the check in append_ledger_record.
  // The replay accepts the same record that the append has just refused.
  files->files[4] += *entry;
  files->files[5] += *record;
  auto replayed = replay_slot_ledger(files, 1, expectation_of(g), 1);
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(replayed->tail, restore);
}

TEST(SlotLedger, EntryAndSizeLimits) {
  auto files = std::make_shared<MemorySlotFiles>();
  const Journal g = testing::genesis_record();
  SlotLedger ledger = started(files, g);
  const std::string body = body_of(next(g, JournalPhase::install_driver));
  // Copies are changed so that ledger keeps its true counts for the loop further down. They use
  // the same files, which is why the log size can show that neither refusal wrote.
  SlotLedger full = ledger;
  full.entries = 1024;
  auto too_many = append_ledger_record(full, 1, body);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().variant(), Variant::Journal);
  SlotLedger large = ledger;
  // Chosen so that the log would end one byte past the limit: log_bytes plus entry header plus
  // body equals kSlotFileLimit + 1.
  large.log_bytes = kSlotFileLimit - (body.size() + kLogEntryHeaderSize) + 1;
  auto too_large = append_ledger_record(large, 1, body);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().variant(), Variant::Journal);
  EXPECT_EQ(files->files[4].size(), ledger.log_bytes);  // nothing written

  // A log of 1,024 entries replays; one more entry is refused.
  Journal tail = g;
  // The checkpoint is the first entry, so 1023 appends bring the log to 1024.
  for (int i = 1; i < 1024; ++i) {
    Journal n = next(tail, JournalPhase::install_driver);
    ASSERT_TRUE(append_ledger_record(ledger, tail.sequence, body_of(n)).ok()) << i;
    tail = n;
  }
  ASSERT_TRUE(replay_slot_ledger(files, 1, expectation_of(g), 1).ok());
  auto entry = encode_log_entry(next(tail, JournalPhase::install_driver));
  ASSERT_TRUE(entry.ok());
  // The witness gets no record. One unproven entry alone would read as pending, so the refusal
  // comes from the entry count.
  files->files[4] += *entry;
  auto refused = replay_slot_ledger(files, 1, expectation_of(g), 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::Journal);
}

// A write failing at any step leaves the ledger poisoned: it refuses further writes.
TEST(SlotLedger, FailedWritesPoisonTheLedger) {
  const Journal g = testing::genesis_record();
  for (int step = 1; step <= 4; ++step) {
    // Steps 7 to 10 are the four counted steps of the append. If the start or the append gains or
    // loses a step, these numbers must follow.
    auto files = std::make_shared<FailingFiles>(6 + step);  // the start takes six steps
    SlotLedger ledger = started(files, g);
    auto r = append_ledger_record(ledger, 1, body_of(next(g, JournalPhase::install_driver)));
    ASSERT_FALSE(r.ok()) << step;
    EXPECT_EQ(r.error().variant(), Variant::Persistence);
    EXPECT_TRUE(ledger.poisoned);
    // The tail moves forward only when the whole append has succeeded, even if the entry already
    // reached the log.
    EXPECT_EQ(ledger.tail, g);
    // The failing step has passed and the files would accept writes again, so this refusal comes
    // from the poisoned flag.
    auto later = complete_pending_witness(ledger);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().variant(), Variant::Persistence);
  }
}

}  // namespace
}  // namespace quorvan::migration
