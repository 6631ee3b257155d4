/*
 * Compares the JSON bodies of control-plane requests with literal texts: the path request, the
 * interface measurement and the set ticket request. Each test fills a record, writes it, changes
 * the optional fields and writes it again after clearing the string. What matters is which absent
 * values become null and which lose their key.
 */
#include <gtest/gtest.h>

#include <string>

#include "api_types/backend/path_offer_request.hpp"
#include "api_types/backend/set_ticket_request.hpp"

namespace quorvan::api_types {
namespace {

// Sets only the plain text fields, so lists stay empty and optionals stay absent.
PathRequestBody bare_path_request() {
  PathRequestBody body;
  body.primary_session_id = "s1";
  body.session_group = "g";
  body.device_id = "d";
  body.game_slug = "tolvar";
  body.destination_region_id = "eu";
  return body;
}

TEST(ControlPlaneBodies, PathRequestLeavesOutOnlyAnAbsentRouteSet) {
  const std::string bare =
      R"({"primary_session_id":"s1","attached_session_ids":[],"session_group":"g",)"
      R"("device_id":"d","game_slug":"tolvar","destination_region_id":"eu",)"
      R"("measurement_context_id":null,"interface_measurements":[],"client_latencies":[]})";
  PathRequestBody body = bare_path_request();
  // Starting with "x" proves that the writer appends and keeps what the string already held.
  std::string out = "x";
  write_v1_path_route_request_json(body, out);
  EXPECT_EQ(out, "x" + bare);

  body.route_set_id = "rs";
  out.clear();
  write_v1_path_route_request_json(body, out);
  // Dropping the closing brace and adding the key shows that route_set_id comes last and that
  // nothing else changes.
  EXPECT_EQ(out, bare.substr(0, bare.size() - 1) + R"(,"route_set_id":"rs"})");
}

TEST(ControlPlaneBodies, InterfaceMeasurementWithoutKindAndEscapedTexts) {
  InterfaceMeasurement measurement;
  measurement.interface_id = "a\"b\\c\nd\x01\xC3\xA9";
  std::string out;
  write_v1_interface_measurement_json(measurement, out);
  EXPECT_EQ(out,
            "{\"interface_id\":\"a\\\"b\\\\c\\nd\\u0001\xC3\xA9\",\"interface_kind\":null,"
            "\"latencies\":[]}");

  measurement.interface_kind = "WiFi";
  measurement.latencies.push_back({"p", "192.0.2.1", {}, 0, 7});
  out.clear();
  write_v1_interface_measurement_json(measurement, out);
  EXPECT_NE(out.find(R"("interface_kind":"WiFi","latencies":[{"probe_id":"p")"),
            std::string::npos)
      << out;
}

// Here an absent relay is written as null, unlike the route set of a path request, and a false
// flag is kept.
TEST(ControlPlaneBodies, SetTicketRequestWritesNullRelayAndFalseStandby) {
  V1SetTicketRequest request{"rs", "d", "tolvar", "eu-west", std::nullopt, false};
  std::string out;
  write_v1_set_ticket_request_json(request, out);
  EXPECT_EQ(out,
            R"({"route_set_id":"rs","device_id":"d","game_slug":"tolvar",)"
            R"("exit_region_id":"eu-west","exit_relay_id":null,"want_standby":false})");
  request.exit_relay_id = "fra-1";
  request.want_standby = true;
  out.clear();
  write_v1_set_ticket_request_json(request, out);
  EXPECT_EQ(out,
            R"({"route_set_id":"rs","device_id":"d","game_slug":"tolvar",)"
            R"("exit_region_id":"eu-west","exit_relay_id":"fra-1","want_standby":true})");
}

}  // namespace
}  // namespace quorvan::api_types
