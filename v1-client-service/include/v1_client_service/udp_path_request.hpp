#pragma once

// A UDP path of a routed game asked of the backend: a first ("optimize"), standby or recovery
// path, sent with fresh measurements of the machine's network (from the account's shared network
// map when there is one) under the request's own deadline, and its offer accepted only once the
// offered interface still exists, the ticket matches the session and the account proof still
// holds.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/transport_offer.hpp"
#include "base/result.hpp"
#include "v1_client_service/initial_route_plan.hpp"
#include "v1_client_service/network_map.hpp"
#include "v1_client_service/relay_probes.hpp"
#include "v1_client_service/udp_ticket.hpp"
#include "v1_data_plane/relay_session.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::string_view kOptimizePath = "v1/routes/optimize";
inline constexpr std::string_view kStandbyPath = "v1/routes/standby";
inline constexpr std::string_view kRecoverPath = "v1/routes/recover";
inline constexpr std::chrono::seconds kPathRequestDeadline{12};
inline constexpr std::chrono::seconds kRecoverPathRequestDeadline{6};
inline constexpr std::string_view kPathProbeDiagnostics = "QUORVAN_V1_PATH_PROBE_DIAGNOSTICS";

inline constexpr std::string_view kInvalidPathEndpoint = "invalid path request endpoint";
inline constexpr std::string_view kPathRequestDeadlineExceeded = "path request deadline exceeded";
inline constexpr std::string_view kOfferedInterfaceGone = "UDP offered interface no longer exists";
inline constexpr std::string_view kPathProofEnded = "account proof ended during UDP path request";

struct PathRequestBody {
  std::string primary_session_id;
  std::vector<std::string> attached_session_ids;
  std::string session_group;
  std::string device_id;
  std::string game_slug;
  std::string destination_region_id;
  std::string measurement_context_id;
  std::vector<InterfaceMeasurement> interface_measurements;
  std::vector<api_types::PhysicalRelayProbeResult> client_latencies;
  std::optional<std::string> route_set_id;  // written only when present
};

std::string write_path_request_body(const PathRequestBody& body);

// The endpoint (relative to the API host) and the body the caller prepared; this request fills
// the measurements.
struct PreparedPathRequest {
  std::string endpoint;
  PathRequestBody body;
};

// What the offer is checked against.
struct UdpPathSession {
  UdpTicketRoute route;
  v1_data_plane::SessionApplication game;
  v1_data_plane::TicketClock* ticket_clock = nullptr;  // the service's; must be set
  // The session's server time (Unix seconds) for the clock sample taken once the offer passed.
  std::optional<std::uint64_t> server_seconds;
};

struct CheckedPathOffer {
  api_types::V1TransportOffer offer;
  ProbeSource interface;  // none: the default route
};

// 12 s, 6 s for the recovery endpoint, or "invalid path request endpoint" for anything else
// (compared byte for byte).
base::Result<std::chrono::seconds> path_request_deadline(std::string_view endpoint);

// "path probe summary: " and one JSON element per interface measurement, members in key order.
std::string path_probe_summary(const std::vector<InterfaceMeasurement>& measurements);

// The checked offer and its interface, or the first failure: the endpoint's, "path request
// deadline exceeded" (everything in flight dropped), the catalogue's, the network map's, the
// busy gate's or the cancellation's, the transport's, "control response too large", the refusal
// of `control_refusal_error`, the offer's JSON error, "UDP offered interface no longer exists",
// the ticket check's, "account proof ended during UDP path request" or the proof's error.
boost::asio::awaitable<base::Result<CheckedPathOffer>> request_udp_path(
    Gen2AccountBackend& account, PreparedPathRequest request, std::shared_ptr<NetworkMapCell> cell,
    UdpPathSession session, NetworkProbing probing = {}, CancellationCheck cancelled = {});

}  // namespace quorvan::v1_client_service

namespace quorvan::base::json {

template <>
struct RecordTraits<v1_client_service::InterfaceMeasurement> {
  using T = v1_client_service::InterfaceMeasurement;
  static constexpr std::string_view name = "InterfaceMeasurement";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("interface_id", &T::interface_id),
      required("interface_kind", &T::interface_kind),
      required("latencies", &T::latencies),
  };
};

template <>
struct RecordTraits<v1_client_service::PathRequestBody> {
  using T = v1_client_service::PathRequestBody;
  static constexpr std::string_view name = "PathRequestBody";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("primary_session_id", &T::primary_session_id),
      required("attached_session_ids", &T::attached_session_ids),
      required("session_group", &T::session_group),
      required("device_id", &T::device_id),
      required("game_slug", &T::game_slug),
      required("destination_region_id", &T::destination_region_id),
      required("measurement_context_id", &T::measurement_context_id),
      required("interface_measurements", &T::interface_measurements),
      required("client_latencies", &T::client_latencies),
      omitted_when_absent("route_set_id", &T::route_set_id),
  };
};

}  // namespace quorvan::base::json
