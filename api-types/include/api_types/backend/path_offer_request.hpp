#pragma once

// The body of a request for a further path of a UDP session ("v1/routes/optimize", "standby" or
// "recover"): who asks, for which session group, game and destination region, with the
// measurements of the machine's network the sender fills in last. Written in this field order.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/backend/relay_probe.hpp"
#include "base/json/record.hpp"

namespace quorvan::api_types {

// One interface's measurement of every probe target.
struct InterfaceMeasurement {
  std::string interface_id;
  // "Ethernet", "WiFi", "Cellular" or "Other"; written as null when absent.
  std::optional<std::string> interface_kind;
  std::vector<PhysicalRelayProbeResult> latencies;
};

struct PathRequestBody {
  std::string primary_session_id;
  std::vector<std::string> attached_session_ids;
  std::string session_group;
  std::string device_id;
  std::string game_slug;
  std::string destination_region_id;
  std::optional<std::string> measurement_context_id;  // written as null when absent
  std::vector<InterfaceMeasurement> interface_measurements;
  std::vector<PhysicalRelayProbeResult> client_latencies;
  std::optional<std::string> route_set_id;  // written only when present
};

// Each appends the record's compact JSON object to `out`.
void write_v1_path_route_request_json(const PathRequestBody& body, std::string& out);
void write_v1_interface_measurement_json(const InterfaceMeasurement& measurement,
                                         std::string& out);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::InterfaceMeasurement> {
  using T = api_types::InterfaceMeasurement;
  static constexpr std::string_view name = "InterfaceMeasurement";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("interface_id", &T::interface_id),
      optional("interface_kind", &T::interface_kind),
      required("latencies", &T::latencies),
  };
};

template <>
struct RecordTraits<api_types::PathRequestBody> {
  using T = api_types::PathRequestBody;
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
      optional("measurement_context_id", &T::measurement_context_id),
      required("interface_measurements", &T::interface_measurements),
      required("client_latencies", &T::client_latencies),
      omitted_when_absent("route_set_id", &T::route_set_id),
  };
};

}  // namespace quorvan::base::json
