/*
 * Holds the routing inputs and preferences together with live measurements, and answers which
 * exits may be used and how far away they are. Building or updating the index refills the derived
 * tables, in an order that matters: regions first, then configured latencies, then slots, because
 * the slots ask exit_usable, which reads both others. Measurements, unavailability marks and
 * evidence are separate from the inputs and survive an update. Queries combine these tables on
 * each call, so a change takes effect with the next question.
 */
#include "v1_data_plane/routing/routing_index.hpp"

#include <algorithm>
#include <cmath>

namespace quorvan::v1_data_plane::routing {

namespace {

// The most, in milliseconds, that measurements of other exits may add to a configured latency.
constexpr float kOffsetCap = 8;
constexpr std::uint64_t kDirectProbeRefresh = 604'800;  // 7 days

void build_links_and_configured(RoutingIndex& index) {
  index.link_map.clear();
  for (const LinkEntry& link : index.inputs.links) {
    // Links with a negative, infinite or NaN latency are left out, as if they did not exist.
    if (!non_negative(link.latency_ms)) continue;
    for (auto key : {std::pair{link.from, link.to}, std::pair{link.to, link.from}}) {
      auto [it, inserted] = index.link_map.emplace(std::move(key), link.latency_ms);
      // Each link is entered in both directions and the lowest latency wins. A link of 30 one way
      // and a second of 20 the other way leave 20 for both.
      if (!inserted && link.latency_ms < it->second) it->second = link.latency_ms;
    }
  }
  index.configured_client_to_exit.clear();
  for (const ExitEntry& exit : index.inputs.exits) {
    index.configured_client_to_exit.emplace(exit.exit_id, exit.client_to_exit_ms);  // first wins
  }
  index.sorted_exit_ids.clear();
  for (const ExitEntry& exit : index.inputs.exits) index.sorted_exit_ids.push_back(exit.exit_id);
  // Sorting must come first, since std::unique only removes neighbours that are equal.
  std::sort(index.sorted_exit_ids.begin(), index.sorted_exit_ids.end());
  index.sorted_exit_ids.erase(
      std::unique(index.sorted_exit_ids.begin(), index.sorted_exit_ids.end()),
      index.sorted_exit_ids.end());
}

// Slot i belongs to sorted_exit_ids[i]. The lookup is used without a check because both tables are
// filled from the same exits, so this must run after build_links_and_configured.
void build_slots(RoutingIndex& index) {
  index.exit_slots.clear();
  index.exit_slots.reserve(index.sorted_exit_ids.size());
  for (const std::string& id : index.sorted_exit_ids) {
    index.exit_slots.push_back(
        {exit_usable(index, id), index.configured_client_to_exit.find(id)->second});
  }
}

void enter_regions(RoutingIndex& index) {
  for (const ExitEntry& exit : index.inputs.exits) {
    // An exit without a region leaves any earlier entry in place. For a repeated id the last
    // region given wins, unlike the configured latency.
    if (!exit.region.empty()) index.region_map.insert_or_assign(exit.exit_id, exit.region);
  }
}

// Estimates how much slower this client is than configured, from the exits that have both numbers.
// Measured 35 against 30 and 52 against 40 give excesses of 5 and 12, so the offset is 5. Taking
// the smallest means that one slow exit can't raise the rest, and an exit faster than configured
// brings the offset to 0.
void recompute_offset(RoutingIndex& index) {
  std::optional<float> smallest;
  for (const auto& [exit, measured] : index.measured_client_to_exit) {
    auto configured = index.configured_client_to_exit.find(exit);
    if (configured == index.configured_client_to_exit.end() || !non_negative(configured->second)) {
      continue;
    }
    const float excess = std::max(measured - configured->second, 0.0F);
    if (!smallest || excess < *smallest) smallest = excess;
  }
  index.client_to_exit_offset = smallest ? std::min(*smallest, kOffsetCap) : 0.0F;
}

bool region_excluded(const RoutingIndex& index, std::string_view region) {
  const auto& excluded = index.preferences.excluded_exit_region_ids;
  return std::find(excluded.begin(), excluded.end(), region) != excluded.end();
}

// The smaller latency first, absent as +inf, ties by smaller exit id.
bool faster(std::optional<float> a, std::string_view a_id, std::optional<float> b,
            std::string_view b_id) {
  // Two absent latencies compare as equal infinities, so the id decides between them.
  const float av = a.value_or(INFINITY);
  const float bv = b.value_or(INFINITY);
  if (av < bv) return true;
  if (av == bv) return a_id < b_id;
  return false;
}

}  // namespace

bool non_negative(float value) {
  return std::isfinite(value) && value >= 0;
}

RoutingIndex build_routing_index(RoutingInputs inputs, RoutingPreferences preferences,
                                 EvidenceStore evidence, std::shared_ptr<const RouteClock> clock) {
  RoutingIndex index;
  index.inputs = std::move(inputs);
  index.preferences = std::move(preferences);
  index.evidence = std::move(evidence);
  // Without a clock from the caller the index uses the system one.
  index.clock = clock ? std::move(clock) : system_route_clock();
  enter_regions(index);
  build_links_and_configured(index);
  build_slots(index);
  return index;
}

void update_routing_inputs(RoutingIndex& index, RoutingInputs inputs,
                           RoutingPreferences preferences) {
  index.inputs = std::move(inputs);
  index.preferences = std::move(preferences);
  enter_regions(index);  // regions of exits that left stay known
  build_links_and_configured(index);
  build_slots(index);
  // The configured latencies may have changed under measurements that are still held, so the old
  // offset can't be reused.
  recompute_offset(index);
}

void set_location_index(RoutingIndex& index,
                        std::shared_ptr<const DestinationLocationIndex> location_index,
                        std::string status_text) {
  index.location_index = std::move(location_index);
  index.location_status = std::move(status_text);
}

// An absent or invalid latency removes the earlier measurement, and the exit falls back to its
// configured value.
void set_measured_client_to_exit(RoutingIndex& index, std::string_view exit_id, bool present,
                                 double latency_ms) {
  const auto narrowed = static_cast<float>(latency_ms);
  // The narrowed value is checked as well, because a finite double such as 1e300 lies outside the
  // range of float.
  if (present && std::isfinite(latency_ms) && latency_ms >= 0 && non_negative(narrowed)) {
    auto found = index.measured_client_to_exit.find(exit_id);
    if (found != index.measured_client_to_exit.end()) {
      found->second = narrowed;
    } else {
      index.measured_client_to_exit.emplace(std::string(exit_id), narrowed);
    }
  } else if (auto found = index.measured_client_to_exit.find(exit_id);
             found != index.measured_client_to_exit.end()) {
    index.measured_client_to_exit.erase(found);
  }
  // One measurement can shift the estimate of each unmeasured exit, so the offset is worked out
  // again on removal too.
  recompute_offset(index);
}

// A measurement is returned as it is, while a configured value gets the offset. With an offset of
// 5, a configured 40 becomes 45, but a measured 38 stays 38.
std::optional<float> client_to_exit_ms(const RoutingIndex& index, std::string_view exit_id) {
  if (auto measured = index.measured_client_to_exit.find(exit_id);
      measured != index.measured_client_to_exit.end()) {
    return measured->second;
  }
  auto configured = index.configured_client_to_exit.find(exit_id);
  if (configured == index.configured_client_to_exit.end() || !non_negative(configured->second)) {
    return std::nullopt;
  }
  return configured->second + index.client_to_exit_offset;
}

void mark_exit_unavailable_until(RoutingIndex& index, std::string_view exit_id,
                                 RouteInstant until) {
  auto found = index.unavailable_until.find(exit_id);
  if (found != index.unavailable_until.end()) {
    // The new instant replaces the old one even when it is earlier.
    found->second = until;
  } else {
    index.unavailable_until.emplace(std::string(exit_id), until);
  }
}

void clear_exit_unavailable(RoutingIndex& index, std::string_view exit_id) {
  if (auto found = index.unavailable_until.find(exit_id); found != index.unavailable_until.end()) {
    index.unavailable_until.erase(found);
  }
}

// An exit without a known region counts as its own region. The view points either into region_map
// or at the caller's own text, so it must not outlive them.
std::string_view exit_site_of(const RoutingIndex& index, std::string_view exit_id) {
  auto found = index.region_map.find(exit_id);
  return found == index.region_map.end() ? exit_id : std::string_view(found->second);
}

bool exit_usable(const RoutingIndex& index, std::string_view exit_id) {
  if (exit_id.empty()) return false;
  if (region_excluded(index, exit_site_of(index, exit_id))) return false;
  // The default exit counts as usable even when it isn't among the listed exits, but an excluded
  // region rules it out as well.
  return index.configured_client_to_exit.contains(exit_id) || exit_id == index.inputs.default_exit;
}

bool exit_available(const RoutingIndex& index, std::string_view exit_id, RouteInstant now) {
  if (!exit_usable(index, exit_id)) return false;
  auto mark = index.unavailable_until.find(exit_id);
  // A mark ends by itself once now reaches its instant. It stays in the map until it is replaced
  // or cleared.
  return mark == index.unavailable_until.end() || now >= mark->second;
}

// Looks at preferences alone, so an id that no input lists can still be allowed. Use exit_usable
// to learn whether the exit is known.
bool exit_allowed(const RoutingIndex& index, std::string_view exit_id) {
  const std::string_view site = exit_site_of(index, exit_id);
  const auto& pinned = index.preferences.pinned_exit_region_id;
  if (pinned && *pinned != site) return false;
  return !region_excluded(index, site);
}

// Picks the fastest usable exit of the region. One without a latency sorts last but still wins
// when it is the only one. Unavailability marks are not considered, and the returned view points
// into the inputs, so it ends with the next update.
std::optional<std::string_view> resolve_exit_region(const RoutingIndex& index,
                                                    std::string_view region) {
  const ExitEntry* candidate = nullptr;
  std::optional<float> candidate_ms;
  for (const ExitEntry& exit : index.inputs.exits) {
    if (exit.region != region || !exit_usable(index, exit.exit_id)) continue;
    const std::optional<float> ms = client_to_exit_ms(index, exit.exit_id);
    if (!candidate || faster(ms, exit.exit_id, candidate_ms, candidate->exit_id)) {
      candidate = &exit;
      candidate_ms = ms;
    }
  }
  if (!candidate) return std::nullopt;
  return std::string_view(candidate->exit_id);
}

std::optional<std::string_view> fixed_exit_of(const RoutingIndex& index) {
  const auto& preferred = index.preferences.preferred_exit_region_id;
  const std::string& fallback = index.inputs.default_exit;
  // As soon as one region is known, the preferred and default values are read as region ids and
  // resolved to an exit. Otherwise they are taken as exit ids directly.
  if (!index.region_map.empty()) {
    if (preferred) {
      if (auto found = resolve_exit_region(index, *preferred)) return found;
    }
    if (!fallback.empty()) return resolve_exit_region(index, fallback);
    return std::nullopt;
  }
  if (preferred && exit_usable(index, *preferred)) return std::string_view(*preferred);
  if (!fallback.empty()) return std::string_view(fallback);
  return std::nullopt;
}

bool exit_open_to_estimate(const RoutingIndex& index, std::string_view exit_id, RouteInstant now) {
  if (fixed_exit_of(index)) return false;
  if (index.preferences.pinned_exit_region_id) return false;
  if (!exit_allowed(index, exit_id) || !exit_available(index, exit_id, now)) return false;
  // A measurement alone doesn't open an exit to estimates; it needs a valid configured latency
  // too.
  auto configured = index.configured_client_to_exit.find(exit_id);
  return configured != index.configured_client_to_exit.end() && non_negative(configured->second);
}

bool wants_direct_probe(const RoutingIndex& index, const api_types::IpAddress& destination,
                        std::uint64_t now_unix_seconds) {
  // With a pinned region or fewer than two exits there is no choice that a direct measurement
  // could inform.
  if (index.preferences.pinned_exit_region_id || index.inputs.exits.size() < 2) return false;
  const PrefixEvidence* evidence = find_prefix_evidence(index.evidence, destination);
  if (!evidence) return true;
  // Any sample through an exit makes the direct probe unnecessary, whatever its age.
  if (!evidence->via.empty()) return false;
  if (!evidence->direct) return true;
  // A sample time ahead of now is pulled back to now, which keeps the subtraction from wrapping
  // and treats the sample as fresh.
  const std::uint64_t at = std::min(evidence->direct->at, now_unix_seconds);
  return now_unix_seconds - at >= kDirectProbeRefresh;
}

}  // namespace quorvan::v1_data_plane::routing
