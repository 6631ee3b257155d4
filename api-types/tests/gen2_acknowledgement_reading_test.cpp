/*
 * Runs the same acknowledgement texts through the client's decoder and the service's reader and
 * records where they differ, then tests the readers of the notice and its parts. Both refuse
 * unknown keys at the top level, but the client skips them in several nested records that the
 * service reads strictly. Later tests cover defaults, null handling, integer ranges and repeated
 * keys.
 */
#include "api_types/pipe/gen2_acknowledgement_reading.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quorvan::api_types {
namespace {

// Sixteen ones, the length the service epoch needs.
std::string bytes16() {
  std::string out = "[";
  for (int i = 0; i < 16; ++i) out += i ? ",1" : "1";
  return out + "]";
}

// The client's strict records refuse an unknown key that its lenient ones skip; the service's
// own check of what it wrote refuses it everywhere.
TEST(Gen2AcknowledgementReading, StrictAtTheTopLenientInsideSetupFailures) {
  // The text stops just inside the applications array, so a row either adds an element or closes
  // the array with "]" and goes on with later members.
  const std::string head = R"({"request_id":1,"service_epoch":)" + bytes16() +
                           R"(,"state":"accepted_data","status_budget_ms":0,"applications":[)";
  // Left without its closing brace, so a row can add members to the failure record.
  const std::string failure = R"({"slug":"a","step":3,"attempts":1)";
  struct Case {
    std::string text;
    std::string client;
    std::string service;
  };
  // Shared by both columns of one row, since the two readers refuse an unknown top-level key with
  // the same words.
  const std::string top_unknown =
      "unknown field `later`, expected one of `request_id`, `selection_revision`, "
      "`service_epoch`, `state`, `status_budget_ms`, `refusal`, `applications`, `diagnostics`, "
      "`unavailable_games`, `setup_failures`, `notice`";
  // The client's leniency has limits. It skips unknown keys in a setup failure, its stop origin,
  // the notice and an unavailable status, but refuses them in an application entry and in a ready
  // status. It also refuses a repeated known key in a setup failure, although it skips unknown
  // ones there. The last row puts "later" before "state", so the key is met before the reader
  // knows which status it belongs to.
  const std::vector<Case> cases = {
      {head + "]}", "ok", "ok"},
      {head + R"(],"later":1})", top_unknown, top_unknown},
      {head + R"(],"setup_failures":[)" + failure + R"(,"later":1}]})", "ok",
       "unknown field `later`, expected one of `slug`, `step`, `native`, `ntstatus`, `attempts`, "
       "`driver_step`, `driver_status`, `stop_origin`"},
      {head + R"(],"setup_failures":[)" + failure +
           R"(,"stop_origin":{"kind":"udp_breaker","op":"arm","later":[[{}]]}}]})",
       "ok", "unknown field `later`, expected one of `kind`, `op`, `ntstatus`, `win32`"},
      {head + R"(],"notice":{"routing_paused":true,"later":{}}})", "ok",
       "unknown field `later`, expected one of `close_game_to_resume`, `stopping_in_background`, "
       "`routing_paused`, `direct_pending`, `game_files_changing`, `game_files_missing`, "
       "`playing_direct`, `direct_reasons`, `relay_quality`, `udp_routes`"},
      {head + R"({"slug":"a","status":{"state":"unavailable"},"later":1}]})",
       "unknown field `later`, expected one of `slug`, `application`, `status`",
       "unknown field `later`, expected one of `slug`, `application`, `status`"},
      {head + R"(],"setup_failures":[)" + failure + R"(,"slug":"b"}]})", "duplicate field `slug`",
       "duplicate field `slug`"},
      // A ready state without its guard: unknown, unprotected to the client.
      {head + R"({"slug":"a","status":{"state":"tcp_ready_restart_required","scope":1,)"
              R"("policy_generation":2,"grant_sequence":3,"remaining_ms":4}}]})",
       "ok", "missing field `udp_guard`"},
      {head + R"({"slug":"a","status":{"state":"tcp_ready_restart_required","scope":1,)"
              R"("policy_generation":2,"grant_sequence":3,"remaining_ms":4,"later":1}}]})",
       "unknown field `later`, expected one of `scope`, `policy_generation`, `grant_sequence`, "
       "`remaining_ms`, `udp_guard`",
       "unknown field `later`, expected one of `scope`, `policy_generation`, `grant_sequence`, "
       "`remaining_ms`, `udp_guard`"},
      {head + R"({"slug":"a","status":{"later":[1],"state":"unavailable"}}]})", "ok",
       "unknown field `later`, expected `state`"},
  };
  // Each text goes to both readers, and the expectations do not stop the loop, so one run reports
  // every row that differs.
  for (const auto& c : cases) {
    auto client = decode_gen2_acknowledgement(c.text);
    EXPECT_EQ(client ? "ok" : client.error().message, c.client) << c.text;
    auto service = read_v1_gen2_acknowledgement_json(c.text);
    EXPECT_EQ(service ? "ok" : service.error().message, c.service) << c.text;
  }
  // Accepting the text is only half the rule: the client must also record the missing guard as
  // unknown and unprotected, not as a guard that is present.
  auto guardless = decode_gen2_acknowledgement(
      head + R"({"slug":"a","status":{"state":"tcp_ready_restart_required","scope":1,)"
             R"("policy_generation":2,"grant_sequence":3,"remaining_ms":4}}]})");
  ASSERT_TRUE(guardless);
  // std::get throws if the status holds another alternative, so this line also confirms that the
  // ready state was chosen.
  EXPECT_EQ(std::get<V1Gen2TcpReadyRestartRequired>(guardless->applications.at(0).status.value)
                .udp_guard,
            V1Gen2UdpGuard::unknown_unprotected);
}

}  // namespace
}  // namespace quorvan::api_types

