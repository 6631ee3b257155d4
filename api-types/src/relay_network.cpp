#include "api_types/relay_network.hpp"

namespace quorvan::api_types {

base::Result<RelayNetwork, base::json::ReadError> read_relay_network_json(std::string_view body) {
  return base::json::read_json<RelayNetwork>(body, base::json::ErrorPaths::omit,
                                             base::json::ReadRules::client);
}

}  // namespace quorvan::api_types
