#pragma once

// The client's copy of the route service's latest status, the part of it the views read. It is
// rebuilt from every status reply and absent until the first one arrives.

#include <cstdint>
#include <optional>
#include <string>

#include "api_types/status/multipath_status.hpp"
#include "api_types/status/route_set_status.hpp"
#include "api_types/status/service_diagnostics.hpp"
#include "api_types/status/service_status.hpp"

namespace quorvan::client_core {

struct ServiceStatusSnapshot {
  api_types::V1ServiceDiagnostics diagnostics;  // timings, counters and drop reasons
  std::optional<std::string> stage;
  std::optional<std::string> process_executable;  // kept only beside a process id
  std::optional<std::uint32_t> process_id;
  std::optional<api_types::V1RouteSetStatus> route_set;
  std::optional<api_types::V1MultipathStatus> multipath;
};

ServiceStatusSnapshot make_service_status_snapshot(const api_types::V1ServiceStatus& status);

}  // namespace quorvan::client_core
