#include "api_types/gen2_acknowledgement_reading.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::api_types {
namespace {

std::string bytes16() {
  std::string out = "[";
  for (int i = 0; i < 16; ++i) out += i ? ",1" : "1";
  return out + "]";
}

// The client's strict records refuse an unknown key that its lenient ones skip; the service's
// own check of what it wrote refuses it everywhere.
TEST(Gen2AcknowledgementReading, StrictAtTheTopLenientInsideSetupFailures) {
  const std::string head = R"({"request_id":1,"service_epoch":)" + bytes16() +
                           R"(,"state":"accepted_data","status_budget_ms":0,"applications":[)";
  const std::string failure = R"({"slug":"a","step":3,"attempts":1)";
  struct Case {
    std::string text;
    std::string client;
    std::string service;
  };
  const std::string top_unknown =
      "unknown field `later`, expected one of `request_id`, `selection_revision`, "
      "`service_epoch`, `state`, `status_budget_ms`, `refusal`, `applications`, `diagnostics`, "
      "`unavailable_games`, `setup_failures`, `notice`";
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
  };
  for (const auto& c : cases) {
    auto client = decode_gen2_acknowledgement(c.text);
    EXPECT_EQ(client ? "ok" : client.error().message, c.client) << c.text;
    auto service = read_v1_gen2_acknowledgement_json(c.text);
    EXPECT_EQ(service ? "ok" : service.error().message, c.service) << c.text;
  }
}

}  // namespace
}  // namespace quorvan::api_types
