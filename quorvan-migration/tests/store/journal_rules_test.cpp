#include "quorvan_migration/store/journal_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "support/sample_records.hpp"

namespace quorvan::migration {
namespace {

using testing::digest;
using testing::id16;
using Variant = MigrationError::Variant;

struct Case {
  const char* name;
  Journal (*base)();
  std::function<void(Journal&)> edit;
  bool accepted;
};

Retirement& retirement_of(Journal& j) {
  if (j.removal->native_drain) return *j.removal->native_drain->retirement;
  return j.removal->pre_driver_retirement->retirement;
}

// A retirement of the pre-driver sample moved to "complete" with its uninstall in `boot`.
void complete_with(Journal& j, const Id16& boot, NativeResult result) {
  j.phase = JournalPhase::removed;
  Retirement& t = retirement_of(j);
  t.stage = RetirementStage::complete;
  t.uninstall_boot = boot;
  t.result = result;
  t.attempts = {UninstallAttempt{boot, result}};
}

TEST(JournalRules, SampleRecordsAreValid) {
  EXPECT_TRUE(validate_journal_record(testing::genesis_record()).ok());
  EXPECT_TRUE(validate_journal_record(testing::pre_driver_uninstall_record()).ok());
  EXPECT_TRUE(validate_journal_record(testing::drain_unload_observed_record()).ok());
}

TEST(JournalRules, SingleRecordRules) {
  const auto g = &testing::genesis_record;
  const auto pre = &testing::pre_driver_uninstall_record;
  const auto drain = &testing::drain_unload_observed_record;
  const Case cases[] = {
      {"schema 3", g, [](Journal& j) { j.schema = 3; }, false},
      {"schema 2 without intent", g, [](Journal& j) { j.schema = 2; }, false},
      {"schema 1 with intent", pre, [](Journal& j) { j.schema = 1; }, false},
      {"zero transaction", g, [](Journal& j) { j.transaction = {}; }, false},
      {"zero boot", g, [](Journal& j) { j.boot = {}; }, false},
      {"zero candidate", g, [](Journal& j) { j.candidate = {}; }, false},
      {"sequence 0", g, [](Journal& j) { j.sequence = 0; }, false},
      {"first with previous", g, [](Journal& j) { j.previous = digest(1); }, false},
      {"second without previous", g, [](Journal& j) { j.sequence = 2; }, false},
      {"second with previous", g,
       [](Journal& j) {
         j.sequence = 2;
         j.previous = digest(1);
       },
       true},
      {"v03", g, [](Journal& j) { j.origin = JournalOrigin::v03; }, false},
      {"owner_beta", g, [](Journal& j) { j.origin = JournalOrigin::owner_beta; }, false},
      {"development", g, [](Journal& j) { j.origin = JournalOrigin::development; }, false},
      {"unknown", g, [](Journal& j) { j.origin = JournalOrigin::unknown; }, false},
      {"normal_v1 without backup", g, [](Journal& j) { j.origin = JournalOrigin::normal_v1; },
       false},
      {"normal_v1 zero backup", g,
       [](Journal& j) {
         j.origin = JournalOrigin::normal_v1;
         j.backup = Digest32{};
       },
       false},
      {"normal_v1 with backup", g,
       [](Journal& j) {
         j.origin = JournalOrigin::normal_v1;
         j.backup = digest(4);
       },
       true},
      {"fresh with backup", g, [](Journal& j) { j.backup = digest(4); }, false},
      {"restart count 3", g, [](Journal& j) { j.restart_count = 3; }, true},
      {"restart count 4", g, [](Journal& j) { j.restart_count = 4; }, false},
      {"restart count 4 retiring", pre, [](Journal& j) { j.restart_count = 4; }, true},
      {"restart count 7 retiring", pre, [](Journal& j) { j.restart_count = 7; }, true},
      {"restart count 8 retiring", pre, [](Journal& j) { j.restart_count = 8; }, false},
      {"restored in verify_driver", g,
       [](Journal& j) {
         j.baseline_restored = true;
         j.phase = JournalPhase::verify_driver;
       },
       false},
      {"not restored in rolled_back", g, [](Journal& j) { j.phase = JournalPhase::rolled_back; },
       false},
      {"restored in rolled_back", g,
       [](Journal& j) {
         j.baseline_restored = true;
         j.phase = JournalPhase::rolled_back;
       },
       true},
      {"intent in verify_pair", pre, [](Journal& j) { j.phase = JournalPhase::verify_pair; },
       false},
      {"intent sequence 1", pre, [](Journal& j) { j.removal->intent_sequence = 1; }, false},
      {"intent after record", pre, [](Journal& j) { j.removal->intent_sequence = 5; }, false},
      {"generation at floor", pre, [](Journal& j) { j.removal->policy_floor = 5; }, false},
      {"generation below origin", pre, [](Journal& j) { j.removal->generation = 1; }, false},
      {"zero attempt", pre, [](Journal& j) { j.removal->attempt = {}; }, false},
      {"both drain and pre-driver", pre,
       [](Journal& j) {
         j.removal->native_drain = testing::drain_unload_observed_record().removal->native_drain;
       },
       false},
      {"await_restart without restart", g,
       [](Journal& j) { j.phase = JournalPhase::await_restart; }, false},
      {"restart outside await_restart", g,
       [](Journal& j) {
         j.restart = Restart{j.boot, RestartResume::verify_driver, 1};
         j.restart_count = 1;
       },
       false},
      {"restart of another boot", g,
       [](Journal& j) {
         j.phase = JournalPhase::await_restart;
         j.restart = Restart{id16(99), RestartResume::verify_driver, 1};
         j.restart_count = 1;
       },
       false},
      {"restart count differs", g,
       [](Journal& j) {
         j.phase = JournalPhase::await_restart;
         j.restart = Restart{j.boot, RestartResume::verify_driver, 1};
         j.restart_count = 2;
       },
       false},
      {"restart awaited", g,
       [](Journal& j) {
         j.phase = JournalPhase::await_restart;
         j.restart = Restart{j.boot, RestartResume::verify_driver, 1};
         j.restart_count = 1;
       },
       true},
      {"clean_gen2 resume without retirement", g,
       [](Journal& j) {
         j.phase = JournalPhase::await_restart;
         j.restart = Restart{j.boot, RestartResume::clean_gen2, 1};
         j.restart_count = 1;
       },
       false},
      {"removed without retirement", g,
       [](Journal& j) {
         Journal r = testing::pre_driver_uninstall_record();
         r.removal->pre_driver_retirement.reset();
         r.phase = JournalPhase::removed;
         j = r;
       },
       false},
      {"drain driver equals epoch", drain,
       [](Journal& j) {
         j.removal->native_drain->driver = j.removal->native_drain->recovery_epoch;
       },
       false},
      {"drain schema 2 lifecycle 0", drain,
       [](Journal& j) { j.removal->native_drain->lifecycle.value = 0; }, false},
      {"drain generation differs", drain,
       [](Journal& j) { j.removal->native_drain->generation = 6; }, false},
      {"unload waited 70000", drain, [](Journal& j) { retirement_of(j).unload->waited_ms = 70000; },
       true},
      {"unload waited 70001", drain, [](Journal& j) { retirement_of(j).unload->waited_ms = 70001; },
       false},
      {"unload without permission", drain,
       [](Journal& j) { retirement_of(j).unload_allowed = false; }, false},
      {"unload stage in pre-driver", pre,
       [](Journal& j) {
         Retirement& t = retirement_of(j);
         t = Retirement{t.package, RetirementStage::await_driver_unload, {}, {}, {}, {}, true};
       },
       false},
      {"drain retirement phase mismatch", drain,
       [](Journal& j) { j.phase = JournalPhase::restore_legacy; }, false},
      {"uninstall pending with result", pre,
       [](Journal& j) {
         retirement_of(j).result = NativeResult{true, 0, false};
         retirement_of(j).attempts.back().result = NativeResult{true, 0, false};
       },
       false},
      {"uninstall returned", pre,
       [](Journal& j) {
         retirement_of(j).stage = RetirementStage::uninstall_returned;
         retirement_of(j).result = NativeResult{false, 5, false};
         retirement_of(j).attempts.back().result = NativeResult{false, 5, false};
       },
       true},
      {"success with an error code", pre,
       [](Journal& j) {
         retirement_of(j).stage = RetirementStage::uninstall_returned;
         retirement_of(j).result = NativeResult{true, 5, false};
         retirement_of(j).attempts.back().result = NativeResult{true, 5, false};
       },
       false},
      {"last attempt result differs", pre,
       [](Journal& j) {
         retirement_of(j).stage = RetirementStage::uninstall_returned;
         retirement_of(j).result = NativeResult{false, 5, false};
       },
       false},
      {"two attempts in one boot", pre,
       [](Journal& j) {
         auto& a = retirement_of(j).attempts;
         a.insert(a.begin(), a.front());
       },
       false},
      {"three attempts", pre,
       [](Journal& j) {
         auto& a = retirement_of(j).attempts;
         a.insert(a.begin(), {UninstallAttempt{id16(80), std::nullopt},
                              UninstallAttempt{id16(81), std::nullopt}});
       },
       true},
      {"four attempts", pre,
       [](Journal& j) {
         auto& a = retirement_of(j).attempts;
         a.insert(a.begin(), {UninstallAttempt{id16(80), std::nullopt},
                              UninstallAttempt{id16(81), std::nullopt},
                              UninstallAttempt{id16(82), std::nullopt}});
       },
       false},
      {"uninstall without package", pre, [](Journal& j) { retirement_of(j).package.reset(); },
       false},
      {"complete here with clean success", pre,
       [](Journal& j) {
         complete_with(j, j.boot, NativeResult{true, 0, false});
       },
       true},
      {"complete here asking restart", pre,
       [](Journal& j) {
         complete_with(j, j.boot, NativeResult{true, 0, true});
       },
       false},
      {"complete here failed", pre,
       [](Journal& j) {
         complete_with(j, j.boot, NativeResult{false, 5, false});
       },
       false},
      {"complete after an earlier boot's uninstall", pre,
       [](Journal& j) {
         complete_with(j, id16(90), NativeResult{true, 0, true});
       },
       true},
      {"package restart observed in its own boot", pre,
       [](Journal& j) { retirement_of(j).stage = RetirementStage::package_restart_observed; },
       false},
      {"package with a relative path", pre,
       [](Journal& j) { retirement_of(j).package->original_inf = "x\\QuorvanWfpV1Gen2.inf.x"; },
       false},
  };
  for (const Case& c : cases) {
    Journal j = c.base();
    c.edit(j);
    auto checked = validate_journal_record(j);
    EXPECT_EQ(checked.ok(), c.accepted) << c.name;
    if (!c.accepted && !checked.ok()) {
      const bool package_case = std::string(c.name) == "package with a relative path";
      EXPECT_EQ(checked.error().variant(), package_case ? Variant::Binding : Variant::Journal)
          << c.name;
    }
  }
}

TEST(JournalRules, DrainInCurrentBoot) {
  Journal j = testing::drain_unload_observed_record();
  EXPECT_TRUE(native_drain_in_current_boot(j));
  j.removal->native_drain->boot = id16(33);
  EXPECT_FALSE(native_drain_in_current_boot(j));
  EXPECT_FALSE(native_drain_in_current_boot(testing::pre_driver_uninstall_record()));
}

TEST(JournalRules, SuccessorCopiesTheRecordAndChainsItsDigest) {
  Journal current = testing::genesis_record();
  current.phase = JournalPhase::await_restart;
  current.restart = Restart{current.boot, RestartResume::verify_driver, 1};
  current.restart_count = 1;
  auto next = next_journal_record(current, JournalPhase::verify_driver);
  ASSERT_TRUE(next.ok());
  auto d = digest_migration_journal(current);
  ASSERT_TRUE(d.ok());
  Journal expected = current;
  expected.sequence = 2;
  expected.previous = *d;
  expected.phase = JournalPhase::verify_driver;
  expected.restart.reset();
  EXPECT_EQ(*next, expected);
  EXPECT_TRUE(validate_journal_record(*next).ok());

  Journal last = *next;
  last.sequence = std::numeric_limits<std::uint64_t>::max();
  auto overflow = next_journal_record(last, JournalPhase::verify_pair);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().variant(), Variant::Overflow);

