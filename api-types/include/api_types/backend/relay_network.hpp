#pragma once

// The backend's relay network map (the reply of "v1/routes"): its relays, the links between them
// and the prepared route variants with their hops, read by the client's reading rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

struct RelayNode {
  std::string id;  // links, hops and paths name relays by it
  std::string name;
  std::string host;
  std::vector<std::string> probe_hosts;
};

struct RelayLink {
  std::string from;
  std::string to;
  std::optional<std::uint32_t> latency_ms;  // none: unknown
};

// One hop of a route variant or of a route estimate.
struct RelayHopLatency {
  std::string from;
  std::string to;
  std::uint32_t latency_ms = 0;
};

struct RelayRouteVariant {
  std::string route_id;
  std::string variant_id;
  std::string entry_host;
  std::optional<std::uint32_t> internal_latency_ms;  // none: unknown
  std::uint16_t entry_port = 0;
  std::vector<std::string> physical_path;  // entry relay to exit relay
  std::vector<RelayHopLatency> hops;
};

struct RelayNetwork {
  std::vector<RelayNode> nodes;
  std::vector<RelayLink> links;
  std::vector<std::string> enabled_routes;
  std::vector<RelayRouteVariant> route_variants;
};

// The whole reply body, one value with only white space around it.
base::Result<RelayNetwork, base::json::ReadError> read_relay_network_json(std::string_view body);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::RelayNode> {
  using T = api_types::RelayNode;
  static constexpr std::string_view name = "RelayNode";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("name", &T::name),
      required("host", &T::host),
      defaulted("probe_hosts", &T::probe_hosts),
  };
};

template <>
struct RecordTraits<api_types::RelayLink> {
  using T = api_types::RelayLink;
  static constexpr std::string_view name = "RelayLink";
  static constexpr auto fields = std::tuple{
      required("from", &T::from),
      required("to", &T::to),
      optional("latency_ms", &T::latency_ms),
  };
};

template <>
struct RecordTraits<api_types::RelayHopLatency> {
  using T = api_types::RelayHopLatency;
  static constexpr std::string_view name = "RelayHopLatency";
  static constexpr auto fields = std::tuple{
      required("from", &T::from),
      required("to", &T::to),
      required("latency_ms", &T::latency_ms),
  };
};

template <>
struct RecordTraits<api_types::RelayRouteVariant> {
  using T = api_types::RelayRouteVariant;
  static constexpr std::string_view name = "RelayRouteVariant";
  static constexpr auto fields = std::tuple{
      required("route_id", &T::route_id),
      required("variant_id", &T::variant_id),
      required("entry_host", &T::entry_host),
      optional("internal_latency_ms", &T::internal_latency_ms),
      defaulted("entry_port", &T::entry_port),
      defaulted("physical_path", &T::physical_path),
      defaulted("hops", &T::hops),
  };
};

template <>
struct RecordTraits<api_types::RelayNetwork> {
  using T = api_types::RelayNetwork;
  static constexpr std::string_view name = "RelayNetwork";
  static constexpr auto fields = std::tuple{
      required("nodes", &T::nodes),
      required("links", &T::links),
      defaulted("enabled_routes", &T::enabled_routes),
      defaulted("route_variants", &T::route_variants),
  };
};

}  // namespace quorvan::base::json
