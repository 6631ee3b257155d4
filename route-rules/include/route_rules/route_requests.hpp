#pragma once

// The client route control's side of a route runtime's requests: the path offer requests and the
// exit-group ticket requests a route status asks for, each with the key it is answered once
// under in a route generation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_types/backend/path_offer_request.hpp"
#include "api_types/status/service_status.hpp"
#include "api_types/backend/set_ticket_request.hpp"

namespace quorvan::route_rules {

inline constexpr std::string_view kOptimizeRoute = "v1/routes/optimize";
inline constexpr std::string_view kStandbyRoute = "v1/routes/standby";
inline constexpr std::string_view kRecoverRoute = "v1/routes/recover";
inline constexpr std::string_view kProbeCatalogRoute = "v1/physical-relays/probes";

struct PathOfferRequest {
  std::string key_group;  // the multipath's session group
  std::string endpoint;
  std::uint64_t request_seq = 0;
  api_types::PathRequestBody body;  // measurements empty
  // The session group the answer's commands name; none for the start group.
  std::optional<std::string> command_group;
};

// An exit group of the route set that needs its ticket.
struct ExitGroupTicketRequest {
  api_types::V1SetTicketRequest body;
  std::uint64_t request_seq = 0;
};

using RouteRequest = std::variant<ExitGroupTicketRequest, PathOfferRequest>;

// At most this many request keys are taken in one route generation.
inline constexpr std::size_t kRouteRequestKeyLimit = 4096;

// "path:<key group>:<seq>" or "group:<route set>:<seq>".
std::string route_request_key(const RouteRequest& request);

// The work a status of "waiting_for_process" or "active" asks for. Without a route set: the
// top-level multipath's path request, its destination region the logical route's part after the
// last "-". With one: each exit group's path request (region the group's, the route set's id in
// the body, named by its session group in the answer unless it is the start group), then, when
// the route set has an id and the status a game, each ticket request not connecting.
std::vector<RouteRequest> collect_v1_route_requests(
    const api_types::V1ServiceStatus& status, const std::string& device_id,
    const std::optional<std::string>& measurement_context_id);

// The request for the current path of `status`: only while the status is "active" or
// "waiting_for_process", and only when its multipath asks for a path that is not connecting, of
// kind "optimize", "recovery" or "standby" (exactly), with its session group, the request's
// primary session, the status's game and logical route; the destination region is the logical
// route's part after its last "-". Otherwise none.
std::optional<PathOfferRequest> prepare_v1_path_request(
    const api_types::V1ServiceStatus& status, const std::string& device_id,
    std::optional<std::string> measurement_context_id);

}  // namespace quorvan::route_rules
