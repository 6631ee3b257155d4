#pragma once

// The routing index of a route set or destination plan: the offered exits with their estimated
// client-to-exit latency, the measured links between exits, the player's exit preferences, the
// destination-location index, the routing evidence, and what the service itself learned about
// exits (measured latencies, temporary unavailability). Not synchronised: the owner's lock
// covers every operation. Lookups go by view and never allocate.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "v1_data_plane/routing/location_index.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"
#include "v1_data_plane/routing/routing_evidence.hpp"

namespace quorvan::v1_data_plane::routing {

struct ExitEntry {
  std::string exit_id;
  std::string region;  // empty: the exit is its own region
  float client_to_exit_ms = 0;
  friend bool operator==(const ExitEntry&, const ExitEntry&) = default;
};

struct LinkEntry {
  std::string from;
  std::string to;
  float latency_ms = 0;
  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};

struct RoutingInputs {
  std::string default_exit;
  std::vector<ExitEntry> exits;
  std::vector<LinkEntry> links;
  friend bool operator==(const RoutingInputs&, const RoutingInputs&) = default;
};

struct RoutingPreferences {
  std::vector<std::string> excluded_exit_region_ids;
  std::optional<std::string> pinned_exit_region_id;
  std::optional<std::string> preferred_exit_region_id;
  friend bool operator==(const RoutingPreferences&, const RoutingPreferences&) = default;
};

inline constexpr std::string_view kNoLocationIndexText = "unavailable: no release-pinned index";

// An ordered pair of exit ids, looked up by views.
struct LinkKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::pair<std::string_view, std::string_view>(a.first, a.second) <
           std::pair<std::string_view, std::string_view>(b.first, b.second);
  }
};

template <class V>
using ExitMap = std::map<std::string, V, std::less<>>;
using LinkMap = std::map<std::pair<std::string, std::string>, float, LinkKeyLess>;

// Inputs and preferences change only through `build_routing_index` and `update_routing_inputs`,
// which keep the derived members below in step with them.
struct RoutingIndex {
  std::shared_ptr<const DestinationLocationIndex> location_index;
  RoutingInputs inputs;
  RoutingPreferences preferences;
  std::string location_status = std::string(kNoLocationIndexText);
  ExitMap<std::string> region_map;
  LinkMap link_map;
  EvidenceStore evidence;
  ExitMap<float> measured_client_to_exit;
  ExitMap<float> configured_client_to_exit;
  ExitMap<RouteInstant> unavailable_until;
  float client_to_exit_offset = 0;

  // Derived: the exit entries' ids sorted and without repeats (the candidate order), and beside
  // each what the choice of every new flow reads of it, worked out when the inputs change.
  std::vector<std::string> sorted_exit_ids;
  struct ExitSlot {
    bool usable = false;      // `exit_usable`
    float configured = 0;     // first entry's estimate
  };
  std::vector<ExitSlot> exit_slots;
  // Where estimates read the Unix time from.
  std::shared_ptr<const RouteClock> clock;
};

RoutingIndex build_routing_index(RoutingInputs inputs, RoutingPreferences preferences,
                                 EvidenceStore evidence,
                                 std::shared_ptr<const RouteClock> clock = nullptr);
void update_routing_inputs(RoutingIndex& index, RoutingInputs inputs,
                           RoutingPreferences preferences);
void set_location_index(RoutingIndex& index,
                        std::shared_ptr<const DestinationLocationIndex> location_index,
                        std::string status_text);
void set_measured_client_to_exit(RoutingIndex& index, std::string_view exit_id, bool present,
                                 double latency_ms);
std::optional<float> client_to_exit_ms(const RoutingIndex& index, std::string_view exit_id);
void mark_exit_unavailable_until(RoutingIndex& index, std::string_view exit_id,
                                 RouteInstant until);
void clear_exit_unavailable(RoutingIndex& index, std::string_view exit_id);

bool exit_usable(const RoutingIndex& index, std::string_view exit_id);
bool exit_available(const RoutingIndex& index, std::string_view exit_id, RouteInstant now);
bool exit_allowed(const RoutingIndex& index, std::string_view exit_id);
// Whether the exit may be chosen purely by its estimate: no preference fixes the exit.
bool exit_open_to_estimate(const RoutingIndex& index, std::string_view exit_id, RouteInstant now);
// The exit's region, or the exit id itself.
std::string_view exit_site_of(const RoutingIndex& index, std::string_view exit_id);
std::optional<std::string_view> resolve_exit_region(const RoutingIndex& index,
                                                    std::string_view region);
bool wants_direct_probe(const RoutingIndex& index, const api_types::IpAddress& destination,
                        std::uint64_t now_unix_seconds);

// The exit a preference or the default fixes, if any (the region map decides how they resolve).
std::optional<std::string_view> fixed_exit_of(const RoutingIndex& index);

// Non-negative: +0, -0 or positive finite.
bool non_negative(float value);

}  // namespace quorvan::v1_data_plane::routing
