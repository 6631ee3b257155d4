#pragma once

// The client's reading of the route service's reply on the request pipe. The acknowledgement,
// its application statuses, the ready state and the diagnostic pages refuse keys they do not
// name; the setup failures, their stop origins and the notice skip them.

#include <string_view>

#include "api_types/gen2_acknowledgement.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

// One reply body, one value with only white space around it.
base::Result<V1Gen2Acknowledgement, base::json::ReadError> decode_gen2_acknowledgement(
    std::string_view body);

}  // namespace quorvan::api_types
