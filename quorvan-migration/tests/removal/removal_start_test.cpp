/*
 * Takes a removal from its recorded intent to a recorded driver drain: first on bare records, then
 * on a store in a temporary directory, and last in a child process that is stopped at one file
 * write after another. The store is found through the machine root environment variable, so that
 * has to be set before a store is created or opened. In the full pass the journal enters the
 * clean-up, then the driver's boot, then takes the intent, then the drain. Later commits bind to
 * what earlier ones recorded, and a repeated pass must find finished steps and add nothing.
 */
#include "quorvan_migration/removal/removal_start.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <vector>

#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "support/sample_records.hpp"
#include "support/temp_store_dir.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
using testing::digest;
using testing::id16;

// Built by hand and not through record_removal_intent, so the drain rules can be tried without a
// store.
Journal with_intent() {
  Journal j = *next_journal_record(testing::genesis_record(), JournalPhase::clean_gen2);
  j = *next_journal_record(j, JournalPhase::clean_gen2);
  j.schema = 2;
  // digest(50), id16(51) and 4 come back in the binding of the first test; the acknowledgement has
  // to name this same intent.
  j.removal =
      RemovalIntent{digest(50), id16(51), 4, 0, 0, j.sequence, j.boot, std::nullopt, std::nullopt};
  return j;
}

// An answer that is fit for a drain: recovery flag set and a boot witness present. The fields not
// set here keep their defaults, and tests spoil one field at a time from this base.
AcknowledgedSnapshot snapshot_in(const Id16& boot) {
  AcknowledgedSnapshot s;
  s.driver_incarnation = id16(70);
  s.owner_claim = id16(71);
  s.driver_time_ms = 10;
  s.boot_id = 1;
  s.recovery_flag = 1;
  s.boot_witness = boot;
  return s;
}

TEST(RemovalStart, AnAcknowledgedDrainIsAttachedOnce) {
  const Journal p = with_intent();
  const AcknowledgedBinding binding{digest(50), id16(60), id16(51), 4};
  // Anything still at work, a driver out of recovery or no boot witness: no drain.
  for (auto spoil : std::vector<void (*)(AcknowledgedSnapshot&)>{
           [](AcknowledgedSnapshot& s) { s.established = 1; },
           [](AcknowledgedSnapshot& s) { s.pending = 1; },
           [](AcknowledgedSnapshot& s) { s.active_work = 1; },
           [](AcknowledgedSnapshot& s) { s.recovery_flag = 0; },
           [](AcknowledgedSnapshot& s) { s.boot_witness.reset(); }}) {
    // A fresh snapshot for each turn, so a single field is wrong and the refusal can be put down
    // to it.
    AcknowledgedSnapshot bad = snapshot_in(p.boot);
    spoil(bad);
    auto refused = native_drain_from_acknowledgement(p.sequence, binding, bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), MigrationError::Evidence);
  }

  auto drain = native_drain_from_acknowledgement(p.sequence, binding, snapshot_in(p.boot));
  ASSERT_TRUE(drain.ok());
  EXPECT_EQ(drain->schema, 2u);
  auto n = record_native_drain(p, *drain);
  ASSERT_TRUE(n.ok()) << n.error().debug();
  EXPECT_TRUE(check_journal_transition(p, *n).ok());
  EXPECT_EQ(n->removal->native_drain, *drain);

  // The same drain again (a later interrupt time is the same drain) changes nothing.
  NativeDrainData later = *drain;
  // The interrupt time goes from 10 to 20. The drain still counts as the recorded one, and the
  // record comes back equal as a whole, not as a new successor.
  later.interrupt_ms = 20;
  later.original_intent_sequence = drain->original_intent_sequence;
  auto same = record_native_drain(*n, later);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *n);
  // A different loader makes it another drain, and a recorded drain is not replaced.
  NativeDrainData other = *drain;
  other.loader = 2;
  auto changed = record_native_drain(*n, other);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), MigrationError::Binding);

  // The snapshot is sound in itself, so a drain can be made from it. It is refused when recorded,
  // because its boot id16(99) is not the boot of the intent.
  auto elsewhere = record_native_drain(
      p, *native_drain_from_acknowledgement(p.sequence, binding, snapshot_in(id16(99))));
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error(), MigrationError::Binding);
}

