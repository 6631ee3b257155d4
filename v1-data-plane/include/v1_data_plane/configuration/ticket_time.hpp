#pragma once

// Judging validity windows against the ticket clock's estimate of now. The estimate is either the
// control plane's time (with its offset, uncertainty and age) or, without a usable reference,
// this PC's clock, whose earliest and latest bound are both the local clock.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace quorvan::v1_data_plane {

enum class ClockReference { control_plane, local_clock };

struct TicketClockEstimate {
  ClockReference reference = ClockReference::local_clock;
  // Estimated control-plane time minus this PC's clock; zero for the local clock.
  std::int64_t offset_ms = 0;
  std::uint64_t uncertainty_ms = 0;
  std::uint64_t age_ms = 0;
  std::uint64_t earliest = 0;  // lowest value now can have, Unix milliseconds
  std::uint64_t latest = 0;    // highest value now can have, Unix milliseconds

  friend bool operator==(const TicketClockEstimate&, const TicketClockEstimate&) = default;
};

struct ValidWindow {
  std::chrono::milliseconds remaining{0};
};

enum class ValidityCategory { not_yet_valid, expired, uncertain };

// A refused window: whole seconds by category, with the estimate it was judged by.
struct ValidityRefusal {
  ValidityCategory category = ValidityCategory::uncertain;
  std::uint64_t seconds = 0;
  ClockReference reference = ClockReference::local_clock;
  std::int64_t offset_ms = 0;
  std::uint64_t uncertainty_ms = 0;
  std::uint64_t age_ms = 0;

  // "ticket not currently valid: ..." as reported to callers.
  std::string text() const;
};

using ValidityVerdict = std::variant<ValidWindow, ValidityRefusal>;

// Judges [not_before_ms, expires_at_ms) against the estimate; the tolerance moves only the start.
ValidityVerdict classify_validity_window(std::uint64_t not_before_ms, std::uint64_t expires_at_ms,
                                         const TicketClockEstimate& estimate,
                                         std::uint64_t tolerance_ms);

}  // namespace quorvan::v1_data_plane
