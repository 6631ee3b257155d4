#pragma once

// The current route in the player's terms, built once a frame from the route service's status:
// relay ids become city labels with site numbers, each path a chain of cities, one entry per
// exit and one row per game server. Building it has no side effects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/status/multipath_status.hpp"
#include "api_types/status/route_set_status.hpp"
#include "client_core/routing/region_names.hpp"
#include "client_core/service/service_status_snapshot.hpp"

namespace quorvan::client_core {

inline constexpr std::string_view kRelayLocationUnavailable = "Relay location unavailable";
inline constexpr std::string_view kHopSeparator = " \u203A ";

struct ExitGroupView {
  std::string exit_region_id;
  std::string exit_id;
  std::string location_label;
  std::string hop_chain;  // empty when unknown
  std::optional<std::string> exit_relay_label;
  std::optional<std::string> error;  // after the privacy filter
  bool has_rtt = false;
  std::uint32_t rtt_ms = 0;  // meaningful only with has_rtt
  std::uint64_t destinations = 0;
  std::uint64_t tcp_flows = 0;
  std::uint64_t udp_flows = 0;
  std::uint64_t failover_count = 0;
  bool start_group = false;
  std::uint8_t group_state_code = 3;  // 0 ready, 1 requested or connecting, 2 lost, 3 other
  std::uint8_t standby_code = 3;  // 0 ready, 1 connecting or requesting, 2 not asked, 3 unknown
  friend bool operator==(const ExitGroupView&, const ExitGroupView&) = default;
};

struct DestinationRow {
  std::string label;  // "Destination " and a number
  std::string location_label;
  std::string hop_chain;
  std::string estimate_text;
  std::optional<std::string> exit_leg_text;
  std::string_view reason_text;
  std::uint64_t flows = 0;  // TCP plus UDP
  friend bool operator==(const DestinationRow&, const DestinationRow&) = default;
};

struct RouteView {
  std::vector<ExitGroupView> groups;
  std::vector<DestinationRow> destinations;
  std::uint64_t active_destinations = 0;
  std::uint64_t held_flows = 0;
  std::uint64_t refused_flows = 0;
  bool one_exit_for_game = false;
  bool automatic = false;
  std::uint8_t mode = 0;  // the game's route mode; the route panel sets it before drawing
  bool single_route = false;  // the single legacy route, whose idle group is never pruned
  bool any_group_ready = false;
  friend bool operator==(const RouteView&, const RouteView&) = default;
};

// The city of a relay id ("syd01-v1-owner-01" Sydney, "syd2-v1" Sydney 2), or "Relay location
// unavailable" for a region outside the nine.
std::string relay_location_label(std::string_view relay_id, const RegionNameFunction& region_name);
// An exit's label: its relay's city, else the region's name.
std::string exit_location_label(std::string_view exit_id, std::string_view region_code,
                                const RegionNameFunction& region_name);
// The cities of the primary path joined by " › "; empty without one.
std::string primary_path_hop_chain(const std::optional<api_types::V1MultipathStatus>& multipath,
                                   const RegionNameFunction& region_name);
// Drops the ids without a known location, keeping the order of the rest.
void retain_located_relays(std::vector<std::string>& relay_ids);

ExitGroupView build_exit_group_view(const api_types::V1ExitGroupStatus& group,
                                    bool include_standby_state,
                                    const RegionNameFunction& region_name);
// `groups` are the view's sorted exit groups, whose hop chain the row borrows.
DestinationRow build_destination_row(const api_types::V1DestinationStatus& destination,
                                     std::size_t position, const std::vector<ExitGroupView>& groups);
// One row per destination, in status order, numbered by ordinal or else by place (from 1); the
// groups must be sorted already, and the first whose exit key matches lends its hop chain.
std::vector<DestinationRow> build_destination_rows(
    const std::vector<api_types::V1DestinationStatus>& destinations,
    const std::vector<ExitGroupView>& groups);
// Orders rows by the number after every leading "Destination " ("+" allowed); a label without
// one sorts after every numbered row.
bool destination_number_less(const DestinationRow& a, const DestinationRow& b);
// A group's exit key: its exit id, or its exit region when the id is empty.
std::string_view exit_key(const ExitGroupView& group);
// By location label, then by exit key, byte by byte.
bool exit_group_row_less(const ExitGroupView& a, const ExitGroupView& b);

// The route set's view; else, given the single route's region, that one route; else none.
std::optional<RouteView> build_route_view(const ServiceStatusSnapshot& snapshot,
                                          std::optional<std::string_view> single_route_region,
                                          bool include_standby_state,
                                          const RegionNameFunction& region_name);

// Without the idle exit groups and destinations, unless it is the single legacy route.
RouteView prune_route_view(RouteView view);
// "3 active routes", else "Waiting for game" or "Connecting...".
std::string route_view_title(const RouteView& view);

}  // namespace quorvan::client_core
