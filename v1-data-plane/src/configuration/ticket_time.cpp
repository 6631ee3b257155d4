/*
 * Decides whether a ticket's validity window holds against a clock known only as a range, and
 * words the refusal when it does not. classify_validity_window compares the window with the
 * earliest and latest time the estimate allows, and returns either the usable duration or a
 * ValidityRefusal with the category, the shortfall and the estimate's figures.
 * ValidityRefusal::text turns that refusal into a message.
 */
#include "v1_data_plane/configuration/ticket_time.hpp"

#include <algorithm>
#include <limits>

namespace quorvan::v1_data_plane {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// Rounds up so that a shortfall of 1 ms reads as 1 s, not 0.
std::uint64_t ceil_seconds(std::uint64_t ms) {
  return ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
}

ValidityRefusal refusal(ValidityCategory category, std::uint64_t ms,
                        const TicketClockEstimate& estimate) {
  return ValidityRefusal{category,           ceil_seconds(ms),        estimate.reference,
                         estimate.offset_ms, estimate.uncertainty_ms, estimate.age_ms};
}

}  // namespace

std::string ValidityRefusal::text() const {
  const char* clock =
      reference == ClockReference::control_plane ? "control-plane time" : "this PC's clock";
  std::string n = std::to_string(seconds);
  std::string out = "ticket not currently valid";
  switch (category) {
    case ValidityCategory::not_yet_valid:
      return out + ": not valid for another " + n + " s by " + clock;
    case ValidityCategory::expired:
      return out + ": expired " + n + " s ago by " + clock;
    case ValidityCategory::uncertain:
      return out + ": validity not certain by " + clock + " (" + n +
             " s short); a new ticket is needed";
  }
  return out;
}

ValidityVerdict classify_validity_window(std::uint64_t not_before_ms, std::uint64_t expires_at_ms,
                                         const TicketClockEstimate& estimate,
                                         std::uint64_t tolerance_ms) {
  const std::uint64_t earliest = estimate.earliest;
  const std::uint64_t latest = estimate.latest;
  if (earliest >= expires_at_ms) {
    return refusal(ValidityCategory::expired, earliest - expires_at_ms, estimate);
  }
  // Here expires_at_ms > earliest >= 0, so the + 1 cannot overflow.
  if (latest >= expires_at_ms) {
    // The ticket may or may not have expired. The end is exclusive, so latest equal to
    // expires_at_ms is already 1 ms short, reported as 1 s.
    return refusal(ValidityCategory::uncertain, latest - expires_at_ms + 1, estimate);
  }
  // Tolerance loosens the start only. The sum saturates because a wrapped one would turn small and
  // refuse a started ticket.
  const std::uint64_t start_bound = saturating_add(latest, tolerance_ms);
  if (not_before_ms > start_bound) {
    return refusal(ValidityCategory::not_yet_valid, not_before_ms - start_bound, estimate);
  }
  // Tolerance can admit a start still ahead, so the window's own length caps the result: with
  // latest 1000, tolerance 500, start 1400 and end 5000, the answer is 3600 ms, not 4000.
  const std::uint64_t window = not_before_ms > expires_at_ms ? 0 : expires_at_ms - not_before_ms;
  const std::uint64_t remaining = std::min(window, expires_at_ms - latest);
  if (remaining == 0) return refusal(ValidityCategory::uncertain, 0, estimate);
  // Windows are Unix milliseconds; anything beyond the duration's range saturates there.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return ValidWindow{std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min(remaining, kMaxMs)))};
}

}  // namespace quorvan::v1_data_plane
