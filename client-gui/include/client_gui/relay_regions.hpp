#pragma once

// The client's fixed vocabulary of relay regions: their city names and the routes that end in
// each exit region, the first of them the region alone (the direct route).

#include <span>
#include <string_view>

namespace quorvan::client_gui {

inline constexpr std::string_view kDefaultRegion = "sgp";

// The nine regions, in table order.
std::span<const std::string_view> relay_region_codes();
// "Unknown" for a code not in the table; matched exactly, letter case included.
std::string_view region_city_name(std::string_view code);
// Empty for a code that is no exit region.
std::span<const std::string_view> route_ids_for_exit_region(std::string_view region);

}  // namespace quorvan::client_gui
