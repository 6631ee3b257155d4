#pragma once

// The process's ticket clock: a control-plane time reference taken from the backend's `Date`
// headers or handed over by the desktop client, aged on the monotonic clock and widened with
// time, falling back to this PC's clock when no usable reference exists. A reference that lived
// through a suspend of the machine (seen as a jump of the interrupt time against the monotonic
// clock) is dropped. Every operation may run on any thread; the state sits behind one mutex held
// only for short computations.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api_types/backend/route_claims.hpp"
#include "api_types/status/ticket_time_status.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "v1_data_plane/configuration/ticket_time.hpp"

namespace quorvan::v1_data_plane {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// Where the clock reads time; tests give their own.
class TicketTimeSources {
 public:
  virtual ~TicketTimeSources() = default;
  virtual MonotonicInstant monotonic_now() const = 0;
  // Unix milliseconds by the PC's clock; 0 before 1970.
  virtual std::uint64_t wall_unix_ms() const = 0;
  // Milliseconds of the interrupt time (counting through suspend); none when unreadable.
  virtual std::optional<std::int64_t> interrupt_time_ms() const = 0;
};

// The machine's own clocks.
const TicketTimeSources& system_ticket_time_sources();

struct TimeSample {
  bool suspend_reference_available = false;
  std::int64_t suspend_reference = 0;
  MonotonicInstant instant{};
  std::uint64_t server_ms = 0;
  std::uint64_t uncertainty_ms = 0;
  std::uint64_t age_ms = 0;
};

struct TicketAccepted {
  std::uint64_t remaining_secs = 0;
  TicketClockEstimate estimate;
};

using TicketTimeOutcome = std::variant<TicketAccepted, ValidityRefusal>;

// The ticket-time rule on a given estimate; records nothing.
TicketTimeOutcome classify_ticket_time(const api_types::V1RouteClaims& claims,
                                       const TicketClockEstimate& estimate);

// The fixed 29-character form "Sun, 06 Nov 1994 08:49:37 GMT" as Unix seconds; none otherwise.
std::optional<std::uint64_t> parse_date_header(std::string_view text);

class TicketClock;

// Holds one adopted reference in the clock; releasing it (destruction) removes the reference
// unless the clock was cleared since.
class AdoptedSampleGuard {
 public:
  AdoptedSampleGuard(AdoptedSampleGuard&& other) noexcept;
  AdoptedSampleGuard& operator=(AdoptedSampleGuard&& other) noexcept;
  AdoptedSampleGuard(const AdoptedSampleGuard&) = delete;
  AdoptedSampleGuard& operator=(const AdoptedSampleGuard&) = delete;
  ~AdoptedSampleGuard();

  const TimeSample& sample() const { return sample_; }

 private:
  friend class TicketClock;
  AdoptedSampleGuard(TicketClock* clock, TimeSample sample, std::uint64_t id,
                     std::uint64_t generation)
      : clock_(clock), sample_(sample), id_(id), generation_(generation) {}
  void release();

  TicketClock* clock_ = nullptr;
  TimeSample sample_;
  std::uint64_t id_ = 0;
  std::uint64_t generation_ = 0;
};

class TicketClock {
 public:
  explicit TicketClock(const TicketTimeSources& sources = system_ticket_time_sources());

  TicketClockEstimate read() const;
  void record_control_plane_time(std::uint64_t server_seconds, MonotonicInstant sent_at,
                                 MonotonicInstant received_at);
  // Whether a new reading agrees with the held reference, and the bound it was judged by.
  std::pair<bool, std::int64_t> check_control_plane_time(std::uint64_t server_seconds,
                                                         MonotonicInstant sent_at,
                                                         MonotonicInstant received_at) const;
  // The current estimate as handed to the route service with a command, read at `now`, with the
  // boot clock it was taken at: none without a usable reference (none held, one that lived
  // through a suspend, one taken after `now`, too old or too uncertain) or an unreadable boot
  // clock. The elapsed time's sub-millisecond part widens the uncertainty by 1 ms.
  std::optional<api_types::V1ServerTime> export_control_plane_time(MonotonicInstant now) const;
  // The guard must not outlive the clock.
  std::optional<AdoptedSampleGuard> adopt_exported_server_time(const api_types::V1ServerTime& time,
                                                               MonotonicInstant received_at);
  void clear();
  TicketTimeOutcome check_ticket_time(const api_types::V1RouteClaims& claims,
                                      std::string_view stage);
  void record_ticket_refusal(std::string_view stage, const ValidityRefusal& refusal);
  api_types::V1TicketTimeStatus report_status() const;

 private:
  friend class AdoptedSampleGuard;

  struct Record {
    std::string stage;
    std::string category;  // refusals only
    std::uint64_t seconds = 0;
    ClockReference reference = ClockReference::local_clock;
    std::uint64_t at_local_unix = 0;
  };

  std::optional<std::int64_t> suspend_reference_now() const;
  std::int64_t ms_since_base(MonotonicInstant instant) const;
  bool is_better(const TimeSample& candidate, const TimeSample& current,
                 std::optional<std::int64_t> reference_now) const;
  std::optional<TimeSample> best_sample_locked(std::optional<std::int64_t> reference_now) const;
  TicketClockEstimate estimate_locked(MonotonicInstant now, std::uint64_t wall_ms,
                                      std::optional<std::int64_t> reference_now) const;
  void release_adopted(std::uint64_t id, std::uint64_t generation);

  const TicketTimeSources& sources_;
  const MonotonicInstant base_;
  mutable std::mutex mutex_;
  std::optional<TimeSample> primary_;
  std::vector<std::pair<std::uint64_t, TimeSample>> adopted_;
  std::uint64_t next_adopted_id_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t refusals_ = 0;
  std::optional<Record> last_refusal_;
  std::optional<Record> last_accepted_;
};

}  // namespace quorvan::v1_data_plane