// Starts each test with a store whose journal is in the clean-up and holds a removal intent. The
// order in SetUp matters: variable, store, clean-up record, intent.
class RemovalStartStore : public testing::TempStoreDir {
 protected:
  void SetUp() override {
    TempStoreDir::SetUp();
    ::setenv(platform::kMachineRootVariable, root_.c_str(), 1);
    auto store = bootstrap_install_store(installation_, testing::genesis_record());
    ASSERT_TRUE(store.ok());
    store_.emplace(std::move(*store));
    // A copy, since the tail changes once the clean-up record is in the store.
    const Journal current = store_->slots().ledger.tail;
    auto clean = enter_clean_gen2(current, binding_of(current), false);
    ASSERT_TRUE(clean.ok());
    ASSERT_TRUE(check_journal_successor(*store_, current, *clean).ok());
    ASSERT_TRUE(record_removal_intent(*store_, digest(50), 0).ok());
  }
  void TearDown() override {
    // The store is closed while its directory and the variable that leads to it still exist.
    store_.reset();
    ::unsetenv(platform::kMachineRootVariable);
    TempStoreDir::TearDown();
  }
  // Matches the store in package, installation and candidate, so a test that changes one of them
  // or the boot knows what is refused.
  DriverRemovalObservation observed(const Id16& boot) {
    return DriverRemovalObservation{testing::sample_package(), installation_,
                                    testing::genesis_record().candidate, boot};
  }
  // This is the store's own tail and not a copy: it shows each later write, and a value needed for
  // comparison must be copied first.
  const Journal& tail() { return store_->slots().ledger.tail; }
  std::uint64_t entries() { return store_->slots().ledger.entries; }

  // A driver channel that gives each request the next answer; none left is no answer.
  static NativeBootSnapshot channel(std::vector<std::optional<AcknowledgedSnapshot>> answers) {
    // The queue is shared, so copies of the returned callable use up the same answers and a second
    // request gets the second answer wherever the callable was copied to.
    auto left = std::make_shared<std::deque<std::optional<AcknowledgedSnapshot>>>(
        answers.begin(), answers.end());
    return [left]() -> std::optional<AcknowledgedSnapshot> {
      if (left->empty()) return std::nullopt;
      auto next = left->front();
      left->pop_front();
      return next;
    };
  }
  static NativeBootSnapshot answering(const Id16& boot) {
    // Gives the same answer however often it is asked, so the confirming request always agrees
    // with the first.
    return [boot] { return std::optional<AcknowledgedSnapshot>(snapshot_in(boot)); };
  }

  const Id16 installation_ = id16(200);
  std::optional<ProtectedInstallStore> store_;
};

TEST_F(RemovalStartStore, PreDriverDataThenARestartWaitThatIsReArmedInANewBoot) {
  const Id16 boot = tail().boot;
  DriverRemovalObservation stranger = observed(boot);
  // An installation other than the store's own is a binding error, while the right installation
  // seen in another boot is a journal error.
  stranger.installation = id16(9);
  auto refused = record_pre_driver_retirement(*store_, stranger);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
  auto other_boot = record_pre_driver_retirement(*store_, observed(id16(99)));
  ASSERT_FALSE(other_boot.ok());
  EXPECT_EQ(other_boot.error().variant(), Variant::Journal);

  ASSERT_TRUE(record_pre_driver_retirement(*store_, observed(boot)).ok());
  ASSERT_TRUE(tail().removal->pre_driver_retirement.has_value());
  EXPECT_EQ(journal_retirement(tail())->stage, RetirementStage::disable_pending);
  // Unlike a drain, pre-driver data is not accepted a second time, even when the observation is
  // equal.
  auto twice = record_pre_driver_retirement(*store_, observed(boot));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), MigrationError::Binding);

  // Still in the boot of the intent, so this begins the wait and counts the first restart.
  ASSERT_TRUE(record_package_awaiting_restart(*store_, observed(boot)).ok());
  EXPECT_EQ(tail().phase, JournalPhase::await_restart);
  EXPECT_EQ(tail().restart_count, 1u);

  // A new boot with another published name: the package must still be the recorded one, or the
  // wait is not renewed.
  DriverRemovalObservation different = observed(id16(130));
  different.package->published_inf = "oem7.inf";
  auto mismatch = record_package_awaiting_restart(*store_, different);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), MigrationError::Binding);

  // The package is still waiting after a restart, so the wait starts over from boot id16(130):
  // that boot becomes the previous one, and a further restart is needed.
  ASSERT_TRUE(record_package_awaiting_restart(*store_, observed(id16(130))).ok());
  EXPECT_EQ(tail().boot, id16(130));
  EXPECT_EQ(tail().restart->previous_boot, id16(130));
  EXPECT_EQ(tail().restart_count, 1u);  // re-armed, not raised
}

