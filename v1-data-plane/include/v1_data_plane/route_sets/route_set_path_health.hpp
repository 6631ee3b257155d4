#pragma once

// The probe history of one relay path and its verdict, and the decision to leave a primary path
// for its standby. The records have no lock of their own: their owner's lock covers them.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "v1_data_plane/route_sets/route_set_types.hpp"

namespace quorvan::v1_data_plane {

struct PathHealth {
  bool has_smoothed_rtt = false;
  double smoothed_rtt_ms = 0;
  bool has_last_rtt = false;
  double last_rtt_ms = 0;
  std::deque<std::uint8_t> outcomes;  // oldest first: 1 reply, 0 lost
  RouteInstant last_sample_at;
  std::unordered_map<std::uint64_t, RouteInstant> pending;
  double jitter_ms = 0;
};

struct PathHealthSummary {
  bool has_rtt = false;
  double rtt_ms = 0;
  RouteDuration sample_age{};
  double jitter_ms = 0;
  double loss_ratio = 0;
  std::uint64_t samples = 0;
  bool healthy = false;
};

void record_probe_sent(PathHealth& health, std::uint64_t sequence, RouteInstant sent_at);
std::optional<double> record_probe_reply(PathHealth& health, std::uint64_t sequence,
                                         RouteInstant received_at, const DataPlanePolicy& policy);
void expire_pending_probes(PathHealth& health, RouteInstant now, const DataPlanePolicy& policy);
PathHealthSummary summarize_path_health(const PathHealth& health, RouteInstant now,
                                        const DataPlanePolicy& policy);

struct FailoverTracker {
  std::optional<RouteInstant> better_since;
  std::optional<RouteInstant> last_switch;
};

struct FailoverStay {};
struct FailOver {
  std::string reason;
};
struct PreferStandby {
  std::string reason;
};
using FailoverDecision = std::variant<FailoverStay, FailOver, PreferStandby>;

FailoverDecision decide_path_failover(const DataPlanePolicy& policy,
                                      const PathHealthSummary& primary,
                                      const std::optional<PathHealthSummary>& standby,
                                      FailoverTracker& tracker, RouteInstant now);

}  // namespace quorvan::v1_data_plane