  Journal broken = current;
  broken.candidate = {};
  auto refused = next_journal_record(broken, JournalPhase::verify_driver);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::Journal);
}

TEST(JournalRules, RestartWaitsAreCounted) {
  Journal j = testing::genesis_record();
  for (int i = 1; i <= 3; ++i) {
    auto next = enter_await_restart(j, RestartResume::verify_driver);
    ASSERT_TRUE(next.ok()) << i;
    EXPECT_EQ(next->restart_count, i);
    ASSERT_TRUE(next->restart.has_value());
    EXPECT_EQ(next->restart->previous_boot, j.boot);
    EXPECT_EQ(next->restart->count, i);
    EXPECT_TRUE(validate_journal_record(*next).ok());
    auto resumed = next_journal_record(*next, JournalPhase::verify_driver);
    ASSERT_TRUE(resumed.ok());
    j = *resumed;
  }
  auto limit = enter_await_restart(j, RestartResume::verify_driver);
  ASSERT_FALSE(limit.ok());
  EXPECT_EQ(limit.error().variant(), Variant::RepeatedRestart);

  Journal retiring = testing::pre_driver_uninstall_record();
  retiring.restart_count = 3;
  auto clean = enter_await_restart(retiring, RestartResume::clean_gen2);
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(clean->restart_count, 4);
  retiring.restart_count = 7;
  auto seventh = enter_await_restart(retiring, RestartResume::clean_gen2);
  ASSERT_FALSE(seventh.ok());
  EXPECT_EQ(seventh.error().variant(), Variant::RepeatedRestart);
  retiring.restart_count = 3;
  auto other = enter_await_restart(retiring, RestartResume::verify_driver);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().variant(), Variant::RepeatedRestart);
}

