#pragma once

// "Find a faster route": the route service accepts the request at once and then works on its own,
// so the check's result shows only in the optimisation counters of the status the client keeps
// polling. The check records the counters when it starts, compares every new status with them and
// ends in one sentence. It runs on the window thread inside the page's drawing and never waits.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "api_types/status/service_status.hpp"
#include "base/result.hpp"

namespace quorvan::client_core {

using RouteCheckClock = std::chrono::steady_clock;

// The eight optimisation counters of one multipath status.
struct OptimizeCounters {
  std::uint64_t started = 0;
  std::uint64_t finished = 0;
  std::uint64_t no_better = 0;
  std::uint64_t measured_promotions = 0;
  std::uint64_t policy_promotions = 0;
  std::uint64_t failed = 0;
  std::uint64_t timed_out = 0;
  std::uint64_t interrupted = 0;
  friend bool operator==(const OptimizeCounters&, const OptimizeCounters&) = default;
};
OptimizeCounters optimize_counters(const api_types::V1MultipathStatus& multipath);

// The counters of every routed entry: each exit group of the route set that has a multipath
// status, keyed "{exit region}/{exit id}"; without exit groups, the single route's multipath
// status keyed "start"; empty without a status.
using OptimizeSnapshot = std::map<std::string, OptimizeCounters>;
OptimizeSnapshot optimize_snapshot(const api_types::V1ServiceStatus* status);

enum class RouteCheckOutcome : std::uint8_t {
  FasterRoute = 0,
  PreferenceRoute = 1,
  AlreadyBest = 2,
  CheckFailed = 3,
  TimedOut = 4,
  Interrupted = 5,
  Unconfirmed = 6,
};

namespace route_check_state {
struct Idle {};
struct Running {
  RouteCheckClock::time_point started_at;
  std::optional<RouteCheckClock::time_point> answered_at;
  OptimizeSnapshot baseline;
  std::set<std::string> unfinished_entries;
  bool route_changed = false;
};
struct Finished {
  RouteCheckOutcome outcome = RouteCheckOutcome::Unconfirmed;
  std::string detail;
  RouteCheckClock::time_point finished_at;
};
}  // namespace route_check_state

struct RouteCheck {
  std::variant<route_check_state::Idle, route_check_state::Running, route_check_state::Finished>
      state;
};

// How the route-check request failed: with the service's text, or (none) because this connection
// cannot check routes live.
struct RouteCheckRequestFailure {
  std::optional<std::string> text;
};
using RouteCheckRequestResult = base::Result<void, RouteCheckRequestFailure>;

// True when a check started (the caller then sends the request); false while one runs.
bool start_route_check(RouteCheck& check, const api_types::V1ServiceStatus* status,
                       RouteCheckClock::time_point now);
void route_check_answered(RouteCheck& check, const RouteCheckRequestResult& result,
                          RouteCheckClock::time_point now);
// Every frame of the route page, with the status last received (none: the connection ended).
void evaluate_route_check(RouteCheck& check, const api_types::V1ServiceStatus* status,
                          RouteCheckClock::time_point now);
// What the page shows, and whether it is a positive result.
std::optional<std::pair<std::string, bool>> route_check_text(const RouteCheck& check);

}  // namespace quorvan::client_core
