#include "api_types/status/service_command.hpp"

namespace quorvan::api_types {

base::Result<V1ServiceCommand, base::json::ReadError> read_v1_service_command(
    std::string_view body) {
  return base::json::read_json<V1ServiceCommand>(body, base::json::ErrorPaths::keep);
}

}  // namespace quorvan::api_types