TEST(JournalRules, EntriesCarryTheirDigest) {
  const Journal j = testing::pre_driver_uninstall_record();
  auto entry = encode_journal_entry(j);
  ASSERT_TRUE(entry.ok());
  auto d = digest_migration_journal(j);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*entry, write_record(JournalEntry{j, *d}));
  EXPECT_TRUE(entry->starts_with("{\"record\":{\"schema\":2,"));
  auto back = parse_journal_entry(*entry + "\n", j.transaction, 4);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, j);

  auto journal_refusal = [&](std::string_view bytes, const Id16& transaction, std::uint64_t min) {
    auto parsed = parse_journal_entry(bytes, transaction, min);
    return !parsed.ok() && parsed.error().variant() == Variant::Journal;
  };
  EXPECT_TRUE(journal_refusal(*entry, id16(77), 1));
  EXPECT_TRUE(journal_refusal(*entry, j.transaction, 5));
  EXPECT_TRUE(journal_refusal(*entry, j.transaction, 0));
  EXPECT_TRUE(journal_refusal("", j.transaction, 1));
  EXPECT_TRUE(journal_refusal(std::string(kJournalEntryLimit + 1, ' '), j.transaction, 1));
  EXPECT_TRUE(journal_refusal(write_record(JournalEntry{j, digest(1)}), j.transaction, 1));
  EXPECT_TRUE(journal_refusal(*entry + "x", j.transaction, 1));

  // The digest depends on the domain and on every byte of the record.
  Journal other = j;
  other.restart_count = 1;
  auto d2 = digest_migration_journal(other);
  ASSERT_TRUE(d2.ok());
  EXPECT_NE(*d, *d2);
}

}  // namespace
}  // namespace quorvan::migration
