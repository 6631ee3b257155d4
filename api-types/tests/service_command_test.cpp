// The two command envelopes: every variant read from both key orders and the array form, and
// the refusals with their exact texts and paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_types/status/command_api.hpp"
#include "api_types/pipe/gen2_diagnostics.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "api_types/status/service_command.hpp"
#include "support/command_fixtures.hpp"

namespace quorvan::api_types {
namespace {

using testing::kGame;
using testing::kRouting;
using testing::offer;

const std::string kOffer = offer();
const std::string kStartPayload =
    R"({"game":)" + std::string(kGame) + R"(,"primary":)" + kOffer + "}";

struct VariantCase {
  std::string tag;
  std::string payload;  // "null" for a variant without data
  std::size_t index;
};

const std::vector<VariantCase>& variant_cases() {
  static const std::vector<VariantCase> cases = {
      {"start", kStartPayload, 0},
      {"reserve_start", "null", 1},
      {"reserve_start_intent", R"({"intent":[9,1]})", 2},
      {"stop_intent", R"({"through":4})", 3},
      {"stop_session", R"({"lease":{"instance":7,"seq":3}})", 4},
      {"stop_through", R"({"lease":[7,3]})", 5},
      {"add_path", R"({"offer":)" + kOffer + R"(,"request_seq":2,"session_group":"g"})", 6},
      {"path_request_failed", R"({"request_seq":2,"reason":"","session_group":null})", 7},
      {"stop", "null", 8},
      {"prepare_update", "null", 9},
      {"cancel_update", "null", 10},
      {"status", "null", 11},
      {"add_group",
       R"({"request_seq":1,"route_set_id":"rs","primary":)" + kOffer + R"(,"standby":)" + kOffer +
           R"(,"server_time":[1,2,3,4]})",
       12},
      {"group_request_failed", R"({"request_seq":9,"reason":"no capacity"})", 13},
      {"reset_routes", "null", 14},
      {"update_routing", R"({"routing":)" + std::string(kRouting) + R"(,"optimize":true})", 15},
      {"wait_status", R"({"after":5,"timeout_ms":100})", 16},
      {"watch_games",
       R"({"revision":3,"games":[{"slug":"x","process_matchers":[]}],)"
       R"("lease_ms":30000})",
       17},
  };
  return cases;
}

TEST(ServiceCommand, EveryVariantReadsTheSameFromEveryForm) {
  ASSERT_EQ(variant_cases().size(), 18u);
  for (const VariantCase& c : variant_cases()) {
    const std::string tag = "\"" + c.tag + "\"";
    std::vector<std::string> forms = {
        R"({"command":)" + tag + R"(,"payload":)" + c.payload + "}",
        R"({"payload":)" + c.payload + R"(,"command":)" + tag + "}",
        R"({"note":{"a":[1]},"payload":)" + c.payload + R"(,"command":)" + tag + R"(,"x":0})",
        "[" + tag + "," + c.payload + "]",
    };
    if (c.payload == "null") {
      forms.push_back(R"({"command":)" + tag + "}");
      forms.push_back(R"({"command":{)" + tag + R"(:null}})");
    }
    std::optional<V1ServiceCommand> first;
    for (const std::string& form : forms) {
      auto command = read_v1_service_command(form);
      ASSERT_TRUE(command.ok()) << form << ": " << command.error().text_with_path();
      EXPECT_EQ(command->value.index(), c.index) << form;
      if (!first) {
        first = *command;
      } else {
        EXPECT_EQ(*command, *first) << form;
      }
    }
  }
}

// What the client writes for each command reads back through the service's reader as the same
// command; a command without payload is written without the key.
TEST(ServiceCommand, EveryWrittenCommandReadsBack) {
  for (const VariantCase& c : variant_cases()) {
    auto command = read_v1_service_command(R"({"command":")" + c.tag + R"(","payload":)" +
                                           c.payload + "}");
    ASSERT_TRUE(command.ok()) << c.tag;
    const std::string written = base::json::write_json(*command);
    EXPECT_EQ(written.rfind(R"({"command":")" + c.tag + "\"", 0), 0u) << written;
    EXPECT_EQ(written.find("\"payload\"") != std::string::npos, c.payload != "null") << written;
    auto back = read_v1_service_command(written);
    ASSERT_TRUE(back.ok()) << written << ": " << back.error().text_with_path();
    EXPECT_EQ(*back, *command) << written;
  }
}

template <class Payload>
Payload payload_of(const std::string& tag, const std::string& payload) {
  auto command =
      read_v1_service_command(R"({"command":")" + tag + R"(","payload":)" + payload + "}");
  EXPECT_TRUE(command.ok()) << payload << ": " << command.error().text_with_path();
  if (!command) return {};
  const auto* p = std::get_if<Payload>(&command->value);
  EXPECT_NE(p, nullptr) << payload;
  return p != nullptr ? *p : Payload{};
}

TEST(ServiceCommand, DefaultsAndNullOptionalMembers) {
  auto start = payload_of<V1ServiceCommand::Start>("start", kStartPayload);
  EXPECT_FALSE(start.manual);
  EXPECT_FALSE(start.standby || start.routing || start.server_time || start.lease);
  EXPECT_EQ(start.game.slug, "demo");
  EXPECT_EQ(start.primary.ingress_tls_name, "relay.example");

  auto with_nulls = payload_of<V1ServiceCommand::Start>(
      "start", R"({"game":)" + std::string(kGame) + R"(,"primary":)" + kOffer +
                   R"(,"standby":null,"routing":null,"server_time":null,"lease":null})");
  EXPECT_EQ(with_nulls, start);

  auto full = payload_of<V1ServiceCommand::Start>(
      "start", R"({"manual":true,"game":)" + std::string(kGame) + R"(,"primary":)" + kOffer +
                   R"(,"standby":)" + kOffer + R"(,"routing":)" + std::string(kRouting) +
                   R"(,"lease":[7,3]})");
  EXPECT_TRUE(full.manual);
  ASSERT_TRUE(full.standby && full.routing && full.lease);
  EXPECT_EQ(full.routing->candidates.size(), 1u);
  EXPECT_EQ(full.lease->seq, 3u);

  auto path = payload_of<V1ServiceCommand::AddPath>("add_path", R"({"offer":)" + kOffer + "}");
  EXPECT_FALSE(path.request_seq || path.session_group || path.server_time);
  auto path_nulls = payload_of<V1ServiceCommand::AddPath>(
      "add_path", R"({"offer":)" + kOffer + R"(,"request_seq":null,"session_group":null})");
  EXPECT_EQ(path_nulls, path);

  EXPECT_EQ(payload_of<V1ServiceCommand::WaitStatus>("wait_status", R"({"after":1})").timeout_ms,
            0u);
  auto watch = payload_of<V1ServiceCommand::WatchGames>(
      "watch_games", R"({"games":[],"lease_ms":1,"note":[{"a":1}]})");
  EXPECT_EQ(watch.revision, 0u);
  EXPECT_EQ(watch.lease_ms, 1u);
  EXPECT_FALSE(payload_of<V1ServiceCommand::UpdateRouting>(
                   "update_routing", R"({"routing":)" + std::string(kRouting) + "}")
                   .optimize);
  EXPECT_EQ(payload_of<V1ServiceCommand::PathRequestFailed>(
                "path_request_failed", R"({"request_seq":18446744073709551615,"reason":"x"})")
                .request_seq,
            18446744073709551615u);
  // A key written with an escape matches once decoded; one that differs in case is skipped.
  EXPECT_EQ(
      payload_of<V1ServiceCommand::StopIntent>("stop_intent", R"({"thr\u006fugh":3,"Through":9})")
          .through,
      3u);
}

struct Refusal {
  std::string body;
  std::string detail;  // the path, ": ", then the message; position left out
};

std::string detail_without_position(const base::json::ReadError& error) {
  base::json::ReadError bare = error;
  bare.line = 0;
  return read_error_detail(bare);
}

constexpr std::string_view kAllTags =
    "`start`, `reserve_start`, `reserve_start_intent`, `stop_intent`, `stop_session`, "
    "`stop_through`, `add_path`, `path_request_failed`, `stop`, `prepare_update`, "
    "`cancel_update`, `status`, `add_group`, `group_request_failed`, `reset_routes`, "
    "`update_routing`, `wait_status`, `watch_games`";

TEST(ServiceCommand, Refusals) {
  const std::string tags(kAllTags);
  const std::vector<Refusal> cases = {
      // The envelope.
      {R"({"command":"restart"})", "command: unknown variant `restart`, expected one of " + tags},
      {R"({"command":"Stop"})", "command: unknown variant `Stop`, expected one of " + tags},
      {"{}", "missing field `command`"},
      {R"({"payload":null})", "missing field `command`"},
      {R"({"command":"start"})", "missing field `payload`"},
      {R"({"command":"stop_session","note":1})", "missing field `payload`"},
      {R"({"command":"stop","command":"stop"})", "duplicate field `command`"},
      {R"({"command":"stop","payload":null,"command":"stop"})", "duplicate field `command`"},
      {R"({"command":"stop","payload":null,"payload":null})", "duplicate field `payload`"},
      {R"({"payload":null,"payload":null,"command":"stop"})", "duplicate field `payload`"},
      {R"("stop")",
       "invalid type: string \"stop\", expected adjacently tagged enum V1ServiceCommand"},
      {"[]", "invalid length 0, expected adjacently tagged enum V1ServiceCommand"},
      {R"(["stop"])", "invalid length 1, expected adjacently tagged enum V1ServiceCommand"},
      {R"([5,null])", "[0]: invalid type: integer `5`, expected variant identifier"},
      {R"({"command":5})", "command: expected value"},
      {R"(["stop",null,null])", "trailing characters"},
      {R"({"note":[1 2],"command":"stop"})", "note: expected `,` or `]`"},
      // Payloads of variants without data.
      {R"({"command":"status","payload":{}})",
       "payload: invalid type: map, expected unit variant V1ServiceCommand::Status"},
      {R"({"payload":{},"command":"status"})",
       "invalid type: map, expected unit variant V1ServiceCommand::Status"},
      {R"({"command":"stop","payload":[]})",
       "payload: invalid type: sequence, expected unit variant V1ServiceCommand::Stop"},
      {R"(["reset_routes",false])",
       "[1]: invalid type: boolean `false`, expected unit variant V1ServiceCommand::ResetRoutes"},
      // Struct payloads: objects only.
      {R"({"command":"start","payload":null})",
       "payload: invalid type: null, expected struct variant V1ServiceCommand::Start"},
      {R"({"command":"add_path","payload":[{}]})",
       "payload: invalid type: sequence, expected struct variant V1ServiceCommand::AddPath"},
      {R"({"payload":[[7,3]],"command":"stop_session"})",
       "invalid type: sequence, expected struct variant V1ServiceCommand::StopSession"},
      {R"({"command":"wait_status","payload":"1"})",
       "payload: invalid type: string \"1\", expected struct variant "
       "V1ServiceCommand::WaitStatus"},
      // Missing members, first in declaration order.
      {R"({"command":"start","payload":{}})", "payload: missing field `game`"},
      {R"({"command":"watch_games","payload":{"revision":1}})", "payload: missing field `games`"},
      {R"({"command":"path_request_failed","payload":{"request_seq":1}})",
       "payload: missing field `reason`"},
      {R"({"command":"add_group","payload":{}})", "payload: missing field `request_seq`"},
      {R"({"command":"add_group","payload":{"request_seq":1}})",
       "payload: missing field `primary`"},
      {R"({"command":"add_path","payload":{"session_group":"g"}})",
       "payload: missing field `offer`"},
      {R"({"command":"reserve_start_intent","payload":{"intent":{"attempt":1}}})",
       "payload.intent: missing field `generation`"},
      {R"({"command":"stop_intent","payload":{"lease":[1,2]}})",
       "payload: missing field `through`"},
      // Member values.
      {R"({"command":"start","payload":{"manual":null}})",
       "payload.manual: invalid type: null, expected a boolean"},
      {R"({"command":"update_routing","payload":{"routing":null}})",
       "payload.routing: invalid type: null, expected struct V1RoutingConfig"},
      {R"({"command":"update_routing","payload":{"routing":)" + std::string(kRouting) +
           R"(,"optimize":null}})",
       "payload.optimize: invalid type: null, expected a boolean"},
      {R"({"command":"stop_session","payload":{"lease":[7]}})",
       "payload.lease: invalid length 1, expected struct V1StartLease with 2 elements"},
      {R"({"command":"group_request_failed","payload":{"request_seq":1,"reason":5}})",
       "payload.reason: invalid type: integer `5`, expected a string"},
      {R"({"command":"group_request_failed","payload":{"request_seq":-1,"reason":""}})",
       "payload.request_seq: invalid value: integer `-1`, expected u64"},
      {R"({"command":"group_request_failed","payload":{"request_seq":"5","reason":""}})",
       "payload.request_seq: invalid type: string \"5\", expected u64"},
      {R"({"command":"wait_status","payload":{"after":1,"timeout_ms":4294967296}})",
       "payload.timeout_ms: invalid value: integer `4294967296`, expected u32"},
      {R"({"command":"add_path","payload":{"session_group":null,"session_group":"g"}})",
       "payload: duplicate field `session_group`"},
      {R"({"command":"start","payload":{"game":{"slug":"d","display_name":"D",)"
       R"("process_matchers":[{"executable":"a"},{"publisher":"p"}]}}})",
       "payload.game.process_matchers[1]: missing field `executable`"},
      {R"({"command":"watch_games","payload":{"games":[{"slug":"x","process_matchers":[]},)"
       R"({"slug":"y","process_matchers":[],"hold":1}],"lease_ms":1}})",
       "payload.games[1].hold: invalid type: integer `1`, expected a boolean"},
      {R"({"command":"update_routing","payload":{"routing":{"route_set_id":"rs",)"
       R"("candidates":[],"links":[["a","b",1],["a","b"]]}}})",
       "payload.routing.links[1]: invalid length 2, expected struct V1RegionLink with 3 "
       "elements"},
      {R"({"command":"add_path","payload":{"offer":{"ticket":{"claims":[]}}}})",
       "payload.offer.ticket.claims: invalid length 0, expected struct V1RouteClaims with 12 "
       "elements"},
      // A payload that came before its tag has no path of its own.
      {R"({"payload":{"through":"x"},"command":"stop_intent"})",
       "invalid type: string \"x\", expected u64"},
  };
  for (const Refusal& c : cases) {
    auto command = read_v1_service_command(c.body);
    ASSERT_FALSE(command.ok()) << c.body;
    EXPECT_EQ(detail_without_position(command.error()), c.detail) << c.body;
  }
}

TEST(ServiceCommand, RefusalPositionLiesWhereReadingStopped) {
  struct Case {
    std::string body;
    std::size_t column;
  };
  const std::vector<Case> cases = {
      {R"({"command":"Stop"})", 17},                                   // the tag's closing quote
      {R"({"command":"start"})", 19},                                  // the closing brace
      {R"({"command":5})", 12},                                        // the offending character
      {R"({"payload":{"through":"x"},"command":"stop_intent"})", 51},  // after the tag
  };
  for (const Case& c : cases) {
    auto command = read_v1_service_command(c.body);
    ASSERT_FALSE(command.ok()) << c.body;
    EXPECT_EQ(command.error().line, 1u) << c.body;
    EXPECT_EQ(command.error().column, c.column) << c.body;
  }
}

std::string gen2_error(const std::string& text) {
  auto command = base::json::read_json<V1Gen2ClientCommand>(text);
  EXPECT_FALSE(command.ok()) << text;
  return command ? std::string() : command.error().message;
}

TEST(Gen2ClientCommand, BothKeyOrdersReadEqual) {
  const std::string direct =
      R"({"application":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,)"
      R"(27,28,29,30,31,32],"selection_generation":1,"selection_revision":2,"intent_revision":3})";
  auto tag_first =
      base::json::read_json<V1Gen2ClientCommand>(R"({"command":"direct","data":)" + direct + "}");
  auto data_first = base::json::read_json<V1Gen2ClientCommand>(R"({"data":)" + direct +
                                                               R"(,"command":"direct"})");
  auto array = base::json::read_json<V1Gen2ClientCommand>(R"(["direct",)" + direct + "]");
  ASSERT_TRUE(tag_first.ok() && data_first.ok() && array.ok());
  for (const auto* c : {&*tag_first, &*data_first, &*array}) {
    const auto* d = std::get_if<V1Gen2Direct>(&c->value);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->application[31], 32);
    EXPECT_EQ(d->intent_revision, 3u);
  }
}

