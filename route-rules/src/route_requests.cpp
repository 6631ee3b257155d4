/*
 * Turns a service status into the route requests it currently calls for. Without a route set that
 * is at most one path request, its region read from the logical route; with one, it is a path
 * request for each group whose multipath asks, followed by tickets for the exit groups asked for.
 * Both ways share the checks in path_request_of. A request's text key is made from its group or
 * route set and its sequence number.
 */
#include "route_rules/route_requests.hpp"

namespace quorvan::route_rules {

namespace {

// An unlisted kind gives nullopt, and path_request_of then makes no request at all.
std::optional<std::string_view> endpoint_of(std::string_view kind) {
  if (kind == "optimize") return kOptimizeRoute;
  if (kind == "recovery") return kRecoverRoute;
  if (kind == "standby") return kStandbyRoute;
  return std::nullopt;
}

// Takes the text after the last dash, so a-b-eu gives eu; a route without a dash is its own
// region.
std::string region_of(const std::string& logical_route) {
  const auto dash = logical_route.rfind('-');
  return dash == std::string::npos ? logical_route : logical_route.substr(dash + 1);
}

}  // namespace

namespace {

// A multipath's path request as the request to send; none unless it asks for a known kind, is
// not connecting, and the session group, the primary session and the game are known.
std::optional<PathOfferRequest> path_request_of(const api_types::V1ServiceStatus& status,
                                                const api_types::V1MultipathStatus& multipath,
                                                std::string destination_region_id,
                                                const std::string& device_id,
                                                std::optional<std::string> measurement_context_id) {
  // The optionals read below are tested here and in the next check, as dereferencing an empty one
  // is undefined.
  if (!status.game_slug || !multipath.path_request || !multipath.session_group) {
    return std::nullopt;
  }
  const auto& request = *multipath.path_request;
  const auto endpoint = endpoint_of(request.kind);
  if (request.connecting || !endpoint || !request.primary_session_id) return std::nullopt;

  PathOfferRequest out;
  out.key_group = *multipath.session_group;
  out.endpoint = std::string(*endpoint);
  out.request_seq = request.seq;
  out.body.primary_session_id = *request.primary_session_id;
  out.body.attached_session_ids = request.attached_session_ids;
  out.body.session_group = *multipath.session_group;
  out.body.device_id = device_id;
  out.body.game_slug = *status.game_slug;
  out.body.destination_region_id = std::move(destination_region_id);
  out.body.measurement_context_id = std::move(measurement_context_id);
  return out;
}

// In other states nothing is asked, even if the status still carries path or group requests.
bool asks_for_work(const api_types::V1ServiceStatus& status) {
  return status.state == "waiting_for_process" || status.state == "active";
}

}  // namespace

std::optional<PathOfferRequest> prepare_v1_path_request(
    const api_types::V1ServiceStatus& status, const std::string& device_id,
    std::optional<std::string> measurement_context_id) {
  if (!asks_for_work(status) || !status.multipath || !status.logical_route) return std::nullopt;
  return path_request_of(status, *status.multipath, region_of(*status.logical_route), device_id,
                         std::move(measurement_context_id));
}

// The prefix keeps the two kinds apart when id and number agree: group:s1:3 and path:s1:3 are
// different keys.
std::string route_request_key(const RouteRequest& request) {
  if (const auto* group = std::get_if<ExitGroupTicketRequest>(&request)) {
    return "group:" + group->body.route_set_id + ":" + std::to_string(group->request_seq);
  }
  // std::get throws for any other alternative, so a third kind of request would need its own
  // branch above this line.
  const auto& path = std::get<PathOfferRequest>(request);
  return "path:" + path.key_group + ":" + std::to_string(path.request_seq);
}

std::vector<RouteRequest> collect_v1_route_requests(
    const api_types::V1ServiceStatus& status, const std::string& device_id,
    const std::optional<std::string>& measurement_context_id) {
  std::vector<RouteRequest> requests;
  if (!asks_for_work(status)) return requests;
  // This is the only branch that reads the status's own multipath and logical route; with a route
  // set the groups replace them.
  if (!status.route_set) {
    if (auto path = prepare_v1_path_request(status, device_id, measurement_context_id)) {
      requests.emplace_back(std::move(*path));
    }
    return requests;
  }
  const auto& route_set = *status.route_set;
  for (const auto& group : route_set.groups) {
    if (!group.multipath) continue;
    // The region is the group's own exit region here, not one cut from a route name. The
    // measurement context is copied for each group, since several requests may carry it.
    auto path = path_request_of(status, *group.multipath, group.exit_region_id, device_id,
                                measurement_context_id);
    if (!path) continue;
    path->body.route_set_id = route_set.route_set_id;
    // Only groups other than the start group name themselves in command_group; the start group's
    // request goes without one.
    if (!group.start_group) path->command_group = path->key_group;
    requests.emplace_back(std::move(*path));
  }
  // Tickets need the route set's id, while path requests gathered above are returned even without
  // it.
  if (!route_set.route_set_id || !status.game_slug) return requests;
  for (const auto& asked : route_set.group_requests) {
    // A group request that is already connecting is not asked for a second time.
    if (asked.connecting) continue;
    ExitGroupTicketRequest ticket;
    ticket.request_seq = asked.seq;
    ticket.body.route_set_id = *route_set.route_set_id;
    ticket.body.device_id = device_id;
    ticket.body.game_slug = *status.game_slug;
    ticket.body.exit_region_id = asked.exit_region_id;
    ticket.body.exit_relay_id = asked.exit_relay_id;
    requests.emplace_back(std::move(ticket));
  }
  return requests;
}

}  // namespace quorvan::route_rules
