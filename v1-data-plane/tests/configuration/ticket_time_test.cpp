#include "v1_data_plane/configuration/ticket_time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quorvan::v1_data_plane {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TicketClockEstimate control_plane(std::uint64_t earliest, std::uint64_t latest) {
  return TicketClockEstimate{
      ClockReference::control_plane, -1234, (latest - earliest) / 2, 777, earliest, latest};
}

TicketClockEstimate local_clock(std::uint64_t now) {
  return TicketClockEstimate{ClockReference::local_clock, 0, 0, 0, now, now};
}

// "valid <ms>" or the refusal text, so one table covers verdict, amount and wording.
std::string describe(const ValidityVerdict& verdict) {
  if (const auto* valid = std::get_if<ValidWindow>(&verdict)) {
    return "valid " + std::to_string(valid->remaining.count());
  }
  return std::get<ValidityRefusal>(verdict).text();
}

TEST(ClassifyValidityWindow, Boundaries) {
  const std::string kPrefix = "ticket not currently valid: ";
  struct Case {
    std::uint64_t not_before, expires_at;
    TicketClockEstimate estimate;
    std::uint64_t tolerance;
    std::string expect;
  };
  const std::uint64_t n = 1'000'000'000'000;  // a not_before instant
  const std::uint64_t x = n + 3'600'000;      // an hour later
  const std::vector<Case> cases = {
      // The earliest bound at the expiry is expired by 0 s; one ms past it rounds up to 1 s.
      {n, x, control_plane(x, x + 10), 30'000, kPrefix + "expired 0 s ago by control-plane time"},
      {n, x, local_clock(x + 1), 30'000, kPrefix + "expired 1 s ago by this PC's clock"},
      {n, x, local_clock(x + 1000), 0, kPrefix + "expired 1 s ago by this PC's clock"},
      {n, x, local_clock(x + 1001), 0, kPrefix + "expired 2 s ago by this PC's clock"},
      // The expiry inside the bounds is uncertain by (latest - expiry + 1 ms), rounded up.
      {n, x, control_plane(x - 1, x), 30'000,
       kPrefix + "validity not certain by control-plane time (1 s short); a new ticket is needed"},
      {n, x, control_plane(x - 5, x + 999), 30'000,
       kPrefix + "validity not certain by control-plane time (1 s short); a new ticket is needed"},
      {n, x, control_plane(x - 5, x + 1000), 30'000,
       kPrefix + "validity not certain by control-plane time (2 s short); a new ticket is needed"},
      // The tolerance applies to not_before only, inclusively.
      {n + 30'000, x, local_clock(n), 30'000, "valid 3570000"},
      {n + 30'001, x, local_clock(n), 30'000,
       kPrefix + "not valid for another 1 s by this PC's clock"},
      {n + 31'001, x, local_clock(n), 30'000,
       kPrefix + "not valid for another 2 s by this PC's clock"},
      {n + 1, x, local_clock(n), 0, kPrefix + "not valid for another 1 s by this PC's clock"},
      // Remaining time is the smaller of the window and what is left by the latest bound.
      {n, x, control_plane(x - 10'020, x - 10'000), 30'000, "valid 10000"},
      {n, x, local_clock(n - 20'000), 30'000, "valid 3600000"},
      {n, x, local_clock(x - 1), 0, "valid 1"},
      // A window that ends before it starts leaves nothing certain.
      {x + 10, x, local_clock(x - 100), 30'000,
       kPrefix + "validity not certain by this PC's clock (0 s short); a new ticket is needed"},
      // Sums saturate instead of wrapping.
      {kMax - 10'000, kMax, local_clock(kMax - 5000), kMax, "valid 5000"},
      {kMax, kMax, local_clock(5), kMax,
       kPrefix + "validity not certain by this PC's clock (0 s short); a new ticket is needed"},
      {kMax, kMax - 1, local_clock(0), 1,
       kPrefix + "not valid for another 18446744073709552 s by this PC's clock"},
      {0, 0, local_clock(0), 0, kPrefix + "expired 0 s ago by this PC's clock"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(
        describe(classify_validity_window(c.not_before, c.expires_at, c.estimate, c.tolerance)),
        c.expect)
        << "case " << i;
  }
}

TEST(ClassifyValidityWindow, RefusalCarriesTheEstimate) {
  TicketClockEstimate estimate = control_plane(2'000, 4'000);
  ValidityVerdict verdict = classify_validity_window(0, 1'000, estimate, 0);
  const auto& refusal = std::get<ValidityRefusal>(verdict);
  EXPECT_EQ(refusal.category, ValidityCategory::expired);
  EXPECT_EQ(refusal.seconds, 1u);
  EXPECT_EQ(refusal.reference, estimate.reference);
  EXPECT_EQ(refusal.offset_ms, estimate.offset_ms);
  EXPECT_EQ(refusal.uncertainty_ms, estimate.uncertainty_ms);
  EXPECT_EQ(refusal.age_ms, estimate.age_ms);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
