#pragma once

// What the client measures and reports to the backend: the route estimate request
// ("v1/routes/estimate"), the route-performance report ("v1/route-performance") with its games
// and game-server ping, and a game suggestion ("v1/game-suggestions"). Written compactly in
// their field order; the probe results they carry are those of relay_probe.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/backend/relay_probe.hpp"
#include "base/json/record.hpp"

namespace quorvan::api_types {

struct RouteEstimateRequest {
  std::string route_id;
  std::optional<std::string> device_id;  // the route-estimate task leaves both unset
  std::optional<std::string> game_slug;
  std::optional<std::string> measurement_context_id;
  std::vector<PhysicalRelayProbeResult> client_latencies;
};

struct GameRoutePerformance {
  std::string slug;
  std::vector<std::uint16_t> direct_icmp_ms;  // left out when empty
  std::vector<std::vector<std::string>> paths;
  std::optional<std::uint16_t> relay_ping_ms;
};

// The latest measurement of the Tolvar game's server.
struct GameServerPing {
  std::string server;  // IPv4 dotted decimal
  std::uint16_t game_ping_ms = 0;
  std::optional<std::uint16_t> os_default_icmp_ms;
};

inline constexpr std::uint8_t kRoutePerformanceReportingVersion = 2;

struct RoutePerformanceReport {
  std::optional<std::uint8_t> reporting_version;  // left out when absent
  std::uint32_t windows_build = 0;
  std::string client_version;
  std::vector<PhysicalRelayProbeResult> client_latencies;
  std::vector<GameRoutePerformance> games;
  std::optional<GameServerPing> battle;
};

struct GameSuggestionRequest {
  std::string executable;  // lower-case file name ending in ".exe"
  std::string sha256;
  std::uint64_t image_bytes = 0;
  std::optional<std::string> publisher;  // none: no valid signature
};

// Append one record's compact JSON to `out`.
void write_route_estimate_request_json(const RouteEstimateRequest& request, std::string& out);
void write_route_performance_report_json(const RoutePerformanceReport& report, std::string& out);
void write_game_suggestion_request_json(const GameSuggestionRequest& request, std::string& out);
// A list of probe targets in list order: the identity of a measurement's probe set, so the same
// targets in another order are another set.
void write_physical_relay_probe_targets_json(const std::vector<PhysicalRelayProbeTarget>& targets,
                                             std::string& out);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::RouteEstimateRequest> {
  using T = api_types::RouteEstimateRequest;
  static constexpr std::string_view name = "RouteEstimateRequest";
  static constexpr auto fields = std::tuple{
      required("route_id", &T::route_id),
      optional("device_id", &T::device_id),
      optional("game_slug", &T::game_slug),
      optional("measurement_context_id", &T::measurement_context_id),
      required("client_latencies", &T::client_latencies),
  };
};

template <>
struct RecordTraits<api_types::GameRoutePerformance> {
  using T = api_types::GameRoutePerformance;
  static constexpr std::string_view name = "GameRoutePerformance";
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      omitted_when_empty("direct_icmp_ms", &T::direct_icmp_ms),
      required("paths", &T::paths),
      optional("relay_ping_ms", &T::relay_ping_ms),
  };
};

template <>
struct RecordTraits<api_types::GameServerPing> {
  using T = api_types::GameServerPing;
  static constexpr std::string_view name = "GameServerPing";
  static constexpr auto fields = std::tuple{
      required("server", &T::server),
      required("game_ping_ms", &T::game_ping_ms),
      optional("os_default_icmp_ms", &T::os_default_icmp_ms),
  };
};

template <>
struct RecordTraits<api_types::RoutePerformanceReport> {
  using T = api_types::RoutePerformanceReport;
  static constexpr std::string_view name = "RoutePerformanceReport";
  static constexpr auto fields = std::tuple{
      omitted_when_absent("reporting_version", &T::reporting_version),
      required("windows_build", &T::windows_build),
      required("client_version", &T::client_version),
      required("client_latencies", &T::client_latencies),
      required("games", &T::games),
      optional("battle", &T::battle),
  };
};

template <>
struct RecordTraits<api_types::GameSuggestionRequest> {
  using T = api_types::GameSuggestionRequest;
  static constexpr std::string_view name = "GameSuggestionRequest";
  static constexpr auto fields = std::tuple{
      required("executable", &T::executable),
      required("sha256", &T::sha256),
      required("image_bytes", &T::image_bytes),
      optional("publisher", &T::publisher),
  };
};

}  // namespace quorvan::base::json
