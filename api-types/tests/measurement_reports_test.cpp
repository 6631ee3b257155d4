#include "api_types/backend/measurement_reports.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvan::api_types {
namespace {

PhysicalRelayProbeResult result() {
  return {"p1", "10.0.0.1", {{1, 7, std::string(64, 'a')}}, 5, 100};
}

TEST(MeasurementReports, RouteEstimateRequestWritesNullsInItsKeyOrder) {
  std::string out;
  write_route_estimate_request_json({"r1", std::nullopt, std::nullopt, std::nullopt, {}}, out);
  EXPECT_EQ(out,
            R"({"route_id":"r1","device_id":null,"game_slug":null,"measurement_context_id":null,)"
            R"("client_latencies":[]})");
  out.clear();
  write_route_estimate_request_json({"r1", std::nullopt, std::nullopt, "m", {result()}}, out);
  EXPECT_EQ(out,
            R"({"route_id":"r1","device_id":null,"game_slug":null,"measurement_context_id":"m",)"
            R"("client_latencies":[{"probe_id":"p1","endpoint_ip":"10.0.0.1","samples":[)"
            R"({"latency_ms":1,"nonce":7,"proof_hex":")" +
                std::string(64, 'a') + R"("}],"attempted_samples":5,"sampled_at":100}]})");
}

TEST(MeasurementReports, RoutePerformanceReportLeavesOutWhatItHasNot) {
  RoutePerformanceReport report;
  report.client_version = "1.2.3";
  report.games.push_back({"g", {}, {}, std::nullopt});
  std::string out;
  write_route_performance_report_json(report, out);
  EXPECT_EQ(out,
            R"({"windows_build":0,"client_version":"1.2.3","client_latencies":[],)"
            R"("games":[{"slug":"g","paths":[],"relay_ping_ms":null}],"battle":null})");
  report.reporting_version = kRoutePerformanceReportingVersion;
  report.windows_build = 22631;
  report.games[0] = {"g", {12, 13}, {{"r1", "r2"}, {"r3"}}, 40};
  report.battle = GameServerPing{"203.0.113.9", 30, std::nullopt};
  out.clear();
  write_route_performance_report_json(report, out);
  EXPECT_EQ(out,
            R"({"reporting_version":2,"windows_build":22631,"client_version":"1.2.3",)"
            R"("client_latencies":[],"games":[{"slug":"g","direct_icmp_ms":[12,13],)"
            R"("paths":[["r1","r2"],["r3"]],"relay_ping_ms":40}],)"
            R"("battle":{"server":"203.0.113.9","game_ping_ms":30,"os_default_icmp_ms":null}})");
}

TEST(MeasurementReports, GameSuggestionWritesAMissingPublisherAsNull) {
  std::string out;
  write_game_suggestion_request_json({"game.exe", std::string(64, 'b'), 4294967296, std::nullopt},
                                     out);
  EXPECT_EQ(out, R"({"executable":"game.exe","sha256":")" + std::string(64, 'b') +
                     R"(","image_bytes":4294967296,"publisher":null})");
}

TEST(MeasurementReports, ProbeTargetsInAnotherOrderAreAnotherSet) {
  const PhysicalRelayProbeTarget a{"a", "eu", PhysicalRelayProbeProtocol::UdpEchoV1, "1.1.1.1",
                                   1, 5, 100};
  const PhysicalRelayProbeTarget b{"b", "us", PhysicalRelayProbeProtocol::UdpEchoV1, "2.2.2.2",
                                   2, 9, 2000};
  std::string ab;
  std::string ba;
  write_physical_relay_probe_targets_json({a, b}, ab);
  write_physical_relay_probe_targets_json({b, a}, ba);
  EXPECT_NE(ab, ba);
  const std::string head =
      R"([{"probe_id":"a","logical_region_id":"eu","protocol":"udp_echo_v1",)"
      R"("endpoint_ip":"1.1.1.1","endpoint_port":1,"recommended_samples":5,"timeout_ms":100},)";
  EXPECT_EQ(ab.substr(0, head.size()), head);
}

}  // namespace
}  // namespace quorvan::api_types
