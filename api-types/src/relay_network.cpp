#include "api_types/backend/relay_network.hpp"

#include "api_types/backend/route_estimate.hpp"

namespace quorvan::api_types {

base::Result<RelayNetwork, base::json::ReadError> read_relay_network_json(std::string_view body) {
  return base::json::read_json<RelayNetwork>(body, base::json::ErrorPaths::omit,
                                             base::json::ReadRules::client);
}

base::Result<RouteEstimateResponse, base::json::ReadError> read_route_estimate_response_json(
    std::string_view body) {
  return base::json::read_json<RouteEstimateResponse>(body, base::json::ErrorPaths::omit,
                                                      base::json::ReadRules::client);
}

}  // namespace quorvan::api_types
