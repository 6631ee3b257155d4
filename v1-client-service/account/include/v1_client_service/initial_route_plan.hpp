#pragma once

// The backend's initial route plan for one address family's games: the registered device
// looked up, the relay probe catalogue fetched and measured for the account, then the plan
// requested, each step inside the session's backend frame and the whole within 8 seconds.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api_types/backend/backend_requests.hpp"
#include "api_types/backend/route_plan.hpp"
#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "route_rules/network_map.hpp"
#include "v1_client_service/account_probes.hpp"
#include "v1_client_service/backend_session.hpp"
#include "v1_client_service/relay_probes.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::string_view kRegisteredDevicePath = "/v1/gen2/registered-device";
inline constexpr std::string_view kInitialRoutePlanPath = "/v1/gen2/initial-route-plan";
inline constexpr std::chrono::seconds kBackendRequestLimit{3};
inline constexpr std::chrono::seconds kInitialPlanLimit{8};

// The backend side of one account: its session, its HTTPS client and its probe state.
struct Gen2AccountBackend {
  std::shared_ptr<LockedAccountSession> session;
  std::shared_ptr<const backend_client::Client> backend;
  AccountProbeState probes;
  ProbeMeasurer measure = default_route_probe_measurer();
  // The service's busy gate, shared by every control-plane request; none: not checked.
  std::shared_ptr<BusyGate> busy_gate;
  // The network map the account's UDP path requests share.
  std::shared_ptr<route_rules::NetworkMapStore> network_map =
      std::make_shared<route_rules::NetworkMapStore>();
};

// The registered device id, or: the frame's failures, "registered-device lookup response
// bound", the JSON error, "UDP registered device UUID shape", "account proof ended during device
// lookup" or the session's proof error.
boost::asio::awaitable<base::Result<std::string>> lookup_registered_device(
    const SessionSnapshot& snapshot, LockedAccountSession& session,
    std::optional<MonotonicInstant> outer_deadline = std::nullopt);

// The plan for `games`, with the failures of each step (device lookup, catalogue, "initial probe
// catalogue capacity", "account probe measurement unavailable/budget exhausted", "account proof
// ended during probes", "initial plan request bound", the plan request's refusal and bound,
// "account proof ended during initial plan").
boost::asio::awaitable<base::Result<api_types::Gen2InitialRouteResponse>>
request_initial_route_plan(Gen2AccountBackend& account,
                           std::vector<api_types::Gen2InitialRouteGame> games,
                           const ProbeAddressFilter& filter,
                           std::optional<MonotonicInstant> outer_deadline = std::nullopt);

// The same within the earlier of 8 seconds and the proof deadline; when that passes first,
// everything the plan started is dropped and the result is the deadline-elapsed text.
boost::asio::awaitable<base::Result<api_types::Gen2InitialRouteResponse>>
request_session_route_plan(Gen2AccountBackend& account,
                           std::vector<api_types::Gen2InitialRouteGame> games,
                           const ProbeAddressFilter& filter = std::nullopt);

}  // namespace quorvan::v1_client_service
