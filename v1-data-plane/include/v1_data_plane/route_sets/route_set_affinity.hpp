#pragma once

// Which region a destination is bound to: its own exact entry, the entry of its related prefix,
// or one key for the whole game.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "v1_data_plane/route_sets/route_set_types.hpp"

namespace quorvan::v1_data_plane {

enum class AffinityMode : std::uint8_t { per_destination = 0, related_prefix = 1, game_wide = 2 };

struct RouteAffinity {
  AffinityMode mode = AffinityMode::per_destination;
  std::optional<std::string> game_wide_key;
  std::unordered_map<api_types::IpAddress, std::string, IpAddressHash> exact_keys;
  std::unordered_map<api_types::IpAddress, std::string, IpAddressHash> prefix_keys;
};

enum class AffinityKind : std::uint8_t { exact = 1, prefix = 2, game_wide = 3 };

struct AffinityMatch {
  std::string region_key;
  AffinityKind kind = AffinityKind::exact;
};

std::optional<AffinityMatch> lookup_destination_address(const RouteAffinity& affinity,
                                                        const api_types::IpAddress& address);

// False when the address is already bound to another region, unless `override_prefix` is set
// and that binding came from its prefix.
bool remember_destination_affinity(RouteAffinity& affinity, const api_types::IpAddress& address,
                                   const std::string& region_key, bool override_prefix);

// Removes the addresses' exact entries and rebuilds what depends on them; returns how many
// exact entries went.
std::uint64_t forget_idle_destinations(
    RouteAffinity& affinity,
    const std::unordered_set<api_types::IpAddress, IpAddressHash>& addresses);

// Keeps only the exact entries whose address is still wanted; returns how many went.
std::uint64_t prune_affinity(RouteAffinity& affinity,
                             const std::function<bool(const api_types::IpAddress&)>& keep);

}  // namespace quorvan::v1_data_plane
