#include "client_gui/route_choice.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>

#include "client_gui/client_app.hpp"
#include "client_gui/relay_regions.hpp"
#include "platform/files/file_io.hpp"

namespace quorvan::client_gui {
namespace {

constexpr std::array<ExitRegion, 9> kExitRegions{{
    {"syd", "Sydney"},
    {"mel", "Melbourne"},
    {"adl", "Adelaide"},
    {"bne", "Brisbane"},
    {"perth", "Perth"},
    {"sgp", "Singapore"},
    {"dfw", "Corwen"},
    {"fra", "Frankfurt"},
    {"lax", "Los Angeles"},
}};

std::vector<std::string_view> split_route(std::string_view route_id) {
  std::vector<std::string_view> regions;
  while (!route_id.empty()) {
    auto dash = route_id.find('-');
    regions.push_back(route_id.substr(0, dash));
    if (dash == std::string_view::npos) break;
    route_id.remove_prefix(dash + 1);
  }
  return regions;
}

std::optional<std::uint32_t> link_latency(const api_types::RelayNetwork& network,
                                          std::string_view from, std::string_view to) {
  for (const auto& link : network.links) {
    if (link.from == from && link.to == to) return link.latency_ms;
  }
  return std::nullopt;
}

base::Status write_choice_file(const std::optional<std::filesystem::path>& file,
                               std::string_view content) {
  if (!file) return base::fail("LOCALAPPDATA is missing");
  std::error_code error;
  std::filesystem::create_directories(file->parent_path(), error);
  if (error) return base::fail(error.message());
  if (auto written = platform::write_file_atomically(*file, content, 0644); !written) {
    return base::fail(written.error().text);
  }
  return {};
}

}  // namespace

std::span<const ExitRegion> exit_regions() { return kExitRegions; }

std::string relay_city_name(std::string_view relay_id) {
  if (auto name = region_city_name(relay_id); name != "Unknown") return std::string(name);
  while (!relay_id.empty() && relay_id.back() >= '0' && relay_id.back() <= '9') {
    relay_id.remove_suffix(1);
  }
  return std::string(region_city_name(relay_id));
}

std::optional<std::vector<RouteHop>> route_hops(const RouteNetworkMap& map,
                                                std::string_view route_id) {
  const std::string key(route_id);
  auto total = map.route_latency_ms.find(key);
  auto estimate = map.route_estimates.find(key);
  if (total == map.route_latency_ms.end() || estimate == map.route_estimates.end()) {
    return std::nullopt;
  }
  const auto& figures = estimate->second;
  if (figures.physical_path.empty() || figures.estimated_rtt_ms != total->second) {
    return std::nullopt;
  }
  std::vector<RouteHop> hops{{std::string(kYourPc), 0, false}};
  for (std::size_t i = 0; i < figures.physical_path.size(); ++i) {
    const auto& relay = figures.physical_path[i];
    // The first relay is reached from the PC; each later one over the map's relay link.
    auto latency = i == 0 ? figures.customer_to_ingress_latency_ms
                          : link_latency(map.network, figures.physical_path[i - 1], relay);
    hops.push_back({relay_city_name(relay), latency.value_or(0), latency.has_value()});
  }
  return hops;
}

RouteMeasurement route_measurement(const RouteNetworkMap& map, std::string_view route_id) {
  RouteMeasurement m;
  const auto& enabled = map.network.enabled_routes;
  m.listed = std::find(enabled.begin(), enabled.end(), route_id) != enabled.end();
  if (auto total = map.route_latency_ms.find(std::string(route_id));
      total != map.route_latency_ms.end()) {
    m.complete = true;
    m.latency_ms = total->second;
  }
  if (m.complete) {
    if (auto hops = route_hops(map, route_id)) {
      m.hops = std::move(*hops);
      return m;
    }
  }
  m.hops.push_back({std::string(kYourPc), 0, false});
  for (auto region : split_route(route_id)) {
    m.hops.push_back({std::string(region_city_name(region)), 0, false});
  }
  return m;
}

std::optional<ChosenRoute> automatic_route(const RouteNetworkMap& map, std::string_view region) {
  std::optional<ChosenRoute> best;
  for (auto candidate : route_ids_for_exit_region(region)) {
    auto m = route_measurement(map, candidate);
    if (!m.complete) continue;
    if (!best || m.latency_ms < best->measurement.latency_ms) {
      best = ChosenRoute{std::string(candidate), std::move(m)};
    }
  }
  return best;
}

std::vector<RouteHop> live_route_hops(const StatusSummary& status, std::string_view selected_region,
                                      const std::optional<std::string>& selected_route,
                                      const RouteNetworkMap& map) {
  if (status.backup_path && status.route_id) {
    // The backup path of a Perth route runs through Sydney; its latencies are not known.
    static const std::map<std::string_view, std::vector<std::string_view>> kBackupHops{
        {"mel-perth-sgp", {"Melbourne", "Sydney", "Singapore"}},
        {"adl-perth-sgp", {"Adelaide", "Sydney", "Singapore"}},
        {"bne-perth-sgp", {"Brisbane", "Sydney", "Singapore"}},
        {"perth-sgp", {"Sydney", "Singapore"}},
    };
    if (auto fixed = kBackupHops.find(*status.route_id); fixed != kBackupHops.end()) {
      std::vector<RouteHop> hops;
      for (auto name : fixed->second) hops.push_back({std::string(name), 0, false});
      return hops;
    }
  }
  if (status.route_id) {
    for (const auto& region : kExitRegions) {
      auto routes = route_ids_for_exit_region(region.code);
      if (std::find(routes.begin(), routes.end(), *status.route_id) != routes.end()) {
        return route_measurement(map, *status.route_id).hops;
      }
    }
  }
  if (selected_route) return route_measurement(map, *selected_route).hops;
  if (auto automatic = automatic_route(map, selected_region)) return automatic->measurement.hops;
  return {};
}

std::string hop_names(const std::vector<RouteHop>& hops) {
  std::string text;
  for (const auto& hop : hops) {
    if (!text.empty()) text += " > ";
    text += hop.name;
  }
  return text;
}

std::string format_traffic_rate(double bits_per_second) {
  char text[64];
  if (bits_per_second >= 1'000'000) {
    std::snprintf(text, sizeof text, "%.2f Mbps", bits_per_second / 1'000'000);
  } else {
    std::snprintf(text, sizeof text, "%.1f Kbps", bits_per_second / 1'000);
  }
  return text;
}

base::Status save_selected_game(std::string_view game_id) {
  return write_choice_file(selected_game_file(), game_id);
}

base::Status save_route_choice(std::string_view region, const std::optional<std::string>& route) {
  std::string content = std::string(region) + "," + route.value_or("auto");
  return write_choice_file(legacy_route_file(), content);
}

}  // namespace quorvan::client_gui
