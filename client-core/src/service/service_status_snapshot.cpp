#include "client_core/service/service_status_snapshot.hpp"

namespace quorvan::client_core {

ServiceStatusSnapshot make_service_status_snapshot(const api_types::V1ServiceStatus& status) {
  ServiceStatusSnapshot snapshot;
  if (status.diagnostics) snapshot.diagnostics = *status.diagnostics;
  snapshot.stage = status.stage;
  snapshot.process_id = status.process_id;
  // An executable without its process names nothing the player can find.
  if (status.process_id) snapshot.process_executable = status.process_executable;
  snapshot.route_set = status.route_set;
  snapshot.multipath = status.multipath;
  return snapshot;
}

}  // namespace quorvan::client_core
