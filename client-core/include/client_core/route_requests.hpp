#pragma once

// The client route control's side of a route runtime's path requests: the path offer request a
// route status asks for, with the endpoint its kind names and the body the sender completes with
// its measurements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/path_offer_request.hpp"
#include "api_types/service_status.hpp"

namespace quorvan::client_core {

inline constexpr std::string_view kOptimizeRoute = "v1/routes/optimize";
inline constexpr std::string_view kStandbyRoute = "v1/routes/standby";
inline constexpr std::string_view kRecoverRoute = "v1/routes/recover";

struct PathOfferRequest {
  std::string key_group;  // the multipath's session group
  std::string endpoint;
  std::uint64_t request_seq = 0;
  api_types::PathRequestBody body;  // measurements empty
  // The session group the answer's commands name; none for the start group.
  std::optional<std::string> command_group;
};

// The request for the current path of `status`: only while the status is "active" or
// "waiting_for_process", and only when its multipath asks for a path that is not connecting, of
// kind "optimize", "recovery" or "standby" (exactly), with its session group, the request's
// primary session, the status's game and logical route; the destination region is the logical
// route's part after its last "-". Otherwise none.
std::optional<PathOfferRequest> prepare_v1_path_request(
    const api_types::V1ServiceStatus& status, const std::string& device_id,
    std::optional<std::string> measurement_context_id);

}  // namespace quorvan::client_core
