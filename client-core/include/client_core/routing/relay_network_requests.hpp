#pragma once

// The relay network map of the backend and the route estimates the client asks for it, made
// under the control-plane request discipline: the network of "v1/routes", then one estimate per
// enabled route from "v1/routes/estimate", a few at a time so that a large network does not
// flood the backend.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api_types/backend/relay_network.hpp"
#include "api_types/backend/route_estimate.hpp"
#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "route_rules/api_url.hpp"
#include "route_rules/control_requests.hpp"
#include "route_rules/probe_results.hpp"

namespace quorvan::client_core {

inline constexpr std::size_t kMaxEstimatesInFlight = 6;
inline constexpr std::chrono::seconds kRelayNetworkDeadline{8};
inline constexpr std::string_view kRelayNetworkDeadlineExceeded = "relay network deadline exceeded";
inline constexpr std::string_view kRouteEstimateDeadlineExceeded =
    "route estimate deadline exceeded";

// The network from "v1/routes" on `api_base` with the bearer: the policy's refusal, the access
// check's error (nothing sent), "relay network deadline exceeded" after 8 s, the transport
// failure, the refusal, "control response too large" or the JSON reader's error.
boost::asio::awaitable<base::Result<api_types::RelayNetwork>> fetch_relay_network(
    const backend_client::Client& client, route_rules::ApiUrl api_base, std::string bearer,
    route_rules::ControlRequestGuard guard);

// One estimate: POST "v1/routes/estimate" naming `route_id` and carrying the measured candidates
// as the client's latencies; the same failures as the network, with the estimate's deadline
// text.
boost::asio::awaitable<base::Result<api_types::RouteEstimateResponse>> request_route_estimate(
    const backend_client::Client& client, route_rules::ApiUrl api_base, std::string bearer,
    route_rules::ControlRequestGuard guard, std::string route_id,
    std::vector<route_rules::MeasuredCandidate> candidates);

struct RouteEstimates {
  // None for a route its estimate says is not available.
  std::unordered_map<std::string, std::optional<std::uint32_t>> latency_by_route;
  std::unordered_map<std::string, api_types::RouteEstimateResponse> estimate_by_route;
};

// One estimate per route id, at most six in flight, a new one started as one finishes; the
// replies are entered in the order they finished (a later reply for the same route id replaces
// the earlier). The first failure is the result: the requests still running are cancelled and
// the estimates already in are dropped.
boost::asio::awaitable<base::Result<RouteEstimates>> request_route_estimates(
    const backend_client::Client& client, route_rules::ApiUrl api_base, std::string bearer,
    route_rules::ControlRequestGuard guard, std::vector<std::string> route_ids,
    std::vector<route_rules::MeasuredCandidate> candidates);

}  // namespace quorvan::client_core
