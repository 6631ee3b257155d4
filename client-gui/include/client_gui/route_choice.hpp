#pragma once

// The route panel's choices worked out from the relay network map: what one route measures, the
// automatic route of an exit region, the hops with their latencies, and the route the live panel
// shows. Pure functions; the choices are saved to the per-user files by the two savers below.

#include <cstdint>
#include <map>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/relay_network.hpp"
#include "api_types/backend/route_estimate.hpp"
#include "base/result.hpp"
#include "client_gui/status_summary.hpp"

namespace quorvan::client_gui {

// The latest relay network map of the views: the backend's network, the measured end-to-end
// latency of each complete route, and the per-hop figures of the routes estimated so far.
struct RouteNetworkMap {
  api_types::RelayNetwork network;
  std::map<std::string, std::uint32_t> route_latency_ms;
  std::map<std::string, api_types::RouteEstimateResponse> route_estimates;
};

struct RouteHop {
  std::string name;
  std::uint32_t latency_ms = 0;
  bool latency_known = false;
  friend bool operator==(const RouteHop&, const RouteHop&) = default;
};

struct RouteMeasurement {
  bool listed = false;    // the map enables the route
  bool complete = false;  // measured end to end
  std::uint32_t latency_ms = 0;
  std::vector<RouteHop> hops;  // "Your PC" first
};

inline constexpr std::string_view kYourPc = "Your PC";

// (the exit regions of the panel: code and display name, in panel order)
struct ExitRegion {
  std::string_view code;
  std::string_view name;
};
std::span<const ExitRegion> exit_regions();

// A relay's city: its region's name, or that of the id without its trailing digits.
std::string relay_city_name(std::string_view relay_id);
// The hops of a complete route whose per-hop figures agree with its latency; none otherwise.
std::optional<std::vector<RouteHop>> route_hops(const RouteNetworkMap& map, std::string_view route_id);
RouteMeasurement route_measurement(const RouteNetworkMap& map, std::string_view route_id);

struct ChosenRoute {
  std::string route_id;
  RouteMeasurement measurement;
};
// The fastest complete candidate of the region; a tie keeps the earlier one.
std::optional<ChosenRoute> automatic_route(const RouteNetworkMap& map, std::string_view region);

// The hops the live panel shows: the service's reported route, else the player's route, else the
// region's automatic route; fixed hops for the four Perth routes while the backup path is used.
std::vector<RouteHop> live_route_hops(const StatusSummary& status, std::string_view selected_region,
                                      const std::optional<std::string>& selected_route,
                                      const RouteNetworkMap& map);

// The hop names joined by " > ".
std::string hop_names(const std::vector<RouteHop>& hops);
// "1.25 Mbps" from 1,000,000 bits per second up, else "512.0 Kbps".
std::string format_traffic_rate(double bits_per_second);

// The two savers of the route panel; "LOCALAPPDATA is missing" without that folder.
base::Status save_selected_game(std::string_view game_id);
base::Status save_route_choice(std::string_view region, const std::optional<std::string>& route);

}  // namespace quorvan::client_gui
