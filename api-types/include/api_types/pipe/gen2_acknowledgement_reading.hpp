#pragma once

// The client's reading of the route service's reply on the request pipe. The acknowledgement,
// its application statuses, the ready state and the diagnostic pages refuse keys they do not
// name; the setup failures, their stop origins and the notice skip them.

#include <string_view>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

// One reply body, one value with only white space around it.
base::Result<V1Gen2Acknowledgement, base::json::ReadError> decode_gen2_acknowledgement(
    std::string_view body);

// The notice and its records alone, one value each, by the same rules as inside a reply: every
// notice member defaults, unknown keys are skipped, a repeated map key keeps its later value.
base::Result<V1Gen2Notice, base::json::ReadError> read_gen2_notice_json(std::string_view text);
base::Result<V1Gen2RelayQuality, base::json::ReadError> read_gen2_relay_quality_json(
    std::string_view text);
base::Result<V1Gen2RelayMetrics, base::json::ReadError> read_gen2_relay_metrics_json(
    std::string_view text);
base::Result<V1Gen2MapDestination, base::json::ReadError> read_gen2_map_destination_json(
    std::string_view text);

}  // namespace quorvan::api_types