// The recovery pass's records: the journal carried into the boot the driver witnessed, the
// removal recorded there, and the drain the driver acknowledged for exactly that removal.
TEST_F(RemovalStartStore, TheDriversBootWitnessThenItsAcknowledgedDrainAreRecorded) {
  const Id16 witness = id16(140);
  ASSERT_TRUE(record_native_boot(*store_, answering(witness)).ok());
  EXPECT_EQ(tail().boot, witness);
  // Copied before the second call, because the count is read from the live store.
  const auto entries = store_->slots().ledger.entries;
  ASSERT_TRUE(record_native_boot(*store_, answering(witness)).ok());
  EXPECT_EQ(store_->slots().ledger.entries, entries);  // already in it

  // The journal has moved to the witnessed boot since SetUp recorded its intent. The intent is
  // recorded again there, and the binding below takes its attempt and generation from the result.
  auto intent = record_removal_intent(*store_, digest(50), 5);
  ASSERT_TRUE(intent.ok()) << intent.error().debug();
  EXPECT_EQ(intent->boot, witness);
  const AcknowledgedBinding binding{digest(50), installation_, intent->attempt, intent->generation};
  AcknowledgedSnapshot drained = snapshot_in(witness);
  // The same 5 that was given with the intent above.
  drained.floor = 5;
  // One field of the binding is changed per turn: subject, installation, identity and selection
  // each have to match the recorded removal.
  for (auto spoil : std::vector<void (*)(AcknowledgedBinding&)>{
           [](AcknowledgedBinding& b) { b.subject[0] ^= 1; },
           [](AcknowledgedBinding& b) { b.installation[0] ^= 1; },
           [](AcknowledgedBinding& b) { b.binding_identity[0] ^= 1; },
           [](AcknowledgedBinding& b) { ++b.selection; }}) {
    AcknowledgedBinding other = binding;
    spoil(other);
    auto refused = persist_acknowledged_native_drain(*store_, other, drained);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), MigrationError::Binding);
  }
  ASSERT_FALSE(tail().removal->native_drain);

  ASSERT_TRUE(persist_acknowledged_native_drain(*store_, binding, drained).ok());
  ASSERT_TRUE(tail().removal->native_drain);
  EXPECT_EQ(tail().removal->native_drain->boot, witness);
  EXPECT_EQ(tail().removal->native_drain->installation, installation_);
  // The retirement recognises it as a drain in the running boot.
  EXPECT_TRUE(native_drain_in_current_boot(tail()));
  // Persisting the same acknowledged drain again succeeds without another ledger entry, so a pass
  // can be repeated.
  const auto drained_entries = store_->slots().ledger.entries;
  ASSERT_TRUE(persist_acknowledged_native_drain(*store_, binding, drained).ok());
  EXPECT_EQ(store_->slots().ledger.entries, drained_entries);
  // A drained removal is not carried into another boot.
  auto moved = record_native_boot(*store_, answering(id16(141)));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), MigrationError::Binding);
}

