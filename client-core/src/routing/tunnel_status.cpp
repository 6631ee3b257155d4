#include "client_core/routing/tunnel_status.hpp"

#include "client_core/routing/route_summary.hpp"

namespace quorvan::client_core {

TunnelStatus tunnel_status_from_service_status(const api_types::V1ServiceStatus& status,
                                               std::chrono::system_clock::time_point now) {
  RouteSummary summary = summarize_route_status(status, now);
  TunnelStatus tunnel;
  switch (summary.phase.kind) {
    case RoutePhase::Kind::Idle: tunnel.state.phase = ConnectionPhase::Disconnected; break;
    case RoutePhase::Kind::Connecting: tunnel.state.phase = ConnectionPhase::Connecting; break;
    case RoutePhase::Kind::Connected: tunnel.state.phase = ConnectionPhase::Connected; break;
    case RoutePhase::Kind::Failed:
      tunnel.state.phase = ConnectionPhase::Error;
      tunnel.state.error_detail = std::move(summary.phase.failure);
      break;
  }
  tunnel.detail = std::move(summary.headline);
  tunnel.route_id = std::move(summary.logical_route);
  return tunnel;
}

}  // namespace quorvan::client_core
