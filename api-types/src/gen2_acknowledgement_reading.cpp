#include "api_types/gen2_acknowledgement_reading.hpp"

namespace quorvan::api_types {

base::Result<V1Gen2Acknowledgement, base::json::ReadError> decode_gen2_acknowledgement(
    std::string_view body) {
  return base::json::read_json<V1Gen2Acknowledgement>(body, base::json::ErrorPaths::omit,
                                                      base::json::ReadRules::client);
}

}  // namespace quorvan::api_types
