/*
 * Describes the exits a route set may use, the links between regions and the player's preferences,
 * and gives each record its JSON key list. V1RoutingConfig is the root and holds the other three
 * by value, so a copy of it shares nothing with the source. Each struct has member-by-member
 * equality, which lets two whole configurations be compared with one ==. The key lists also fix
 * what a missing key means, which for `standby` differs from the member's initial value.
 */
#pragma once

// The routing configuration of one route set as a local client sends it: candidate exits, the
// links between regions and the player's preferences. Keys the records do not know are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace quorvan::api_types {

struct V1ExitCandidate {
  std::string exit_region_id;
  std::string logical_route_id;
  std::uint32_t estimated_client_to_exit_ms = 0;
  std::vector<std::string> physical_path;
  std::string exit_relay_id;
  // No value and an empty text are different states, and they compare unequal.
  std::optional<std::string> interface_id;

  // V1RoutingConfig's equality relies on this one and on those of the other two records: if one
  // were removed, comparing configurations would no longer compile. Order counts in
  // `physical_path`, as in the other lists here.
  friend bool operator==(const V1ExitCandidate&, const V1ExitCandidate&) = default;
};

struct V1RegionLink {
  std::string a;
  std::string b;
  float rtt_ms = 0;  // sign and range are the receiver's to judge

  // Compares `rtt_ms` exactly, with no tolerance, so links of 20.0 and 20.1 ms differ. A link with
  // its two texts swapped is also a different value.
  friend bool operator==(const V1RegionLink&, const V1RegionLink&) = default;
};

// A value-initialised record is the default preferences used when a configuration gives none:
// every switch off. A preferences record that is given but lacks `standby` keeps standby paths.
struct V1RoutingPreferences {
  std::optional<std::string> pinned_exit_region_id;
  std::optional<std::string> preferred_exit_region_id;
  std::vector<std::string> excluded_exit_region_ids;
  std::optional<std::string> preferred_ingress_relay_id;
  bool strict_ingress = false;
  std::vector<std::string> excluded_relay_ids;
  bool game_wide_exit = false;
  // This initial value applies when the configuration has no `preferences` at all; keep_standby
  // below applies when the record is there without the key. Changing one does not change the
  // other.
  bool standby = false;
  bool direct_probes = false;
  std::optional<std::string> preferred_interface_id;

  friend bool operator==(const V1RoutingPreferences&, const V1RoutingPreferences&) = default;
};

struct V1RoutingConfig {
  std::string route_set_id;
  std::string default_exit_region_id;  // empty: none given
  std::vector<V1ExitCandidate> candidates;
  std::vector<V1RegionLink> links;
  V1RoutingPreferences preferences;
  bool physical_exits = false;        // exits told apart by exit relay instead of region
  std::uint32_t max_exit_groups = 0;  // 0: the route runtime's own limit

  // A member added to the struct joins this comparison by itself, but it reaches the JSON only
  // through an entry in the key list below.
  friend bool operator==(const V1RoutingConfig&, const V1RoutingConfig&) = default;
};

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::V1ExitCandidate> {
  using T = api_types::V1ExitCandidate;
  static constexpr std::string_view name = "V1ExitCandidate";
  static constexpr RecordShape shape = RecordShape::named;
  // Skipping applies to unknown keys only. The keys marked required must still be present, so a
  // candidate without `exit_relay_id` is an error, not an empty text.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("exit_region_id", &T::exit_region_id),
      required("logical_route_id", &T::logical_route_id),
      required("estimated_client_to_exit_ms", &T::estimated_client_to_exit_ms),
      required("physical_path", &T::physical_path),
      required("exit_relay_id", &T::exit_relay_id),
      defaulted("interface_id", &T::interface_id),
  };
};

template <>
struct RecordTraits<api_types::V1RegionLink> {
  using T = api_types::V1RegionLink;
  static constexpr std::string_view name = "V1RegionLink";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("a", &T::a),
      required("b", &T::b),
      required("rtt_ms", &T::rtt_ms),
  };
};

template <>
struct RecordTraits<api_types::V1RoutingPreferences> {
  using T = api_types::V1RoutingPreferences;
  // Supplies the value for a missing `standby` key in a given record. With "preferences":{} the
  // result is true, with "preferences":{"standby":false} it is false, and with no "preferences"
  // key this function plays no part and the result is false.
  static bool keep_standby() { return true; }
  static constexpr std::string_view name = "V1RoutingPreferences";
  static constexpr RecordShape shape = RecordShape::named;
  // A misspelt key is passed over without an error and the real one counts as missing:
  // {"stand_by":false} still gives `standby` true.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      defaulted("pinned_exit_region_id", &T::pinned_exit_region_id),
      defaulted("preferred_exit_region_id", &T::preferred_exit_region_id),
      defaulted("excluded_exit_region_ids", &T::excluded_exit_region_ids),
      defaulted("preferred_ingress_relay_id", &T::preferred_ingress_relay_id),
      omitted_when_false("strict_ingress", &T::strict_ingress),
      defaulted("excluded_relay_ids", &T::excluded_relay_ids),
      defaulted("game_wide_exit", &T::game_wide_exit),
      defaulted("standby", &T::standby, &keep_standby),
      defaulted("direct_probes", &T::direct_probes),
      defaulted("preferred_interface_id", &T::preferred_interface_id),
  };
};

template <>
struct RecordTraits<api_types::V1RoutingConfig> {
  using T = api_types::V1RoutingConfig;
  static constexpr std::string_view name = "V1RoutingConfig";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  // Only `route_set_id` and `candidates` must be present. `preferences` falls back to a
  // value-initialised record. For the number `max_exit_groups`, empty means 0, so a 0 is left out
  // of the text, and a missing key and 0 mean the same.
  static constexpr auto fields = std::tuple{
      required("route_set_id", &T::route_set_id),
      defaulted("default_exit_region_id", &T::default_exit_region_id),
      required("candidates", &T::candidates),
      defaulted("links", &T::links),
      defaulted("preferences", &T::preferences),
      omitted_when_false("physical_exits", &T::physical_exits),
      omitted_when_empty("max_exit_groups", &T::max_exit_groups),
  };
};

}  // namespace quorvan::base::json
