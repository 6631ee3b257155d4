#include "v1_data_plane/configuration/ticket_clock.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace quorvan::v1_data_plane {
namespace {

using std::chrono::milliseconds;

// Clocks a test moves by hand. The interrupt time follows the monotonic clock unless a suspend
// is simulated.
struct FakeSources final : TicketTimeSources {
  MonotonicInstant mono = MonotonicInstant{} + std::chrono::hours(1);
  std::uint64_t wall = 1'700'000'000'000;
  std::int64_t interrupt_extra = 5'000;
  bool interrupt_readable = true;

  MonotonicInstant monotonic_now() const override { return mono; }
  std::uint64_t wall_unix_ms() const override { return wall; }
  std::optional<std::int64_t> interrupt_time_ms() const override {
    if (!interrupt_readable) return std::nullopt;
    return std::chrono::floor<milliseconds>(mono.time_since_epoch()).count() + interrupt_extra;
  }
  void advance(milliseconds d) {
    mono += d;
    wall += static_cast<std::uint64_t>(d.count());
  }
};

api_types::V1RouteClaims claims_for(std::uint64_t issued_ms, std::uint64_t expires_ms) {
  api_types::V1RouteClaims c;
  c.issued_at = issued_ms / 1000;
  c.expires_at = expires_ms / 1000;
  return c;
}

TEST(TicketClock, WithoutAReferenceUsesThePcClock) {
  FakeSources s;
  TicketClock clock(s);
  const auto e = clock.read();
  EXPECT_EQ(e.reference, ClockReference::local_clock);
  EXPECT_EQ(e.earliest, s.wall);
  EXPECT_EQ(e.latest, s.wall);
  auto outcome = clock.check_ticket_time(claims_for(s.wall - 60'000, s.wall + 600'000), "handshake");
  ASSERT_TRUE(std::holds_alternative<TicketAccepted>(outcome));
  EXPECT_EQ(std::get<TicketAccepted>(outcome).remaining_secs, 600u);
  const auto status = clock.report_status();
  EXPECT_EQ(status.reference, "local_clock");
  ASSERT_TRUE(status.last_accepted.has_value());
  EXPECT_EQ(status.last_accepted->stage, "handshake");
}

TEST(TicketClock, DateReadingIsTheMiddleOfItsInterval) {
  FakeSources s;
  TicketClock clock(s);
  const auto sent = s.mono;
  s.advance(milliseconds(200));
  clock.record_control_plane_time(2'000'000'000, sent, s.mono);
  const auto e = clock.read();
  ASSERT_EQ(e.reference, ClockReference::control_plane);
  EXPECT_EQ(e.uncertainty_ms, 600u);
  EXPECT_EQ(e.earliest, 2'000'000'000'000u);
  EXPECT_EQ(e.latest, 2'000'000'001'200u);
  EXPECT_EQ(e.offset_ms, static_cast<std::int64_t>(2'000'000'000'600 - s.wall));

  TicketClock slow(s);
  const auto slow_sent = s.mono;
  s.advance(milliseconds(59'001));  // uncertainty 30 001
  slow.record_control_plane_time(2'000'000'000, slow_sent, s.mono);
  EXPECT_EQ(slow.read().reference, ClockReference::local_clock);
}

TEST(TicketClock, AReferenceAgesOutByAgeAndByUncertainty) {
  struct Case {
    std::int64_t rtt_ms;
    std::int64_t last_good_age_ms;
  };
  for (const Case c : {Case{57'000, 900'000}, Case{58'600, 400'000}}) {
    FakeSources s;
    TicketClock clock(s);
    const auto sent = s.mono;
    s.advance(milliseconds(c.rtt_ms));
    clock.record_control_plane_time(2'000'000'000, sent, s.mono);
    s.advance(milliseconds(c.last_good_age_ms));
    EXPECT_EQ(clock.read().reference, ClockReference::control_plane) << c.rtt_ms;
    s.advance(milliseconds(1));
    EXPECT_EQ(clock.read().reference, ClockReference::local_clock) << c.rtt_ms;
  }
}

TEST(TicketClock, ASuspendOfMoreThanASecondDropsTheReference) {
  FakeSources s;
  TicketClock clock(s);
  const auto sent = s.mono;
  s.advance(milliseconds(10));
  clock.record_control_plane_time(2'000'000'000, sent, s.mono);
  s.interrupt_extra += 1000;
  EXPECT_EQ(clock.read().reference, ClockReference::control_plane);
  s.interrupt_extra += 1;
  EXPECT_EQ(clock.read().reference, ClockReference::local_clock);
}

TEST(TicketClock, ExportedTimeIsAdoptedUpTo250MsAheadAndReleasedWithItsGuard) {
  FakeSources s;
  TicketClock clock(s);
  const std::int64_t boot_now = *s.interrupt_time_ms();
  api_types::V1ServerTime exported{2'000'000'000'000, 100, 0,
                                   static_cast<std::uint64_t>(boot_now + 251)};
  EXPECT_FALSE(clock.adopt_exported_server_time(exported, s.mono).has_value());
  exported.exported_boot_ms = static_cast<std::uint64_t>(boot_now + 250);
  auto guard = clock.adopt_exported_server_time(exported, s.mono);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(clock.read().reference, ClockReference::control_plane);
  guard.reset();
  EXPECT_EQ(clock.read().reference, ClockReference::local_clock);

  auto before_clear = clock.adopt_exported_server_time(exported, s.mono);
  ASSERT_TRUE(before_clear.has_value());
  clock.clear();
  EXPECT_EQ(clock.read().reference, ClockReference::local_clock);
  auto after_clear = clock.adopt_exported_server_time(exported, s.mono);
  ASSERT_TRUE(after_clear.has_value());
  before_clear.reset();  // belongs to the cleared generation
  EXPECT_EQ(clock.read().reference, ClockReference::control_plane);

  exported.sample_age_ms.reset();
  EXPECT_FALSE(clock.adopt_exported_server_time(exported, s.mono).has_value());
}

// A reference of uncertainty 100 and age 0 taken now: an exported time adopted with no gap.
std::optional<AdoptedSampleGuard> adopt_exact(TicketClock& clock, FakeSources& s) {
  const std::int64_t boot_now = *s.interrupt_time_ms();
  api_types::V1ServerTime exported{2'000'000'000'000, 100, 0,
                                   static_cast<std::uint64_t>(boot_now + 250)};
  return clock.adopt_exported_server_time(exported, s.mono);
}

TEST(TicketClock, TheExportedTimeAgesItsReferenceAndCarriesTheBootClock) {
  using std::chrono::microseconds;
  FakeSources s;
  TicketClock clock(s);
  EXPECT_FALSE(clock.export_control_plane_time(s.mono));  // no reference yet
  auto guard = adopt_exact(clock, s);
  ASSERT_TRUE(guard);
  const auto taken = s.mono;
  struct Case {
    microseconds elapsed;
    std::optional<std::uint64_t> uncertainty;  // none: no export
    std::uint64_t unix_ms;
    std::uint64_t age;
  } cases[] = {
      {microseconds(10'000'000), 105, 2'000'000'010'000, 10'000},
      {microseconds(10'000'400), 107, 2'000'000'010'000, 10'001},
      {microseconds(899'999'500), 100 + 450 + 1, 2'000'000'899'999, 900'000},
      {microseconds(900'000'200), std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    const auto time = clock.export_control_plane_time(taken + c.elapsed);
    ASSERT_EQ(time.has_value(), c.uncertainty.has_value()) << c.elapsed.count();
    if (!time) continue;
    EXPECT_EQ(time->uncertainty_ms, *c.uncertainty) << c.elapsed.count();
    EXPECT_EQ(time->unix_ms, c.unix_ms) << c.elapsed.count();
    EXPECT_EQ(time->sample_age_ms, c.age) << c.elapsed.count();
    // The boot clock at that instant: the interrupt time runs 5,000 ms ahead of the monotonic one.
    const auto mono_ms = std::chrono::floor<milliseconds>((taken + c.elapsed).time_since_epoch());
    EXPECT_EQ(time->exported_boot_ms, static_cast<std::uint64_t>(mono_ms.count() + 5'000));
  }
  EXPECT_FALSE(clock.export_control_plane_time(taken - milliseconds(1)));  // before the sample
  // A boot clock that ran ahead by 1,000 ms keeps the reference; by 1,001 ms it is gone.
  s.interrupt_extra += 1000;
  EXPECT_TRUE(clock.export_control_plane_time(taken));
  s.interrupt_extra += 1;
  EXPECT_FALSE(clock.export_control_plane_time(taken));
  s.interrupt_extra -= 1001;
  s.interrupt_readable = false;
  EXPECT_FALSE(clock.export_control_plane_time(taken));
}

TEST(TicketTimeRule, BoundsAtIssueAndExpiry) {
  TicketClockEstimate local;
  local.earliest = local.latest = 1'700'000'000'000;
  const std::uint64_t now = local.latest;
  struct Case {
    std::uint64_t issued_ms, expires_ms;
    std::optional<ValidityCategory> refused;
    std::uint64_t n;  // seconds remaining or refused by
  };
  const Case cases[] = {
      {now + 30'000, now + 600'000, std::nullopt, 600},
      {now + 31'000, now + 600'000, ValidityCategory::not_yet_valid, 1},
      {now - 1000, now + 11'000, std::nullopt, 11},
      {now - 1000, now + 10'000, ValidityCategory::uncertain, 1},
      {now - 9000, now, ValidityCategory::expired, 0},
      {now - 9000, now - 2000, ValidityCategory::expired, 2},
  };
  for (const auto& c : cases) {
    auto outcome = classify_ticket_time(claims_for(c.issued_ms, c.expires_ms), local);
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<ValidityRefusal>(outcome)) << c.issued_ms;
      EXPECT_EQ(std::get<ValidityRefusal>(outcome).category, *c.refused);
      EXPECT_EQ(std::get<ValidityRefusal>(outcome).seconds, c.n);
    } else {
      ASSERT_TRUE(std::holds_alternative<TicketAccepted>(outcome)) << c.issued_ms;
      EXPECT_EQ(std::get<TicketAccepted>(outcome).remaining_secs, c.n);
    }
  }
  // With uncertainty 2 s: issued 28 s after the estimate is fine, 31 s uncertain, 33 s early.
  TicketClockEstimate cp;
  cp.reference = ClockReference::control_plane;
  cp.earliest = now - 2000;
  cp.latest = now + 2000;
  EXPECT_TRUE(std::holds_alternative<TicketAccepted>(
      classify_ticket_time(claims_for(now + 28'000, now + 600'000), cp)));
  auto uncertain = classify_ticket_time(claims_for(now + 31'000, now + 600'000), cp);
  ASSERT_TRUE(std::holds_alternative<ValidityRefusal>(uncertain));
  EXPECT_EQ(std::get<ValidityRefusal>(uncertain).category, ValidityCategory::uncertain);
  auto early = classify_ticket_time(claims_for(now + 33'000, now + 600'000), cp);
  ASSERT_TRUE(std::holds_alternative<ValidityRefusal>(early));
  EXPECT_EQ(std::get<ValidityRefusal>(early).category, ValidityCategory::not_yet_valid);
}

TEST(TicketClock, RefusalsAreCountedForTheStatus) {
  FakeSources s;
  TicketClock clock(s);
  auto outcome = clock.check_ticket_time(claims_for(s.wall - 90'000, s.wall - 5000), "offer");
  ASSERT_TRUE(std::holds_alternative<ValidityRefusal>(outcome));
  EXPECT_EQ(std::get<ValidityRefusal>(outcome).text(),
            "ticket not currently valid: expired 5 s ago by this PC's clock");
  const auto status = clock.report_status();
  EXPECT_EQ(status.refusals, 1u);
  ASSERT_TRUE(status.last_refusal.has_value());
  EXPECT_EQ(status.last_refusal->stage, "offer");
  EXPECT_EQ(status.last_refusal->category, "expired");
  EXPECT_EQ(status.last_refusal->seconds, 5u);
  EXPECT_EQ(status.last_refusal->at_local_unix, s.wall / 1000);
}

TEST(DateHeader, OnlyTheFixedFormWithItsOwnWeekday) {
  EXPECT_EQ(parse_date_header("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777u);
  EXPECT_EQ(parse_date_header("Thu, 29 Feb 2024 00:00:00 GMT"), 1709164800u);
  for (const char* bad : {"Mon, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 gmt",
                          "Sun, 06 Nov 1994 08:49:37 GM", "Sun, 06 Nov 1994 08:49:37 GMT ",
                          "Thu, 29 Feb 2023 00:00:00 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
                          "Sun, 06 Foo 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(parse_date_header(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorvan::v1_data_plane