// The driver's boot is taken from its channel and confirmed by a second answer; a removal that
// already holds retirement data stays in its boot.
TEST_F(RemovalStartStore, TheDriversBootIsRecordedWhenTwoAnswersAgree) {
  const Id16 before = tail().boot;
  const Id16 boot = id16(150);
  // Takes a plain function pointer, which the lambdas in the table convert to because they capture
  // nothing.
  auto spoiled = [&](void (*spoil)(AcknowledgedSnapshot&)) {
    AcknowledgedSnapshot s = snapshot_in(boot);
    spoil(s);
    return std::optional<AcknowledgedSnapshot>(s);
  };
  const auto good = std::optional<AcknowledgedSnapshot>(snapshot_in(boot));
  struct Case {
    const char* what;
    std::vector<std::optional<AcknowledgedSnapshot>> answers;
    std::optional<MigrationError> refusal;
    bool moved;  // the journal is in the driver's boot afterwards
  };
  // The order of the cases matters, as they share one store. The first four must leave the journal
  // in its old boot; "no second answer" is the first to move it, and the cases after it start in
  // the driver's boot.
  const Case cases[] = {
      {"no answer", {}, MigrationError::plain(Variant::PendingOperation), false},
      {"no recovery flag", {spoiled([](AcknowledgedSnapshot& s) { s.recovery_flag = 0; })},
       MigrationError::Evidence, false},
      {"no boot witness", {spoiled([](AcknowledgedSnapshot& s) { s.boot_witness.reset(); })},
       MigrationError::Evidence, false},
      {"a zero boot", {spoiled([](AcknowledgedSnapshot& s) { s.boot_witness = Id16{}; })},
       MigrationError::Binding, false},
      // The successor written before a failed confirmation stays.
      {"no second answer", {good}, MigrationError::plain(Variant::PendingOperation), true},
      {"another driver", {good, spoiled([](AcknowledgedSnapshot& s) { s.driver_incarnation[0] ^= 1; })},
       MigrationError::Binding, true},
      {"another epoch", {good, spoiled([](AcknowledgedSnapshot& s) { s.owner_claim[0] ^= 1; })},
       MigrationError::Binding, true},
      {"another floor", {good, spoiled([](AcknowledgedSnapshot& s) { ++s.floor; })},
       MigrationError::Binding, true},
      {"another loader", {good, spoiled([](AcknowledgedSnapshot& s) { ++s.boot_id; })},
       MigrationError::Binding, true},
      {"out of recovery", {good, spoiled([](AcknowledgedSnapshot& s) { s.recovery_flag = 0; })},
       MigrationError::Binding, true},
      {"another boot", {good, spoiled([](AcknowledgedSnapshot& s) { s.boot_witness = id16(151); })},
       MigrationError::Binding, true},
      {"a later interrupt time", {good, spoiled([](AcknowledgedSnapshot& s) { s.driver_time_ms += 5; })},
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    const std::uint64_t written = entries();
    // Read before the call, since the call may move the journal. "no second answer" gives moved
    // true and was_in_boot false, so one entry is expected; "another driver" gives true and true,
    // so none.
    const bool was_in_boot = tail().boot == boot;
    auto outcome = record_native_boot(*store_, channel(c.answers));
    if (c.refusal) {
      ASSERT_FALSE(outcome.ok()) << c.what;
      EXPECT_EQ(outcome.error(), *c.refusal) << c.what;
    } else {
      // The text after << is evaluated only when the check fails, so error() is not read on a
      // success.
      EXPECT_TRUE(outcome.ok()) << c.what << " " << outcome.error().debug();
    }
    EXPECT_EQ(tail().boot, c.moved ? boot : before) << c.what;
    // Only the first move into the driver's boot writes; a journal already in it is confirmed.
    EXPECT_EQ(entries(), written + (c.moved && !was_in_boot ? 1u : 0u)) << c.what;
  }

  // Pre-driver data keeps the removal in its boot: another boot is refused, the same one confirmed.
  ASSERT_TRUE(record_removal_intent(*store_, digest(50), 0).ok());
  auto retired = record_pre_driver_retirement(*store_, observed(boot));
  ASSERT_TRUE(retired.ok()) << retired.error().debug();
  // Neither the refused move nor the confirmation that follows may add to this count.
  const std::uint64_t written = entries();
  auto moved = record_native_boot(*store_, answering(id16(152)));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), MigrationError::Binding);
  EXPECT_TRUE(record_native_boot(*store_, answering(boot)).ok());
  EXPECT_EQ(entries(), written);
  EXPECT_EQ(tail().boot, boot);
}

// Does not build on the store fixture above: each cut needs a new machine directory, and the child
// has to open the store itself.
class DrainCommitCrash : public testing::TempStoreDir {
 protected:
  std::vector<std::uint64_t> sequences_;  // where each cut run's next pass ended
};

