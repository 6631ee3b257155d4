/*
 * Checks how status records are read from JSON, from the key recognisers up to whole records. The
 * first test pins the positions the recognisers give to keys, and the later ones pass JSON text
 * through the readers. Outcomes are mostly compared as strings, either "ok" or the exact error
 * message, so a changed wording fails a test just as a changed rule does. The tests share no
 * state.
 */
#include "api_types/status/status_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::api_types {
namespace {

using Match = std::uint8_t (*)(std::string_view);

// Each recogniser's first and last key, its field count for a key it does not know, and the
// byte-for-byte rule (letter case and length count).
TEST(StatusFieldRecognition, FirstLastAndSkipPositions) {
  // A recogniser answers with the key's zero-based position, and `count` doubles as the answer for
  // an unknown key. With 22 fields, `state` gives 0, `watch` gives 21 and an unknown key 22, so a
  // new field moves the count.
  struct Case {
    Match match;
    std::string first;
    std::string last;
    std::uint8_t count;
  };
  const std::vector<Case> cases = {
      {match_v1_service_status_field, "state", "watch", 22},
      {match_v1_service_diagnostics_field, "service_version", "last_route_end", 37},
      {match_v1_driver_diagnostics_field, "armed", "process_exit_clears", 24},
      {match_v1_udp_drop_reasons_field, "malformed", "hold_cleared", 10},
      {match_v1_ticket_time_status_field, "reference", "last_accepted", 7},
      {match_v1_watch_status_field, "policy_revision", "hold_error", 7},
      {match_v1_route_set_status_field, "route_set_id", "held_datagrams", 35},
      {match_v1_route_preparation_field, "start_region", "settled_ms", 8},
      {match_v1_exit_group_status_field, "exit_region_id", "setup", 13},
      {match_v1_destination_status_field, "ordinal", "udp_socket_peers", 24},
      {match_v1_multipath_status_field, "primary_session_id", "optimize_checks_interrupted", 27},
      {match_v1_path_status_field, "path_id", "healthy", 11},
      {match_physical_relay_probe_target_field, "probe_id", "timeout_ms", 7},
      {match_route_estimate_response_field, "route_id", "hops", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.match(c.first), 0) << c.first;
    EXPECT_EQ(c.match(c.last), c.count - 1) << c.last;
    // Needs a key that begins with a lowercase ASCII letter, as every `first` above does: `state`
    // becomes `State`.
    std::string upper = c.first;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(c.match(upper), c.count) << upper;
    // One character short, one space too long, then empty: a recogniser that accepted a prefix or
    // an extension would fail here.
    EXPECT_EQ(c.match(c.first.substr(0, c.first.size() - 1)), c.count) << c.first;
    EXPECT_EQ(c.match(c.first + " "), c.count) << c.first;
    EXPECT_EQ(c.match(""), c.count);
  }
}

TEST(RouteEstimateReader, MembersAndDefaults) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // The record may come as an object or as an array read by position. The object form skips the
  // unknown `x` and lets `estimated_rtt_ms` be null or absent, but insists on `logical_regions`.
  // The array form fails with three elements, yet passes with four or six although the message
  // speaks of 7.
  const std::vector<Case> cases = {
      {R"({"route_id":"r","logical_regions":["eu"],"available":true})", "ok"},
      {R"({"route_id":"r","logical_regions":[],"available":false,"estimated_rtt_ms":null,)"
       R"("hops":[{"from":"a","to":"b","latency_ms":4}],"x":{}})",
       "ok"},
      {R"({"route_id":"r","available":true})", "missing field `logical_regions`"},
      {R"({"route_id":"r","logical_regions":[],"available":true,"hops":[{"from":"a","to":"b"}]})",
       "missing field `latency_ms`"},
      {R"(["r",[],true])",
       "invalid length 3, expected struct RouteEstimateResponse with 7 elements"},
      {R"(["r",[],true,null,[],null])", "ok"},
      {R"(["r",[],true,null])", "ok"},
      {R"({"route_id":"r","logical_regions":[],"available":null})",
       "invalid type: null, expected a boolean"},
      {R"({"route_id":"r","logical_regions":null,"available":true})",
       "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = read_route_estimate_response_json(c.text);
    EXPECT_EQ(r ? "ok" : r.error().message, c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace quorvan::api_types

namespace quorvan::api_types {
namespace {

using base::json::ReadRules;

// How the client's status reader treats the keys the recognisers do not know, an escaped key, and
// the optional nested records' null.
TEST(StatusFieldRecognition, TheClientsReadingOfKeysAndNulls) {
  // Left without its closing brace so that cases can append members.
  const std::string head = R"({"state":"idle","physical_path":[])";
  struct Case {
    std::string what;
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a capital letter", head + R"(,"State":"other"})", "ok"},
      {"an escaped letter", R"({"st\u0061te":"idle","physical_path":[],"state":"x"})",
       "duplicate field `state`"},
      {"a prefix and an extension", head + R"(,"stat":1,"states":[{}]})", "ok"},
      {"a null watch", head + R"(,"watch":null})", "ok"},
      {"a cut null watch", head + R"(,"watch":nul})", "expected ident"},
      {"a watch that is a number", head + R"(,"watch":1})",
       "invalid type: integer `1`, expected struct V1WatchStatus"},
      {"an empty watch", head + R"(,"watch":{}})", "ok"},
      {"a large unknown value, then a known key", head + R"(,"later":)" +
           std::string(1000, '[') + std::string(1000, ']') + R"(,"revision":7})",
       "ok"},
  };
  for (const auto& c : cases) {
    auto status = read_v1_service_status_json(c.text, ReadRules::client);
    EXPECT_EQ(status ? "ok" : status.error().message, c.outcome) << c.what;
  }
  // An "ok" alone would not show where the reader stood after the skip: `revision` behind the
  // nested arrays must still arrive as 7, and `State` must leave `state` at `idle`.
  auto later = read_v1_service_status_json(
      head + R"(,"later":)" + std::string(1000, '[') + std::string(1000, ']') +
          R"(,"revision":7,"State":"x"})",
      ReadRules::client);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->revision, 7u);
  EXPECT_EQ(later->state, "idle");
  EXPECT_FALSE(later->watch);

  // An empty object is enough for the drop reasons under the client's rules, but not for the route
  // estimate.
  auto drops = base::json::read_json<V1UdpDropReasons>("{}", base::json::ErrorPaths::omit,
                                                      ReadRules::client);
  EXPECT_TRUE(drops);
  auto estimate = read_route_estimate_response_json("{}");
  EXPECT_EQ(estimate ? "ok" : estimate.error().message, "missing field `route_id`");
}

}  // namespace
}  // namespace quorvan::api_types

namespace quorvan::api_types {
namespace {

// Reads one value with `read` under the client's rules: "none", "some" or the error's message.
template <class T>
std::string optional_outcome(base::json::ReadStatus (*read)(base::json::TextReader&,
                                                            std::optional<T>&),
                             std::string_view text) {
  base::json::TextReader r(text);
  r.set_rules(base::json::ReadRules::client);
  std::optional<T> out;
  base::json::ReadStatus st = read(r, out);
  // Runs only after a successful read, so an error from `read` is the one reported.
  if (st) st = r.finish();
  if (!st) return st.error().message;
  return out ? "some" : "none";
}

TEST(StatusFieldRecognition, OptionalNestedRecordsReadNullAsNone) {
  const auto watch = &read_optional_v1_watch_status_json;
  EXPECT_EQ(optional_outcome(watch, " null"), "none");
  EXPECT_EQ(optional_outcome(watch, "{}"), "some");
  // `nul` runs out of text while `nulL` has a wrong fourth character, hence two different errors.
  EXPECT_EQ(optional_outcome(watch, "nul"), "EOF while parsing a value");
  EXPECT_EQ(optional_outcome(watch, "nulL"), "expected ident");
  EXPECT_EQ(optional_outcome(watch, "1"), "invalid type: integer `1`, expected struct V1WatchStatus");
  // Unlike the watch status, this record has a required member even under the client's rules.
  EXPECT_EQ(optional_outcome(&read_optional_v1_route_set_status_json, "{}"),
            "missing field `affinity`");
  EXPECT_EQ(optional_outcome(&read_optional_v1_path_request_json, "null"), "none");
  EXPECT_EQ(optional_outcome(&read_optional_v1_first_contact_json, R"("x")"),
            "invalid type: string \"x\", expected struct V1FirstContact");
}

}  // namespace
}  // namespace quorvan::api_types