namespace quorvan::api_types {
namespace {

TEST(Gen2NoticeReading, DefaultsMapsAndRefusals) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"routing_paused":null})", "invalid type: null, expected a boolean"},
      {R"({"routing_paused":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"routing_paused":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"close_game_to_resume":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"relay_quality":[{"slug":"fra"}]})", "missing field `metrics`"},
      {R"({"udp_routes":{"a":{"destination":1}}})", "missing field `relays`"},
      {R"({"udp_routes":{"a":{"destination":4294967296,"relays":[]}}})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    auto notice = read_gen2_notice_json(c.text);
    EXPECT_EQ(notice ? "ok" : notice.error().message, c.outcome) << c.text;
  }

  auto empty = read_gen2_notice_json("{}");
  ASSERT_TRUE(empty);
  // An empty notice writes back as an empty object, so members at their defaults leave no key
  // behind.
  EXPECT_EQ(base::json::write_json(*empty), "{}");
  EXPECT_FALSE(empty->routing_paused || empty->stopping_in_background || empty->direct_pending);

  // Repeated keys in a map are not an error as repeated record members are: the later value wins,
  // so "b" ends as "late". The list of names keeps its order and its repeated "b".
  auto full = read_gen2_notice_json(
      R"({"later":[{"x":[1]}],"direct_reasons":{"b":"first","a":"held","b":"late"},)"
      R"("playing_direct":["b","a","b"],"udp_routes":{"z":{"destination":2,"relays":[]}}})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->direct_reasons, (std::map<std::string, std::string>{{"a", "held"},
                                                                      {"b", "late"}}));
  EXPECT_EQ(full->playing_direct, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(full->udp_routes.at("z").relays.empty());
}

TEST(Gen2NoticeReading, RelayMetricsAndDestinations) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // A jitter of null and a missing jitter both read as no value, while the ping is required. 65536
  // is one more than a u16 can hold, and -1 is refused by the same range check.
  const std::vector<Case> metrics = {
      {R"({"ping_ms":20,"loss_permille":3})", "ok"},
      {R"({"ping_ms":20,"jitter_ms":null,"loss_permille":3,"later":{}})", "ok"},
      {R"({"loss_permille":3})", "missing field `ping_ms`"},
      {R"({"ping_ms":20,"loss_permille":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"ping_ms":20,"jitter_ms":-1,"loss_permille":3})",
       "invalid value: integer `-1`, expected u16"},
  };
  for (const auto& c : metrics) {
    auto m = read_gen2_relay_metrics_json(c.text);
    EXPECT_EQ(m ? "ok" : m.error().message, c.outcome) << c.text;
    // Both accepted rows leave the jitter out or set it to null, so no value may appear in either.
    if (m) {
      EXPECT_FALSE(m->jitter_ms.has_value()) << c.text;
    }
  }
  auto quality = read_gen2_relay_quality_json(
      R"({"slug":"fra","metrics":{"ping_ms":9,"jitter_ms":2,"loss_permille":0}})");
  ASSERT_TRUE(quality);
  // Comparing the optional with a plain number also fails when it is empty, so presence needs no
  // separate check.
  EXPECT_EQ(quality->metrics.jitter_ms, 2);

  auto destination = read_gen2_map_destination_json(R"({"destination":7,"relays":[]})");
  ASSERT_TRUE(destination);
  EXPECT_FALSE(destination->relay_metrics || destination->direct_icmp_ms);
  // An empty relay list is accepted above, but leaving the key out is refused.
  auto without = read_gen2_map_destination_json(R"({"destination":7})");
  EXPECT_EQ(without ? "ok" : without.error().message, "missing field `relays`");
}

}  // namespace
}  // namespace quorvan::api_types
