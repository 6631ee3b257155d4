#include "v1_data_plane/route_sets/route_set_affinity.hpp"

namespace quorvan::v1_data_plane {

std::optional<AffinityMatch> lookup_destination_address(const RouteAffinity& affinity,
                                                        const api_types::IpAddress& address) {
  auto normal = normalize_destination(address);
  if (auto exact = affinity.exact_keys.find(normal); exact != affinity.exact_keys.end()) {
    return AffinityMatch{exact->second, AffinityKind::exact};
  }
  if (affinity.game_wide_key) return AffinityMatch{*affinity.game_wide_key, AffinityKind::game_wide};
  if (affinity.mode == AffinityMode::related_prefix) {
    if (auto prefix = affinity.prefix_keys.find(destination_prefix(normal));
        prefix != affinity.prefix_keys.end()) {
      return AffinityMatch{prefix->second, AffinityKind::prefix};
    }
  }
  return std::nullopt;
}

bool remember_destination_affinity(RouteAffinity& affinity, const api_types::IpAddress& address,
                                   const std::string& region_key, bool override_prefix) {
  auto normal = normalize_destination(address);
  auto existing = lookup_destination_address(affinity, normal);
  if (existing && existing->region_key != region_key &&
      !(override_prefix && existing->kind == AffinityKind::prefix)) {
    return false;
  }
  if (existing && existing->kind == AffinityKind::prefix && existing->region_key != region_key) {
    affinity.exact_keys[normal] = region_key;
  } else {
    affinity.exact_keys.try_emplace(normal, region_key);
  }
  affinity.prefix_keys.try_emplace(destination_prefix(normal), region_key);
  if (affinity.mode == AffinityMode::game_wide && !affinity.game_wide_key) {
    affinity.game_wide_key = region_key;
  }
  return true;
}

namespace {
void rebuild_from_exact(RouteAffinity& affinity) {
  affinity.prefix_keys.clear();
  for (const auto& [address, key] : affinity.exact_keys) {
    affinity.prefix_keys.try_emplace(destination_prefix(address), key);
  }
  if (affinity.exact_keys.empty()) affinity.game_wide_key.reset();
}
}  // namespace

std::uint64_t prune_affinity(RouteAffinity& affinity,
                             const std::function<bool(const api_types::IpAddress&)>& keep) {
  std::uint64_t removed = 0;
  for (auto it = affinity.exact_keys.begin(); it != affinity.exact_keys.end();) {
    if (keep(it->first)) {
      ++it;
    } else {
      it = affinity.exact_keys.erase(it);
      ++removed;
    }
  }
  rebuild_from_exact(affinity);
  return removed;
}

std::uint64_t forget_idle_destinations(
    RouteAffinity& affinity,
    const std::unordered_set<api_types::IpAddress, IpAddressHash>& addresses) {
  return prune_affinity(affinity, [&](const api_types::IpAddress& address) {
    return !addresses.contains(address);
  });
}

}  // namespace quorvan::v1_data_plane