TEST(Gen2ClientCommand, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"command":"status","data":{"selection_revision":1},"note":1})",
       "invalid value: string \"note\", expected \"command\" or \"data\""},
      {R"({"command":"status"})", "missing field `data`"},
      {R"({"data":{}})", "missing field `command`"},
      {R"({"command":"status","command":"status"})", "duplicate field `command`"},
      {R"({"data":{},"data":{}})", "duplicate field `data`"},
      {R"({"command":"restart","data":{}})",
       "unknown variant `restart`, expected one of `credentials`, `selection`, `direct`, "
       "`status`, `diagnostics`"},
      {"[]", "invalid length 0, expected adjacently tagged enum V1Gen2ClientCommand"},
      {R"(["status"])", "invalid length 1, expected adjacently tagged enum V1Gen2ClientCommand"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum V1Gen2ClientCommand"},
      {R"({"command":"status","data":null})",
       "invalid type: null, expected struct variant V1Gen2ClientCommand::Status"},
      {R"({"command":"direct","data":[]})",
       "invalid type: sequence, expected struct variant V1Gen2ClientCommand::Direct"},
      {R"({"command":"status","data":{"selection_revision":1,"note":1}})",
       "unknown field `note`, expected `selection_revision`"},
      {R"({"command":"diagnostics","data":{"Scope":1}})",
       "unknown field `Scope`, expected one of `selection_revision`, `application`, `scope`, "
       "`driver_epoch`, `native_after`, `service_after`, `limit`"},
      {R"({"command":"credentials","data":{"refresh":"true","assertion":"a","bearer":"b"}})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"command":"credentials","data":{"refresh":true,"assertion":"a","bearer":"b","x":1}})",
       "unknown field `x`, expected one of `refresh`, `assertion`, `bearer`"},
      {R"({"command":"selection","data":{"revision":1,"games":[{"slug":"s"}]}})",
       "missing field `verified_paths`"},
      {R"({"command":"selection","data":{"revision":1,"games":[{"slug":"s","relay_path":null,)"
       R"("verified_paths":[]}]}})",
       "invalid type: null, expected a sequence"},
      {R"({"command":"selection","data":{"revision":1,"games":[{"slug":"s","verified_paths":[],)"
       R"("hold":true}]}})",
       "unknown field `hold`, expected one of `slug`, `route_city`, `relay_path`, "
       "`verified_paths`"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(gen2_error(text), message) << text;
}

TEST(Gen2ClientCommand, SelectedGameDefaults) {
  auto command = base::json::read_json<V1Gen2ClientCommand>(
      R"({"command":"selection","data":{"revision":1,"games":[{"slug":"s","route_city":null,)"
      R"("verified_paths":["p"]},["t","c",["r"],[]]]}})");
  ASSERT_TRUE(command.ok()) << command.error().text();
  const auto& games = std::get<V1Gen2Selection>(command->value).games;
  ASSERT_EQ(games.size(), 2u);
  EXPECT_FALSE(games[0].route_city);
  EXPECT_TRUE(games[0].relay_path.empty());
  EXPECT_EQ(games[1].route_city, "c");
  EXPECT_EQ(games[1].relay_path, std::vector<std::string>{"r"});
}

std::string diagnostic_request(std::string_view members) {
  return R"({"command":"diagnostics","data":{"selection_revision":1,"application":[1,0,0,0,0,)"
         R"(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"scope":1,)" +
         std::string(members) + "}}";
}

TEST(Gen2DiagnosticRequest, ReadThenShapeChecked) {
  const std::string epoch = R"("driver_epoch":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1],)";
  const std::string zero_epoch = R"("driver_epoch":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)";
  struct Case {
    std::string members;
    bool valid;
  };
  const std::vector<Case> cases = {
      {R"("native_after":0,"service_after":0,"limit":16)", true},
      {R"("driver_epoch":null,"native_after":0,"service_after":0,"limit":1)", true},
      {R"("native_after":0,"service_after":0,"limit":17)", false},
      {R"("native_after":0,"service_after":0,"limit":0)", false},
      {R"("native_after":5,"service_after":0,"limit":4)", false},
      {epoch + R"("native_after":5,"service_after":7,"limit":4)", true},
      {zero_epoch + R"("native_after":5,"service_after":7,"limit":4)", false},
      {epoch + R"("native_after":18446744073709551615,"service_after":7,"limit":4)", false},
      {epoch + R"("native_after":1,"service_after":18446744073709551615,"limit":4)", false},
  };
  for (const Case& c : cases) {
    auto command = base::json::read_json<V1Gen2ClientCommand>(diagnostic_request(c.members));
    ASSERT_TRUE(command.ok()) << c.members << ": " << command.error().text();
    EXPECT_EQ(is_valid_gen2_diagnostic_request(std::get<V1Gen2DiagnosticRequest>(command->value)),
              c.valid)
        << c.members;
  }
  V1Gen2DiagnosticRequest zero_fields;
  zero_fields.limit = 1;
  zero_fields.application[0] = 1;
  EXPECT_FALSE(is_valid_gen2_diagnostic_request(zero_fields));  // revision and scope 0
  zero_fields.selection_revision = 1;
  zero_fields.scope = 1;
  EXPECT_TRUE(is_valid_gen2_diagnostic_request(zero_fields));
  zero_fields.application[0] = 0;
  EXPECT_FALSE(is_valid_gen2_diagnostic_request(zero_fields));

  EXPECT_EQ(
      gen2_error(diagnostic_request(R"("native_after":0,"service_after":0,"limit":4294967296)")),
      "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(
      gen2_error(diagnostic_request(R"("native_after":0,"service_after":0,"limit":1,"page":1)")),
      "unknown field `page`, expected one of `selection_revision`, `application`, `scope`, "
      "`driver_epoch`, `native_after`, `service_after`, `limit`");
}

}  // namespace
}  // namespace quorvan::api_types
