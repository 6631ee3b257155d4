#pragma once

// The rationed relay measurements of one account: a 20-second cache of recent measurements, a
// budget of 120 probes a minute and at most 60 a pass, and a rotating cursor so that repeated
// passes under a tight budget still cover the whole catalogue. A pass never fails; one that can
// measure nothing returns what the cache holds.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api_types/backend/relay_probe.hpp"

namespace quorvan::v1_client_service {

using ProbeInstant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kProbeCacheLifetime{20};
inline constexpr std::size_t kProbeCacheCapacity = 128;
inline constexpr std::chrono::seconds kProbeBudgetWindow{60};
inline constexpr std::size_t kProbesPerWindow = 120;
inline constexpr std::size_t kProbesPerPass = 60;
inline constexpr std::chrono::seconds kProbePassLimit{3};

// One account's state. Passes of one account run one after the other: the account's commands
// are served in turn by its principal's actor, which is the only user of this state.
struct AccountProbeState {
  struct Spent {
    ProbeInstant at;
    std::size_t probes = 0;
  };
  struct Cached {
    ProbeInstant at;
    api_types::PhysicalRelayProbeResult latency;
  };
  std::deque<Spent> history;
  std::map<std::string, Cached> cache;  // by probe id
  std::uint64_t cursor = 0;
};

// The probes the account may send at `now` (0 to 60); drops history entries 60 s old or older.
std::size_t probe_budget(AccountProbeState& state, ProbeInstant now);

// Addresses in their canonical text form, sorted; only targets whose address is listed are
// measured.
using ProbeAddressFilter = std::optional<std::vector<std::string>>;

// What a pass does before it measures: the cached latencies it reuses (in probe-id order) and
// the targets it measures now. The budget entry and the cursor move are already recorded.
struct ProbePass {
  ProbeInstant at;
  std::vector<api_types::PhysicalRelayProbeResult> cached;
  std::vector<api_types::PhysicalRelayProbeTarget> measure;
};
ProbePass plan_account_probe_pass(AccountProbeState& state,
                                  std::vector<api_types::PhysicalRelayProbeTarget> targets,
                                  const ProbeAddressFilter& filter, ProbeInstant now);
// Caches the pass's new latencies (evicting the smallest probe ids past 128) and returns the
// cached ones followed by the new ones.
std::vector<api_types::PhysicalRelayProbeResult> finish_account_probe_pass(
    AccountProbeState& state, ProbePass pass,
    std::vector<api_types::PhysicalRelayProbeResult> measured);

// Measures a pass's targets within the pass limit; the real one probes from the default route.
using ProbeMeasurer =
    std::function<boost::asio::awaitable<std::vector<api_types::PhysicalRelayProbeResult>>(
        std::vector<api_types::PhysicalRelayProbeTarget>, std::uint64_t catalog_sampled_at)>;
ProbeMeasurer default_route_probe_measurer();

// One pass over the catalogue's targets.
boost::asio::awaitable<std::vector<api_types::PhysicalRelayProbeResult>> measure_account_probes(
    std::vector<api_types::PhysicalRelayProbeTarget> targets, std::uint64_t catalog_sampled_at,
    AccountProbeState& state, const ProbeAddressFilter& filter, const ProbeMeasurer& measure,
    ProbeInstant now = std::chrono::steady_clock::now());

}  // namespace quorvan::v1_client_service
