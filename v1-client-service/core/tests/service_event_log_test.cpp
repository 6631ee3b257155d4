/*
 * Covers writing to the service's event log, the text of scope retirement records and the hourly
 * budget that limits game setup events. The write calls take no machine argument, yet their
 * records are read back from the TemporaryMachine's root, so one must be alive before anything is
 * written. Budget tests pass in the time, which lets them cross an hour without waiting.
 */
#include "v1_client_service/service_event_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/model/event_log.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::v1_client_service {
namespace {

std::vector<platform::EventRecord> records(const test::TemporaryMachine& machine) {
  auto read = platform::read_event_records(machine.root(), kRouteServiceName);
  // EXPECT is used because ASSERT cannot return from a function with a result. A failed read
  // yields an empty list, and the callers' ASSERT on the size then stops them before they index
  // it.
  EXPECT_TRUE(read.ok());
  return read.ok() ? read.value() : std::vector<platform::EventRecord>{};
}

TEST(ServiceEventLog, WritesOneInsertionStringUnderTheServiceName) {
  test::TemporaryMachine machine;
  ASSERT_TRUE(write_service_event_log(platform::event_type::kError, 18226, "failure text").ok());
  ASSERT_TRUE(write_service_event_log(platform::event_type::kWarning, 18230, "").ok());
  auto got = records(machine);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event_id, 18226u);
  EXPECT_EQ(got[0].event_type, platform::event_type::kError);
  EXPECT_EQ(got[0].category, 0u);
  EXPECT_EQ(got[0].strings, std::vector<std::string>{"failure text"});
  EXPECT_TRUE(got[0].data.empty());
  EXPECT_EQ(got[1].strings, std::vector<std::string>{""});
}

TEST(ServiceEventLog, ReturnsTheCodeOfTheFailedCall) {
  for (const char* operation : {"RegisterEventSourceW", "ReportEventW"}) {
    // A new machine for each operation keeps the first injected fault from reaching the second
    // round.
    test::TemporaryMachine machine;
    ASSERT_TRUE(platform::set_injected_fault(machine.root(), operation, 1502).ok());
    auto written = write_service_event_log(platform::event_type::kError, 18226, "x");
    ASSERT_FALSE(written.ok()) << operation;
    EXPECT_EQ(written.error().code, 1502u);
    EXPECT_TRUE(records(machine).empty());
  }
}

TEST(ScopeRetirement, FormatsTheRecord) {
  struct Case {
    ScopeRetirementRecord record;
    const char* suffix;
    const char* want;
  };
  // The record's fields go native status, age, scope, attempts and two flags, while the text puts
  // the scope before the age. An absent status prints as none, and the suffix is appended after
  // the pid.
  const Case cases[] = {
      {{std::nullopt, 3, 9, 1, false, false},
       "",
       "Gen2 scope retirement pending scope=9 age_s=3 attempts=1 native=none abandoned=false "
       "pid=42"},
      {{0xC0000001, 20, 7, 4, true, true},
       " drain_step=unavailable",
       "Gen2 scope retirement completed scope=7 age_s=20 attempts=4 native=0xc0000001 "
       "abandoned=true pid=42 drain_step=unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_scope_retirement(c.record, c.suffix, 42), c.want);
  test::TemporaryMachine machine;
  log_scope_retirement(cases[0].record, "");
  auto got = records(machine);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event_id, 18229u);
  EXPECT_EQ(got[0].event_type, platform::event_type::kWarning);
}

TEST(GameSetupEventBudget, AdmitsPerIdLimitsPerHour) {
  struct Case {
    std::uint32_t id;
    int limit;
  };
  for (const Case c : {Case{18227, 24}, Case{18231, 12}, Case{18228, 6}, Case{18229, 6}}) {
    GameSetupEventBudget budget;
    auto t0 = GameSetupEventBudget::Clock::now();
    int admitted = 0;
    // Five tries beyond the limit must be refused: for 18227, 24 of 29 are admitted. A fresh
    // budget per case matters because 18228 and 18229 would otherwise draw on one counter.
    for (int i = 0; i < c.limit + 5; ++i) admitted += budget.admit(c.id, t0).write ? 1 : 0;
    EXPECT_EQ(admitted, c.limit) << c.id;
  }
}

TEST(GameSetupEventBudget, CountersAreSeparateAndTheNextWindowAnnouncesSuppressions) {
  GameSetupEventBudget budget;
  auto t0 = GameSetupEventBudget::Clock::now();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(budget.admit(18228, t0).write);
  EXPECT_FALSE(budget.admit(18230, t0).write);  // 18228 and 18230 share the other-id counter
  EXPECT_TRUE(budget.admit(18227, t0).write);
  EXPECT_FALSE(budget.admit(18228, t0 + std::chrono::seconds(3599)).write);
  // The window restarts at exactly 3600 s. Two events were refused in the one before, 18230 at t0
  // and 18228 at 3599 s, so the notice says 2. The window after that has nothing to announce.
  auto next = budget.admit(18228, t0 + std::chrono::seconds(3600));
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressed_notice, 2u);
  EXPECT_FALSE(budget.admit(18228, t0 + std::chrono::seconds(7200)).suppressed_notice.has_value());
}

TEST(GameSetupEventBudget, PublishWritesTypedEventsAndTheSuppressionNotice) {
  test::TemporaryMachine machine;
  GameSetupEventBudget budget;
  auto t0 = GameSetupEventBudget::Clock::now();
  for (int i = 0; i < 7; ++i)
    publish_game_setup_event(budget, t0, 18228, "wait " + std::to_string(i));
  publish_game_setup_event(budget, t0, 18231, "stopped");
  publish_game_setup_event(budget, t0 + std::chrono::hours(1), 18227, "failed");
  auto got = records(machine);
  // Nine records: six of the seven waits, then "stopped" from its own counter, then the notice and
  // "failed". The notice for the suppressed 18228 is written under 18227, the id that opened the
  // new window, and comes before that id's own event.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[5].strings[0], "wait 5");
  EXPECT_EQ(got[0].event_type, platform::event_type::kInformation);
  EXPECT_EQ(got[6].event_type, platform::event_type::kWarning);
  EXPECT_EQ(got[7].event_id, 18227u);
  EXPECT_EQ(got[7].strings[0],
            "Gen2 game setup events suppressed count=1 pid=" + std::to_string(::getpid()));
  EXPECT_EQ(got[8].strings[0], "failed");
}

}  // namespace
}  // namespace quorvan::v1_client_service
