#pragma once

// A UDP path of a routed game asked of the backend: a first ("optimize"), standby or recovery
// path, sent with fresh measurements of the machine's network (from the account's shared network
// map when there is one) under the request's own deadline, and its offer accepted only once the
// offered interface still exists, the ticket matches the session and the account proof still
// holds.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/transport_offer.hpp"
#include "base/result.hpp"
#include "route_rules/network_map.hpp"
#include "route_rules/route_requests.hpp"
#include "v1_client_service/backend_session.hpp"
#include "v1_client_service/initial_route_plan.hpp"
#include "v1_client_service/relay_probes.hpp"
#include "v1_client_service/udp_ticket.hpp"
#include "v1_data_plane/relays/relay_session.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::string_view kOptimizePath = route_rules::kOptimizeRoute;
inline constexpr std::string_view kStandbyPath = route_rules::kStandbyRoute;
inline constexpr std::string_view kRecoverPath = route_rules::kRecoverRoute;
inline constexpr std::chrono::seconds kPathRequestDeadline{12};
inline constexpr std::chrono::seconds kRecoverPathRequestDeadline{6};
inline constexpr std::string_view kPathProbeDiagnostics = "QUORVAN_V1_PATH_PROBE_DIAGNOSTICS";

inline constexpr std::string_view kInvalidPathEndpoint = "invalid path request endpoint";
inline constexpr std::string_view kPathRequestDeadlineExceeded = "path request deadline exceeded";
inline constexpr std::string_view kOfferedInterfaceGone = "UDP offered interface no longer exists";
inline constexpr std::string_view kPathProofEnded = "account proof ended during UDP path request";

// The body the caller prepares (`prepare_v1_path_request`), measurements left empty.
using api_types::PathRequestBody;

// The endpoint (relative to the API host) and the body the caller prepared; this request fills
// the measurements.
using PreparedPathRequest = route_rules::PathOfferRequest;

// What the offer is checked against.
struct UdpPathSession {
  UdpTicketRoute route;
  v1_data_plane::SessionApplication game;
  v1_data_plane::TicketClock* ticket_clock = nullptr;  // the service's; must be set
  // The session's server time (Unix seconds) for the clock sample taken once the offer passed.
  std::optional<std::uint64_t> server_seconds;
};

struct CheckedPathOffer {
  api_types::V1TransportOffer offer;
  route_rules::ProbeSource interface;  // none: the default route
};

// 12 s, 6 s for the recovery endpoint, or "invalid path request endpoint" for anything else
// (compared byte for byte).
base::Result<std::chrono::seconds> path_request_deadline(std::string_view endpoint);

// The backend's reply to a path request, before its offer is checked.
struct UdpPathReply {
  api_types::V1TransportOffer offer;
  // When the request began: the send instant of the account clock's sample.
  std::chrono::steady_clock::time_point started{};
  SessionSnapshot snapshot;
};

// The request up to its parsed reply, under the endpoint's deadline or `outer` when earlier, the
// reply's server time sampled into `clock`: the
// endpoint's failure, "path request deadline exceeded" (everything in flight dropped), the
// catalogue's, the network map's, the busy gate's or the cancellation's, the transport's,
// "control response too large", the refusal of `control_refusal_error` or the offer's JSON error.
boost::asio::awaitable<base::Result<UdpPathReply>> exchange_udp_path_request(
    Gen2AccountBackend& account, PreparedPathRequest request,
    std::shared_ptr<route_rules::NetworkMapStore> cell, v1_data_plane::TicketClock& clock,
    route_rules::NetworkProbing probing = {}, CancellationCheck cancelled = {},
    std::optional<std::chrono::steady_clock::time_point> outer = std::nullopt);

// The reply's offer checked, no longer under the deadline: "UDP offered interface no longer
// exists", the ticket check's, "account proof ended during UDP path request" or the proof's
// error; then the account clock's sample.
base::Result<CheckedPathOffer> check_udp_path_reply(
    Gen2AccountBackend& account, UdpPathReply reply, UdpPathSession session,
    const route_rules::NetworkProbing& probing = {});

// Both: the checked offer and its interface, or the first failure of either.
boost::asio::awaitable<base::Result<CheckedPathOffer>> backend_udp_path_request(
    Gen2AccountBackend& account, PreparedPathRequest request,
    std::shared_ptr<route_rules::NetworkMapStore> cell, UdpPathSession session,
    route_rules::NetworkProbing probing = {}, CancellationCheck cancelled = {});

}  // namespace quorvan::v1_client_service
