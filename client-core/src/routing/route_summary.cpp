#include "client_core/routing/route_summary.hpp"

#include <string_view>

namespace quorvan::client_core {

namespace {

constexpr std::int64_t kRecentFailoverSeconds = 5;

std::string game_name(const api_types::V1ServiceStatus& status) {
  if (status.game_display_name) return *status.game_display_name;
  if (!status.selected_executable) return "the game";
  std::string_view name = *status.selected_executable;
  if (const auto slash = name.find_last_of("\\/"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // Only the two spellings the earlier client stripped; any other case keeps its suffix.
  if (name.ends_with(".exe") || name.ends_with(".EXE")) name.remove_suffix(4);
  return name.empty() ? std::string("the game") : std::string(name);
}

bool recent_failover(const api_types::V1MultipathStatus& multipath,
                     std::chrono::system_clock::time_point now) {
  if (!multipath.last_failover_unix) return false;
  const std::int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 cannot say how long ago the failover was: take it as recent.
  if (now_unix < 0) return true;
  const auto now_seconds = static_cast<std::uint64_t>(now_unix);
  const std::uint64_t failover = *multipath.last_failover_unix;
  const std::uint64_t age = now_seconds > failover ? now_seconds - failover : 0;
  return age < kRecentFailoverSeconds;
}

bool stage_is(const api_types::V1ServiceStatus& status, std::string_view stage) {
  return status.stage && *status.stage == stage;
}

}  // namespace

RouteSummary summarize_route_status(api_types::V1ServiceStatus status,
                                    std::chrono::system_clock::time_point now) {
  RouteSummary summary;
  summary.logical_route = std::move(status.logical_route);
  const bool recovering = status.multipath && status.multipath->recovery_state == "recovering";
  const bool failover_recent = status.multipath && recent_failover(*status.multipath, now);
  // A state word of another length is no word the route runtime uses.
  const std::string_view state = status.state.size() >= 4 && status.state.size() <= 20
                                     ? std::string_view(status.state)
                                     : std::string_view();
  if (state == "idle") {
    summary.phase = RoutePhase::idle();
  } else if (state == "error") {
    summary.phase = RoutePhase::failed(status.error ? *status.error : "V1 route failed");
  } else if (state == "active") {
    summary.phase = RoutePhase::connected();
    if (recovering) {
      summary.phase = RoutePhase::connecting();
      summary.headline = "Reconnecting...";
    } else if (failover_recent) {
      summary.headline = "Route reported for " + game_name(status) + "; coverage unknown";
    } else if (stage_is(status, "driver_armed")) {
      summary.headline = "Waiting for " + game_name(status);
    } else if (stage_is(status, "traffic_routed")) {
      summary.headline = "Traffic observed for " + game_name(status) + "; other flows unknown";
    }
  } else if (state == "waiting_for_process") {
    summary.phase = RoutePhase::connecting();
    if (recovering) {
      summary.headline = "Reconnecting...";
    } else if (stage_is(status, "game_detected")) {
      summary.headline = "Connecting...";
    } else if (status.error) {
      summary.headline = "Waiting for " + game_name(status) + ": " + *status.error;
    } else if (stage_is(status, "preparing_routes")) {
      summary.headline = "Preparing connection...";
    } else {
      summary.headline = "Waiting for " + game_name(status);
    }
  } else if (state == "connecting_transport") {
    summary.phase = RoutePhase::connecting();
    summary.headline = "Connecting...";
  } else {
    summary.phase = RoutePhase::connecting();
  }
  return summary;
}

}  // namespace quorvan::client_core
