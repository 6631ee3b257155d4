/*
 * Puts the routing functions behind the RouteRouting interface, translating between their types
 * and those of the callers. Nearly all calls work on the one index the object holds, so a block,
 * measurement or sample recorded here influences the choices made afterwards. The two functions at
 * the end replace the inputs of an existing object and create one that knows a single exit.
 */
#include "v1_data_plane/routing/routing_settings.hpp"

#include <cmath>
#include <limits>

#include "v1_data_plane/routing/exit_choice.hpp"

namespace quorvan::v1_data_plane {

namespace {

std::optional<std::uint32_t> whole_ms(float value) {
  // Converting NaN, a negative or a too large value to an unsigned integer would be undefined, so
  // such values become absent.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  // Rounds halves up, so 12.5 gives 13. The work is done in double because float can't hold the
  // largest 32-bit value exactly, which would blur the comparison below.
  const double rounded = std::round(static_cast<double>(value));
  if (rounded > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

RouteEstimate route_choice_estimate(const routing::RouteEstimate& estimate) {
  RouteEstimate out;
  // The bounds are filled in only when there is an estimate. The basis and confidence texts are
  // set either way.
  if (estimate.state != routing::kEstimateNone) {
    out.low_ms = whole_ms(estimate.selected_low());
    out.high_ms = whole_ms(estimate.selected_high());
  }
  out.basis = routing::estimate_basis_text(static_cast<std::uint8_t>(estimate.basis));
  out.confidence =
      routing::estimate_confidence_text(static_cast<std::uint8_t>(estimate.confidence));
  return out;
}

bool RoutingSettings::region_allowed(std::string_view region_key) const {
  // The key may be an exit id or a region id: exit_site_of turns a known exit into its region and
  // passes other keys through unchanged.
  return routing::exit_allowed(index_, region_key);
}

bool RoutingSettings::is_automatic() const {
  // Automatic means that neither a pin nor a fixed exit decides. A preferred region that resolves
  // to no exit, with no default set, therefore still counts as automatic.
  return !index_.preferences.pinned_exit_region_id && !routing::fixed_exit_of(index_);
}

std::optional<std::string> RoutingSettings::default_exit_region() const {
  // An empty string in the inputs stands for no default and becomes an absent value here.
  if (index_.inputs.default_exit.empty()) return std::nullopt;
  return index_.inputs.default_exit;
}

std::optional<std::string> RoutingSettings::region_alias(std::string_view region_key) const {
  auto found = index_.region_map.find(region_key);
  if (found == index_.region_map.end()) return std::nullopt;
  return found->second;
}

bool RoutingSettings::routes_by_exit_relay() const {
  // One exit with a region is enough. Input updates only add regions, so they don't turn this back
  // to false.
  return !index_.region_map.empty();
}

bool RoutingSettings::needs_direct_probe(const api_types::IpAddress& destination,
                                         std::uint64_t unix_seconds) const {
  return routing::wants_direct_probe(index_, destination, unix_seconds);
}

std::optional<RouteChoice> RoutingSettings::choose_route(const api_types::IpAddress& destination,
                                                         const std::set<std::string>& ready_keys,
                                                         const std::set<std::string>* allowed,
                                                         RouteInstant now, float factor) {
  auto choice =
      routing::choose_exit_for_destination(index_, destination, ready_keys, allowed, now, factor);
  if (!choice) return std::nullopt;
  // Only the exit id is moved out of the choice, so its estimate and reason can still be read in
  // the same expression.
  return RouteChoice{std::move(choice->exit_id), route_choice_estimate(choice->estimate),
                     static_cast<std::uint8_t>(choice->reason)};
}

RouteEstimate RoutingSettings::choice_for_region(const api_types::IpAddress& destination,
                                                 std::string_view region_key) const {
  return route_choice_estimate(routing::estimate_exit_route(index_, destination, region_key));
}

std::vector<std::string> RoutingSettings::choose_prepare_regions(
    const std::set<std::string>& existing, std::size_t count, RouteInstant now) {
  return routing::choose_prewarm_exits(index_, existing, count, now);
}

bool RoutingSettings::may_prewarm_region(std::string_view region_key, RouteInstant now) const {
  // Answers false for each region while an exit is fixed or pinned, not just for a blocked one.
  return routing::exit_open_to_estimate(index_, region_key, now);
}

void RoutingSettings::block_region(std::string_view region_key, RouteInstant until) {
  // Calling this again for the same key replaces the earlier instant, so a block can be shortened
  // as well as extended.
  routing::mark_exit_unavailable_until(index_, region_key, until);
}

void RoutingSettings::unblock_region(std::string_view region_key) {
  routing::clear_exit_unavailable(index_, region_key);
}

void RoutingSettings::record_region_path_sample(std::string_view region_key,
                                                std::optional<double> rtt_ms) {
  // Without a value the earlier measurement is removed. The 0 passed in that case is never stored,
  // since the flag before it is false.
  routing::set_measured_client_to_exit(index_, region_key, rtt_ms.has_value(),
                                       rtt_ms.value_or(0));
}

void RoutingSettings::update_destination_evidence(const api_types::IpAddress& destination,
                                                  std::string_view region_key, float exit_leg_ms,
                                                  std::uint8_t /*kind*/,
                                                  std::uint64_t unix_seconds) {
  // Both kinds time the game's own traffic (a reply datagram, a stream acknowledgement).
  routing::update_destination_evidence(index_, destination, region_key, exit_leg_ms, false,
                                       unix_seconds);
}

void RoutingSettings::record_direct_measurement(const api_types::IpAddress& destination,
                                                double rtt_ms, std::uint64_t unix_seconds) {
  // No range check is needed here, as record_direct_sample ignores values it can't use. A stored
  // sample also makes wants_direct_probe answer false until it is due for a refresh.
  record_direct_sample(index_.evidence, destination, static_cast<float>(rtt_ms), unix_seconds);
}

void RoutingSettings::prune_routing_evidence(std::uint64_t unix_seconds) {
  // The qualified name is required: inside the class the plain name finds this method, which hides
  // the function of the same name.
  v1_data_plane::prune_routing_evidence(index_.evidence, unix_seconds);
}

LocationStatus RoutingSettings::location_status() const {
  LocationStatus status;
  status.index_present = index_.location_index != nullptr;
  // Release 0 is reported when no index is loaded, so read it together with index_present.
  status.release = index_.location_index ? index_.location_index->release : 0;
  status.stored_text = index_.location_status;
  return status;
}

EvidenceStore RoutingSettings::snapshot_evidence() const {
  // Returns a copy, so samples recorded later don't change a snapshot that is waiting to be
  // written.
  return index_.evidence;
}

void rebuild_routing_settings(RouteRouting& routing, routing::RoutingPreferences preferences,
                              routing::RoutingInputs inputs) {
  // Another implementation of the interface is left as it is, and the new inputs are dropped. Mind
  // the argument order, which is the reverse of update_routing_inputs.
  if (auto* settings = dynamic_cast<RoutingSettings*>(&routing)) {
    routing::update_routing_inputs(settings->index(), std::move(inputs), std::move(preferences));
  }
}

std::unique_ptr<RouteRouting> routing_index_for_region(std::string_view region_key) {
  // No default exit is set and the exit gets an empty region, so region_map stays empty, the key
  // acts as its own region and no exit counts as fixed. That leaves the exit open to estimates.
  routing::RoutingInputs inputs;
  // The key is the only exit, with an estimate of 0 ms until its session measures it: an
  // exit without any client-to-exit latency has no route estimate and is never chosen, so the
  // route's first destinations would be refused until the first path sample came in.
  inputs.exits.push_back(routing::ExitEntry{std::string(region_key), "", 0.0f});
  return std::make_unique<RoutingSettings>(
      routing::build_routing_index(std::move(inputs), {}, new_evidence_store()));
}

}  // namespace quorvan::v1_data_plane
