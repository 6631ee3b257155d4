#pragma once

// The ping, jitter and loss of a relay route, read from the published status of its session's
// primary path.

#include <optional>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/status/multipath_status.hpp"

namespace quorvan::api_types {

// The figures of a primary entry with a usable round-trip time and loss, whatever its health.
std::optional<V1Gen2RelayMetrics> primary_path_figures(const V1PathStatus& path);

// Nothing unless the entry is a healthy primary with a usable round-trip time and loss.
std::optional<V1Gen2RelayMetrics> relay_metrics_from_path(const V1PathStatus& path);

}  // namespace quorvan::api_types