// The drain's commits as the recovery pass makes them, from whatever the store holds: the journal
// into the clean-up, the driver's boot, the removal, the drain the driver acknowledged for it.
base::Result<void, MigrationError> commit_drain(const Id16& installation, const Id16& boot) {
  // Opened anew on each pass, so a pass knows only what reached the disk.
  auto opened = open_install_store();
  if (!opened.ok()) return base::fail(opened.error());
  ProtectedInstallStore& store = opened.value();
  const SlotPairState& slots = store.slots();
  // A poisoned or pending store is refused before anything is written. The pass after a cut has to
  // succeed, so opening must already have settled what the cut left behind.
  if (slots.poisoned || slots.ledger.poisoned || slots.ledger.pending) {
    return base::fail(MigrationError::Persistence);
  }
  const Journal current = slots.ledger.tail;
  // Success with an empty optional means that the journal needs no start record, as on a pass
  // after that commit was made.
  auto start = plan_removal_journal_start(current, true);
  if (!start.ok()) return base::fail(start.error());
  if (start->has_value()) {
    if (auto moved = check_journal_successor(store, current, **start); !moved.ok()) {
      return base::fail(moved.error());
    }
  }
  const auto answer = [boot] { return std::optional<AcknowledgedSnapshot>(snapshot_in(boot)); };
  if (auto recorded = record_native_boot(store, answer); !recorded.ok()) return recorded;
  auto intent = record_removal_intent(store, digest(50), 5);
  if (!intent.ok()) return base::fail(intent.error());
  AcknowledgedSnapshot drained = snapshot_in(boot);
  drained.floor = 5;
  // The attempt and generation come from the intent just returned, so a pass that finds an earlier
  // intent binds the drain to what the store really holds.
  return persist_acknowledged_native_drain(
      store, AcknowledgedBinding{digest(50), installation, intent->attempt, intent->generation},
      drained);
}

// Killed at each file write of the drain's commits in turn, the pass leaves a store that opens
// for the next pass, in the state of one of its commits; the next pass ends with the drain
// recorded and no record written twice.
TEST_F(DrainCommitCrash, EachCutLeavesAStoreTheNextPassFinishes) {
  const Id16 installation = id16(200);
  const Id16 boot = id16(140);
  std::uint64_t final_sequence = 0;
  std::uint64_t stops = 0;
  // n is the file write at which the child is stopped. The loop ends when n is past the last write
  // and the child finishes; the bound of 400 keeps a child that is stopped every time from looping
  // on.
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 400u);
    const auto machine = root_ / std::to_string(n);
    std::filesystem::create_directory(machine);
    ::setenv(platform::kMachineRootVariable, machine.c_str(), 1);
    const Journal genesis = testing::genesis_record();
    // The returned store is dropped at the end of this statement, so it is closed before the fork
    // and the child opens its own.
    ASSERT_TRUE(bootstrap_install_store(installation, genesis).ok());
    const pid_t child = ::fork();
    if (child == 0) {
      // Armed in the child after the fork, so the writes of the bootstrap are not counted and the
      // parent's later pass runs without the fault.
      platform::arm_file_fault(platform::FileFault{n, platform::FileFaultEffect::stop});
      ::_exit(commit_drain(installation, boot).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    // 0 is an uncut pass and the stop status a cut one. The child's 1 means that a commit was
    // refused, which fails the test.
    ASSERT_TRUE(code == 0 || code == platform::kFileFaultStopStatus) << n << " " << code;
    {
      auto reopened = open_install_store();
      ASSERT_TRUE(reopened.ok()) << n << " " << reopened.error().debug();
      const Journal& tail = reopened->slots().ledger.tail;
      // At most four records past genesis: clean-up, boot, intent and drain.
      EXPECT_TRUE(tail.sequence >= genesis.sequence && tail.sequence <= genesis.sequence + 4)
          << n;
      // Kept from the uncut run, as the sequence that each interrupted run has to end on too.
      if (code == 0) final_sequence = tail.sequence;
    }
    auto finished = commit_drain(installation, boot);
    ASSERT_TRUE(finished.ok()) << n << " " << finished.error().debug();
    auto reading = read_install_store();
    ASSERT_TRUE(reading.ok()) << n << " " << reading.error().debug();
    ASSERT_TRUE(reading->current.removal && reading->current.removal->native_drain) << n;
    EXPECT_EQ(reading->current.boot, boot) << n;
    // After an uncut run the second pass must leave the sequence alone, which shows that a
    // finished pass can be repeated.
    if (code == 0) {
      EXPECT_EQ(reading->current.sequence, final_sequence);
      break;
    }
    ++stops;
    sequences_.push_back(reading->current.sequence);
  }
  ::unsetenv(platform::kMachineRootVariable);
  // Guards against a loop that ended early and so cut hardly anything.
  EXPECT_GT(stops, 8u);
  // Compared after the loop, because the final sequence is known only from its last run. A record
  // written twice would show as a higher number.
  for (std::uint64_t sequence : sequences_) EXPECT_EQ(sequence, final_sequence);
}

}  // namespace
}  // namespace quorvan::migration
