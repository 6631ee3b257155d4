// The records the client reads by its own rules, through the probe program's table and, for a
// few, through the program itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/wire_probe_run.hpp"
#include "testing/wire/wire_records.hpp"

namespace {

using quorvan::testing::decode_record;
using quorvan::testing::rewrite_record;

// Feeds short JSON texts to the record readers and checks whether each is accepted, with the exact
// error text where the rules are listed in a table. The first two tests call decode_record inside
// the test process, where a `client.` prefix selects the client's reading of a record that may
// also have a plain name. The last test runs the probe program, checking its output and exit code
// and, with `--write`, the JSON it writes back. TARGET is one complete relay entry shared by the
// catalogue cases, and changing its length moves the column expected there.
const std::string TARGET =
    R"({"probe_id":"p1","logical_region_id":"eu","protocol":"udp_echo_v1",)"
    R"("endpoint_ip":"192.0.2.1","endpoint_port":443,"recommended_samples":5,"timeout_ms":250})";

// Unknown members are what mostly sets these records apart: AccountResponse skips `extra`, while
// client.V1Gen2Acknowledgement refuses `later`. The prefix can change the result for the same
// text, as RegisteredDeviceReply shows with `x`, so a case must keep the name whose rules it pins.
TEST(ClientRecords, ReadByTheClientRules) {
  struct Case {
    std::string record;
    // An input may be an array, whose elements fill the members by position. `["a","b"]` is
    // therefore a RelayHopLatency that is one element short, not a wrong type, and `[]` is
    // accepted for client.V1WatchStatus.
    std::string input;
    std::string expect;  // "ok" or the exact text
  };
  // Columns count from 1 and point at the last character read when the error was found. An unknown
  // key fails at its closing quote, so `{"later":1}` gives column 8, while a missing field shows
  // only at the closing brace, so `{"email":"e"}` gives 13. In the failing catalogue, 11
  // characters open the text, TARGET takes 154 and a comma makes 166; the closing quote of "tcp"
  // comes 58 characters later, at 224.
  const std::vector<Case> cases = {
      {"LoginResponse", R"({"token":"t","refresh_token":"r","expires_in":60})", "ok"},
      {"AccountResponse", R"({"email":"e","is_admin":false,"extra":[[{}]]})", "ok"},
      {"AccountResponse", R"({"email":"e"})", "missing field `is_admin` at line 1 column 13"},
      {"RelayNetwork", "{}", "missing field `nodes` at line 1 column 2"},
      {"RelayNetwork", R"({"nodes":[]})", "missing field `links` at line 1 column 12"},
      {"RelayHopLatency", R"(["a","b"])",
       "invalid length 2, expected struct RelayHopLatency with 3 elements at line 1 column 9"},
      {"client.PhysicalRelayProbeCatalogResponse",
       R"({"relays":[)" + TARGET + R"(],"sampled_at":1,"note":{"x":1}})", "ok"},
      // One target of another protocol fails the whole catalogue.
      {"client.PhysicalRelayProbeCatalogResponse",
       R"({"relays":[)" + TARGET + "," +
           R"({"probe_id":"p2","logical_region_id":"eu","protocol":"tcp"}],"sampled_at":1})",
       "unknown variant `tcp`, expected `udp_echo_v1` at line 1 column 224"},
      {"client.PhysicalRelayLink",
       R"({"from_relay_id":"a","to_relay_id":"b","healthy":true,"sampled_at":3,"x":null})", "ok"},
      {"client.V1Gen2SetupFailure", R"({"slug":"a","step":1,"attempts":1,"later":[{}]})", "ok"},
      {"client.V1Gen2Acknowledgement", R"({"later":1})",
       "unknown field `later`, expected one of `request_id`, `selection_revision`, "
       "`service_epoch`, `state`, `status_budget_ms`, `refusal`, `applications`, `diagnostics`, "
       "`unavailable_games`, `setup_failures`, `notice` at line 1 column 8"},
      // The notice's records skip what they do not know; the diagnostic page's refuse it.
      {"client.V1Gen2MapDestination", R"({"destination":3,"relays":["a"],"later":{"x":[]}})",
       "ok"},
      {"client.V1Gen2RelayMetrics", R"({"ping_ms":1,"jitter_ms":null})",
       "missing field `loss_permille` at line 1 column 30"},
      {"client.V1Gen2ServiceDiagnosticPage", R"({"after":0,"later":1})",
       "unknown field `later`, expected one of `after`, `next`, `oldest`, `newest`, "
       "`overwritten`, `expired`, `more`, `gap`, `saturated`, `events` at line 1 column 18"},
      {"V1SetTicketResponse", "[]",
       "invalid length 0, expected struct V1SetTicketResponse with 2 elements at line 1 column 2"},
      {"client.PhysicalRelayLink", R"(["a","b"])",
       "invalid length 2, expected struct PhysicalRelayLink with 5 elements at line 1 column 9"},
      // The status family: unknown keys skipped, the later members defaulted.
      {"client.V1ServiceStatus", R"({"state":"idle","physical_path":[],"new":{"x":[1]}})", "ok"},
      {"V1ServiceStatus", R"({"state":"idle","physical_path":[]})",
       "missing field `revision` at line 1 column 35"},
      {"client.V1ServiceStatus", R"(["idle", null, null, []])",
       "invalid length 4, expected struct V1ServiceStatus with 22 elements at line 1 column 24"},
      {"client.V1WatchStatus", "[]", "ok"},
      {"client.V1UdpDropReasons", R"({"malformed":null})",
       "invalid type: null, expected u64 at line 1 column 17"},
      // The Gen2 map ping's replies: strict, but for the registered device.
      {"client.RegisteredDeviceReply", R"({"registered_device_id":"d","x":1})", "ok"},
      {"RegisteredDeviceReply", R"({"registered_device_id":"d","x":1})",
       "unknown field `x`, expected `registered_device_id` at line 1 column 31"},
      {"client.Gen2InitialRouteResponse", R"({"choices":[],"x":1})",
       "unknown field `x`, expected `choices` or `plans` at line 1 column 17"},
      // The device registration answer and the challenge are strict.
      {"Reply", R"({"device_id":"d","address":"a","x":1})",
       "unknown field `x`, expected `device_id` or `address` at line 1 column 34"},
      {"client.InstallationChallenge", R"({"schema":1})",
       "missing field `installation` at line 1 column 12"},
      // The saved library and the catalogue skip what they do not know.
      {"AutoRoutingSettings", R"({"games":{"a":{"locations":[{"path":"p","source":"x"}]}}})",
       "unknown variant `x`, expected `publisher` or `confirmed` at line 1 column 52"},
      {"client.GameCatalogResponse", R"({"updated_at":1,"games":[],"extra":1})",
       "missing field `version` at line 1 column 37"},
  };
  for (const auto& c : cases) {
    auto outcome = decode_record(c.record, c.input);
    // An unknown record name ends the test here, so a misspelled name is not mistaken for a
    // decoding error.
    ASSERT_TRUE(outcome.known_record) << c.record;
    // A success is turned into the word "ok", so one comparison catches a wrong text, an
    // unexpected refusal and an unexpected acceptance.
    EXPECT_EQ(outcome.ok ? "ok" : outcome.error_text, c.expect) << c.record << " " << c.input;
  }
}

// The service's strict reading of a record and the client's lenient one sit side by side.
TEST(ClientRecords, TheServiceNamesKeepTheServiceRules) {
  // 200 arrays inside one another, closed again, form a valid JSON value that is costly only in
  // its depth.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The four known members are valid, so the unknown `x` with its deep value is the only thing the
  // two readings can disagree on.
  const std::string text = R"({"from_relay_id":"a","to_relay_id":"b","healthy":true,)"
                           R"("sampled_at":3,"x":)" + deep + "}";
  EXPECT_TRUE(decode_record("client.PhysicalRelayLink", text).ok);
  auto service = decode_record("PhysicalRelayLink", text);
  // A name that is not known could also come back as not ok, so the name is checked before the
  // refusal is.
  ASSERT_TRUE(service.known_record);
  // Only the refusal is pinned, not its text.
  EXPECT_FALSE(service.ok);
}

// Reading prints "ok" or the error text with a newline, while `--write` prints the record alone,
// without one. The written members come in the record's own order, whatever the input's: a
// password given before the email comes out after it. Unknown members are dropped, as `other` is
// from SessionStopRequest, and absent optional ones are written as null.
TEST(ClientRecords, ProbeProgramReadsAndWrites) {
  struct Case {
    std::string arguments;
    std::string input;
    std::string output;
    // 0 for a record that was read, 1 for one that was refused.
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"AccountResponse", R"({"is_admin":true,"email":"a@b"})", "ok\n", 0},
      {"RelayNetwork", R"({"nodes":[],"nodes":[]})",
       "duplicate field `nodes` at line 1 column 19\n", 1},
      {"--write ClientLoginRequest", R"({"password":"p","email":"e"})",
       R"({"email":"e","password":"p","device_hash":null,"install_key_hash":null})", 0},
      {"--write SessionStopRequest", R"({"device_id":"d","other":1})", R"({"device_id":"d"})", 0},
      {"--write V1SetTicketRequest",
       R"({"want_standby":false,"route_set_id":"r","device_id":"d","game_slug":"g",)"
       R"("exit_region_id":"eu"})",
       R"({"route_set_id":"r","device_id":"d","game_slug":"g","exit_region_id":"eu",)"
       R"("exit_relay_id":null,"want_standby":false})",
       0},
      {"--write V1InterfaceMeasurement", R"({"interface_id":"i","latencies":[]})",
       R"({"interface_id":"i","interface_kind":null,"latencies":[]})", 0},
  };
  for (const auto& c : cases) {
    int status = 0;
    EXPECT_EQ(quorvan::testing::run_wire_probe(c.arguments, c.input, status), c.output)
        << c.arguments;
    // WEXITSTATUS means something only for a process that exited by itself, so a probe killed by a
    // signal stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.arguments;
  }
  // Rewriting inside the test process is checked for success only, with `public_key` as the one
  // member given.
  EXPECT_TRUE(rewrite_record("DeviceRegisterRequest", R"({"public_key":"k"})").ok);
}

}  // namespace
