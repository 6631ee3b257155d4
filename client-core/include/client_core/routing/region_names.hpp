#pragma once

// The one table from a relay region's code to the city the player sees, and the callable form
// the relay labels take it in, so every label names regions the same way.

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace quorvan::client_core {

// The nine exit regions in the order the route preferences offer them.
inline constexpr std::array<std::string_view, 9> kBuiltInExitRegions = {
    "sgp", "syd", "mel", "adl", "bne", "perth", "lax", "dfw", "fra"};

// The city of a known code (exact, case-sensitive); any other code, the empty one too, is
// returned as it is.
std::string region_display_name(std::string_view code);

// A region code in, its display name out.
using RegionNameFunction = std::function<std::string(std::string_view)>;

// `region_display_name` as the callable every relay label is given.
struct RegionNameCallback {
  std::string operator()(std::string_view code) const { return region_display_name(code); }
};
inline constexpr RegionNameCallback region_name_callback{};

}  // namespace quorvan::client_core
