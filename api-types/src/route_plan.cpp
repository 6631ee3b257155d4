#include "api_types/route_plan.hpp"

namespace quorvan::api_types {

using base::json::read_buffered;
using base::json::read_json;
using base::json::ReadError;
using base::json::Value;

base::Result<Gen2InitialRouteResponse, ReadError> read_gen2_initial_route_response_json(
    std::string_view bytes) {
  return read_json<Gen2InitialRouteResponse>(bytes);
}

base::Result<Gen2InitialRouteChoice, ReadError> read_gen2_initial_route_choice_json(
    const Value& value) {
  return read_buffered<Gen2InitialRouteChoice>(value);
}

base::Result<Gen2DestinationPlan, ReadError> read_gen2_destination_plan_json(const Value& value) {
  return read_buffered<Gen2DestinationPlan>(value);
}

base::Result<Gen2UdpPath, ReadError> read_gen2_udp_path_json(const Value& value) {
  return read_buffered<Gen2UdpPath>(value);
}

base::Result<std::vector<Gen2DestinationProbeGrant>, ReadError>
read_gen2_destination_probe_grants_json(std::string_view bytes) {
  return read_json<std::vector<Gen2DestinationProbeGrant>>(bytes);
}

base::Result<Gen2DestinationProbeGrant, ReadError> read_gen2_destination_probe_grant_json(
    const Value& value) {
  return read_buffered<Gen2DestinationProbeGrant>(value);
}

}  // namespace quorvan::api_types
