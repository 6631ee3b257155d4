/*
 * Turns a service status that asks for a path into a ready-to-send offer request, or nothing when
 * a needed part is absent. The guards run first, so the copying below them can dereference the
 * optionals freely.
 */
#include "client_core/route_requests.hpp"

namespace quorvan::client_core {

namespace {

std::optional<std::string_view> endpoint_of(std::string_view kind) {
  if (kind == "optimize") return kOptimizeRoute;
  if (kind == "recovery") return kRecoverRoute;
  if (kind == "standby") return kStandbyRoute;
  return std::nullopt;
}

// Takes what follows the last dash: "fra-syd" gives "syd". A route without a dash is returned
// whole, and one ending in a dash gives an empty region.
std::string region_of(const std::string& logical_route) {
  const auto dash = logical_route.rfind('-');
  return dash == std::string::npos ? logical_route : logical_route.substr(dash + 1);
}

}  // namespace

std::optional<PathOfferRequest> prepare_v1_path_request(
    const api_types::V1ServiceStatus& status, const std::string& device_id,
    std::optional<std::string> measurement_context_id) {
  if (status.state != "waiting_for_process" && status.state != "active") return std::nullopt;
  if (!status.multipath || !status.logical_route || !status.game_slug) return std::nullopt;
  const auto& multipath = *status.multipath;
  if (!multipath.path_request || !multipath.session_group) return std::nullopt;
  const auto& request = *multipath.path_request;
  const auto endpoint = endpoint_of(request.kind);
  // A request already marked as connecting is skipped, and so is a kind that endpoint_of does not
  // know.
  if (request.connecting || !endpoint || !request.primary_session_id) return std::nullopt;

  PathOfferRequest out;
  // The session group serves both as the request's key and as a field of its body, so the two must
  // stay equal.
  out.key_group = *multipath.session_group;
  out.endpoint = std::string(*endpoint);
  out.request_seq = request.seq;
  out.body.primary_session_id = *request.primary_session_id;
  out.body.attached_session_ids = request.attached_session_ids;
  out.body.session_group = *multipath.session_group;
  out.body.device_id = device_id;
  out.body.game_slug = *status.game_slug;
  out.body.destination_region_id = region_of(*status.logical_route);
  out.body.measurement_context_id = std::move(measurement_context_id);
  return out;
}

}  // namespace quorvan::client_core
