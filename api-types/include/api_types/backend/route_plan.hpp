#pragma once

// The backend's Gen2 route plans: the initial route reply with its chosen exits and destination
// plans, and the grants of a destination probe. Every record refuses keys it does not know, by
// the client's reading as by the route service's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/net_address.hpp"
#include "api_types/backend/relay_probe.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

struct Gen2InitialRouteChoice {
  std::string slug;
  std::string exit_relay_id;
  std::string logical_route_id;
  std::string measured_ip;  // kept as text; the consumer parses and compares it
  std::uint32_t estimated_client_to_exit_ms = 0;
};

struct Gen2UdpPath {
  std::vector<std::string> relays;
  std::uint32_t client_to_exit_ms = 0;
};

struct Gen2DestinationPlan {
  std::string slug;
  std::vector<Gen2InitialRouteChoice> candidates;
  std::vector<PhysicalRelayLink> links;
  std::vector<Gen2UdpPath> udp_paths;
};

struct Gen2InitialRouteResponse {
  std::vector<Gen2InitialRouteChoice> choices;
  std::vector<Gen2DestinationPlan> plans;
};

struct Gen2DestinationProbeGrant {
  std::string exit;
  SocketAddress endpoint;
  std::string request_hex;    // decoded by the probe routine, not here
  std::string reply_key_hex;  // likewise
};

base::Result<Gen2InitialRouteResponse, base::json::ReadError> read_gen2_initial_route_response_json(
    std::string_view bytes);
base::Result<Gen2InitialRouteChoice, base::json::ReadError> read_gen2_initial_route_choice_json(
    const base::json::Value& value);
base::Result<Gen2DestinationPlan, base::json::ReadError> read_gen2_destination_plan_json(
    const base::json::Value& value);
base::Result<Gen2UdpPath, base::json::ReadError> read_gen2_udp_path_json(
    const base::json::Value& value);
base::Result<std::vector<Gen2DestinationProbeGrant>, base::json::ReadError>
read_gen2_destination_probe_grants_json(std::string_view bytes);
base::Result<Gen2DestinationProbeGrant, base::json::ReadError>
read_gen2_destination_probe_grant_json(const base::json::Value& value);

inline constexpr std::size_t kDestinationProbeRequestSize = 88;

// The decoded request and key of a grant that may be sent.
struct PreparedDestinationProbe {
  std::array<std::uint8_t, kDestinationProbeRequestSize> request{};
  std::array<std::uint8_t, 32> reply_key{};
};
// None, so nothing is sent, unless the request is 88 bytes of hex (either case) beginning "QVD1"
// and naming `expected` (an IPv4 address in its IPv4-mapped form) at bytes 20 to 35, and the key
// 32 bytes of hex.
std::optional<PreparedDestinationProbe> prepare_destination_probe(
    const Gen2DestinationProbeGrant& grant, const IpAddress& expected);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::Gen2InitialRouteChoice> {
  using T = api_types::Gen2InitialRouteChoice;
  static constexpr std::string_view name = "Gen2InitialRouteChoice";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      required("exit_relay_id", &T::exit_relay_id),
      required("logical_route_id", &T::logical_route_id),
      required("measured_ip", &T::measured_ip),
      required("estimated_client_to_exit_ms", &T::estimated_client_to_exit_ms),
  };
};

template <>
struct RecordTraits<api_types::Gen2UdpPath> {
  using T = api_types::Gen2UdpPath;
  static constexpr std::string_view name = "Gen2UdpPath";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("relays", &T::relays),
      required("client_to_exit_ms", &T::client_to_exit_ms),
  };
};

template <>
struct RecordTraits<api_types::Gen2DestinationPlan> {
  using T = api_types::Gen2DestinationPlan;
  static constexpr std::string_view name = "Gen2DestinationPlan";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      required("candidates", &T::candidates),
      required("links", &T::links),
      defaulted("udp_paths", &T::udp_paths),
  };
};

template <>
struct RecordTraits<api_types::Gen2InitialRouteResponse> {
  using T = api_types::Gen2InitialRouteResponse;
  static constexpr std::string_view name = "Gen2InitialRouteResponse";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("choices", &T::choices),
      defaulted("plans", &T::plans),
  };
};

template <>
struct RecordTraits<api_types::Gen2DestinationProbeGrant> {
  using T = api_types::Gen2DestinationProbeGrant;
  static constexpr std::string_view name = "Gen2DestinationProbeGrant";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("exit", &T::exit),
      required("endpoint", &T::endpoint),
      required("request_hex", &T::request_hex),
      required("reply_key_hex", &T::reply_key_hex),
  };
};

}  // namespace quorvan::base::json
