#include "client_core/routing/route_view.hpp"

#include <limits>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "client_core/routing/destination_texts.hpp"
#include "client_core/redaction.hpp"

namespace quorvan::client_core {
namespace at = api_types;

namespace {

using namespace std::string_view_literals;

constexpr std::array kRelayRegions = {"perth"sv, "sgp"sv, "syd"sv, "mel"sv, "adl"sv,
                                      "bne"sv,   "lax"sv, "dfw"sv, "fra"sv};

const at::V1PathStatus* primary_path(const std::optional<at::V1MultipathStatus>& multipath) {
  if (!multipath) return nullptr;
  for (const auto& path : multipath->paths) {
    if (path.role == "primary") return &path;
  }
  return nullptr;
}

// A finite, non-negative round-trip time rounded half away from zero and held to 32 bits.
std::optional<std::uint32_t> primary_rtt(const std::optional<at::V1MultipathStatus>& multipath) {
  const at::V1PathStatus* path = primary_path(multipath);
  if (path == nullptr || !path->rtt_ms) return std::nullopt;
  double rtt = *path->rtt_ms;
  if (!std::isfinite(rtt) || rtt < 0) return std::nullopt;
  double rounded = std::round(rtt);
  if (rounded >= 4294967295.0) return 4294967295U;
  return static_cast<std::uint32_t>(rounded);
}

std::uint8_t standby_code(const std::optional<at::V1MultipathStatus>& multipath,
                          bool include_standby_state) {
  if (!include_standby_state) return 2;
  if (!multipath) return 3;
  const std::string& state = multipath->standby_state;
  if (state == "ready") return 0;
  if (state == "connecting" || state == "requesting") return 1;
  return 3;
}

std::uint8_t group_state_code(std::string_view state) {
  if (state == "ready") return 0;
  if (state == "requested" || state == "connecting") return 1;
  if (state == "lost") return 2;
  return 3;
}

std::optional<std::string> relay_label_of(const std::optional<std::string>& relay_id,
                                          const RegionNameFunction& region_name) {
  if (!relay_id || relay_id->empty()) return std::nullopt;
  return relay_location_label(*relay_id, region_name);
}

// The number after "Destination ", none when the label has no such number.
// The number after every leading "Destination " (a "+" may lead it); none for anything else.
std::optional<std::uint64_t> destination_number(std::string_view label) {
  constexpr std::string_view kPrefix = "Destination ";
  while (label.starts_with(kPrefix)) label.remove_prefix(kPrefix.size());
  if (label.starts_with('+')) label.remove_prefix(1);
  if (label.empty() || label.front() < '0' || label.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(label.data(), label.data() + label.size(), value);
  if (error != std::errc() || end != label.data() + label.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string relay_location_label(std::string_view relay_id, const RegionNameFunction& region_name) {
  std::string_view head = relay_id.substr(0, relay_id.find('-'));
  std::size_t digits_at = head.size();
  while (digits_at > 0 && head[digits_at - 1] >= '0' && head[digits_at - 1] <= '9') --digits_at;
  std::string_view region = head.substr(0, digits_at);
  std::string_view digits = head.substr(digits_at);
  if (std::find(kRelayRegions.begin(), kRelayRegions.end(), region) == kRelayRegions.end()) {
    return std::string(kRelayLocationUnavailable);
  }
  std::uint32_t site = 1;
  if (!digits.empty()) {
    std::uint32_t parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (error == std::errc() && end == digits.data() + digits.size()) site = parsed;
  }
  std::string name = region_name(region);
  if (site >= 2) name += " " + std::to_string(site);
  return name;
}

std::string exit_location_label(std::string_view exit_id, std::string_view region_code,
                                const RegionNameFunction& region_name) {
  if (exit_id.empty()) return region_name(region_code);
  std::string label = relay_location_label(exit_id, region_name);
  if (label == kRelayLocationUnavailable) return region_name(region_code);
  return label;
}

std::string primary_path_hop_chain(const std::optional<at::V1MultipathStatus>& multipath,
                                   const RegionNameFunction& region_name) {
  const at::V1PathStatus* path = primary_path(multipath);
  if (path == nullptr) return {};
  std::string chain;
  for (const auto& relay : path->physical_path) {
    if (!chain.empty()) chain += kHopSeparator;
    chain += relay_location_label(relay, region_name);
  }
  return chain;
}

void retain_located_relays(std::vector<std::string>& relay_ids) {
  std::erase_if(relay_ids, [](const std::string& id) {
    return relay_location_label(id, region_name_callback) == kRelayLocationUnavailable;
  });
}

ExitGroupView build_exit_group_view(const at::V1ExitGroupStatus& group,
                                    bool include_standby_state,
                                    const RegionNameFunction& region_name) {
  ExitGroupView view;
  view.exit_region_id = group.exit_region_id;
  view.exit_id = group.exit_id;
  view.location_label = exit_location_label(group.exit_id, group.exit_region_id, region_name);
  view.hop_chain = primary_path_hop_chain(group.multipath, region_name);
  if (group.exit_relay_id) {
    view.exit_relay_label = relay_label_of(group.exit_relay_id, region_name);
  } else if (const at::V1PathStatus* path = primary_path(group.multipath)) {
    view.exit_relay_label = relay_label_of(path->exit_relay_id, region_name);
  }
  if (group.error) view.error = redact_private_text(*group.error);
  if (auto rtt = primary_rtt(group.multipath)) {
    view.has_rtt = true;
    view.rtt_ms = *rtt;
  }
  view.destinations = group.destinations;
  view.tcp_flows = group.tcp_flows;
  view.udp_flows = group.udp_flows;
  view.failover_count = group.multipath ? group.multipath->failover_count : 0;
  view.start_group = group.start_group;
  view.group_state_code = group_state_code(group.state);
  view.standby_code = standby_code(group.multipath, include_standby_state);
  return view;
}

DestinationRow build_destination_row(const at::V1DestinationStatus& destination,
                                     std::size_t position,
                                     const std::vector<ExitGroupView>& groups) {
  DestinationRow row;
  std::uint64_t number = destination.ordinal != 0 ? destination.ordinal : position + 1;
  row.label = "Destination " + std::to_string(number);
  row.location_label =
      exit_location_label(destination.exit_id, destination.exit_region_id, region_name_callback);
  const std::string& key =
      destination.exit_id.empty() ? destination.exit_region_id : destination.exit_id;
  for (const auto& group : groups) {
    if (exit_key(group) == key) {
      row.hop_chain = group.hop_chain;
      break;
    }
  }
  row.estimate_text = estimate_basis_text(destination);
  if (destination.sampled_exit_leg_ms) {
    row.exit_leg_text = "Observed exit-leg timing " +
                        std::to_string(*destination.sampled_exit_leg_ms) +
                        " ms; includes connection or application delay";
  }
  row.reason_text = destination_reason_text(destination.reason);
  row.flows = destination.tcp_flows + destination.udp_flows;
  return row;
}

bool destination_number_less(const DestinationRow& a, const DestinationRow& b) {
  constexpr auto kLargest = std::numeric_limits<std::uint64_t>::max();
  return destination_number(a.label).value_or(kLargest) < destination_number(b.label).value_or(kLargest);
}

std::string_view exit_key(const ExitGroupView& group) {
  return group.exit_id.empty() ? std::string_view(group.exit_region_id) : std::string_view(group.exit_id);
}

bool exit_group_row_less(const ExitGroupView& a, const ExitGroupView& b) {
  if (a.location_label != b.location_label) return a.location_label < b.location_label;
  return exit_key(a) < exit_key(b);
}

std::vector<DestinationRow> build_destination_rows(
    const std::vector<at::V1DestinationStatus>& destinations,
    const std::vector<ExitGroupView>& groups) {
  std::vector<DestinationRow> rows;
  rows.reserve(destinations.size());
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    rows.push_back(build_destination_row(destinations[i], i, groups));
  }
  return rows;
}

std::optional<RouteView> build_route_view(const ServiceStatusSnapshot& snapshot,
                                          std::optional<std::string_view> single_route_region,
                                          bool include_standby_state,
                                          const RegionNameFunction& region_name) {
  RouteView view;
  if (snapshot.route_set) {
    const at::V1RouteSetStatus& set = *snapshot.route_set;
    for (const auto& group : set.groups) {
      view.groups.push_back(build_exit_group_view(group, include_standby_state, region_name));
      if (group.state == "ready") view.any_group_ready = true;
    }
    std::stable_sort(view.groups.begin(), view.groups.end(), exit_group_row_less);
    view.destinations = build_destination_rows(set.destinations, view.groups);
    std::stable_sort(view.destinations.begin(), view.destinations.end(), destination_number_less);
    view.active_destinations = set.active_destinations;
    view.held_flows = set.held_flows;
    view.refused_flows = set.refused_flows;
    view.one_exit_for_game = set.affinity == "game_wide";
    view.automatic = set.automatic;
    return view;
  }
  if (!single_route_region) return std::nullopt;
  const std::string region(*single_route_region);
  ExitGroupView group;
  group.exit_region_id = region;
  group.exit_id = region;
  group.location_label = region_name(region);
  group.hop_chain = primary_path_hop_chain(snapshot.multipath, region_name);
  if (auto rtt = primary_rtt(snapshot.multipath)) {
    group.has_rtt = true;
    group.rtt_ms = *rtt;
  }
  if (const at::V1PathStatus* path = primary_path(snapshot.multipath)) {
    group.exit_relay_label = relay_label_of(path->exit_relay_id, region_name);
  }
  group.tcp_flows = snapshot.diagnostics.tcp_flows_opened;
  group.failover_count = snapshot.multipath ? snapshot.multipath->failover_count : 0;
  group.start_group = true;
  group.group_state_code = snapshot.multipath ? 0 : 1;
  group.standby_code = standby_code(snapshot.multipath, include_standby_state);
  view.groups.push_back(std::move(group));
  view.one_exit_for_game = true;
  view.single_route = true;
  return view;
}

RouteView prune_route_view(RouteView view) {
  if (view.single_route) return view;
  std::erase_if(view.groups,
                [](const ExitGroupView& group) { return group.tcp_flows + group.udp_flows == 0; });
  std::erase_if(view.destinations, [](const DestinationRow& row) { return row.flows == 0; });
  return view;
}

std::string route_view_title(const RouteView& view) {
  std::uint64_t busy_rows = static_cast<std::uint64_t>(std::count_if(
      view.destinations.begin(), view.destinations.end(),
      [](const DestinationRow& row) { return row.flows != 0; }));
  std::uint64_t n = std::max(view.active_destinations, busy_rows);
  if (n > 0) return std::to_string(n) + (n == 1 ? " active route" : " active routes");
  return view.any_group_ready ? "Waiting for game" : "Connecting...";
}

}  // namespace quorvan::client_core
