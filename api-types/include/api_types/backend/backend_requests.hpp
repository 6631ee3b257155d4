#pragma once

// Request bodies that only the route service writes to the backend: the initial route plan, the
// destination probe and the UDP ticket requests. The readers (used to check written text) refuse
// unknown keys.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/backend/relay_probe.hpp"
#include "api_types/net_address.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

struct Gen2InitialRouteGame {
  std::vector<std::string> relay_path;  // left out when empty
  std::string slug;
  std::vector<std::string> eligible_exit_relay_ids;
};

struct Gen2InitialRouteRequest {
  std::string registered_device_id;
  std::vector<Gen2InitialRouteGame> games;
  std::vector<PhysicalRelayProbeResult> client_latencies;
};

struct Gen2DestinationProbeRequest {
  std::string game_slug;
  SocketAddress destination;
  std::vector<std::string> exits;
};

struct Gen2UdpTicketRequest {
  std::vector<std::string> relay_path;  // left out when empty
  std::string registered_device_id;
  std::string game_slug;
  std::string route_id;
  std::string exit_relay_id;
  std::vector<PhysicalRelayProbeResult> client_latencies;
};

// A longer initial route plan request body is not sent.
inline constexpr std::size_t kInitialRouteRequestBound = 65536;

// Each appends the body's JSON text to `out`.
void write_gen2_initial_route_request_json(const Gen2InitialRouteRequest& request,
                                           std::string& out);
void write_gen2_initial_route_game_json(const Gen2InitialRouteGame& game, std::string& out);
void write_gen2_destination_probe_request_json(const Gen2DestinationProbeRequest& request,
                                               std::string& out);
void write_gen2_udp_ticket_request_json(const Gen2UdpTicketRequest& request, std::string& out);

// The initial route plan request body as it may be sent, or "initial plan request bound" when it
// is longer than kInitialRouteRequestBound bytes.
base::Result<std::string> encode_gen2_initial_route_request_body(
    const Gen2InitialRouteRequest& request);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::Gen2InitialRouteGame> {
  using T = api_types::Gen2InitialRouteGame;
  static constexpr std::string_view name = "Gen2InitialRouteGame";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      omitted_when_empty("relay_path", &T::relay_path),
      required("slug", &T::slug),
      required("eligible_exit_relay_ids", &T::eligible_exit_relay_ids),
  };
};

template <>
struct RecordTraits<api_types::Gen2InitialRouteRequest> {
  using T = api_types::Gen2InitialRouteRequest;
  static constexpr std::string_view name = "Gen2InitialRouteRequest";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("registered_device_id", &T::registered_device_id),
      required("games", &T::games),
      required("client_latencies", &T::client_latencies),
  };
};

template <>
struct RecordTraits<api_types::Gen2DestinationProbeRequest> {
  using T = api_types::Gen2DestinationProbeRequest;
  static constexpr std::string_view name = "Gen2DestinationProbeRequest";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("game_slug", &T::game_slug),
      required("destination", &T::destination),
      required("exits", &T::exits),
  };
};

template <>
struct RecordTraits<api_types::Gen2UdpTicketRequest> {
  using T = api_types::Gen2UdpTicketRequest;
  static constexpr std::string_view name = "Gen2UdpTicketRequest";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      omitted_when_empty("relay_path", &T::relay_path),
      required("registered_device_id", &T::registered_device_id),
      required("game_slug", &T::game_slug),
      required("route_id", &T::route_id),
      required("exit_relay_id", &T::exit_relay_id),
      required("client_latencies", &T::client_latencies),
  };
};

}  // namespace quorvan::base::json
