#include "api_types/backend/route_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/read_outcome.hpp"

namespace quorvan::api_types {
namespace {

using testing::read_outcome;

constexpr std::string_view kChoice =
    R"({"slug":"game","exit_relay_id":"fra-1","logical_route_id":"eu1","measured_ip":"192.0.2.1",)"
    R"("estimated_client_to_exit_ms":12})";
constexpr std::string_view kLink =
    R"({"from_relay_id":"fra-1","to_relay_id":"ams-1","latency_ms":4,"healthy":true,"sampled_at":9})";

struct Case {
  std::string text;
  std::string outcome;
};

TEST(Gen2InitialRouteResponse, ReadsByStrictRules) {
  const std::string choice(kChoice);
  const std::string plan =
      R"({"slug":"game","candidates":[)" + choice + R"(],"links":[)" + std::string(kLink) + "]";
  const std::vector<Case> cases = {
      {R"({"choices":[]})", "ok"},
      {R"({"choices":[],"plans":null})", "invalid type: null, expected a sequence"},
      {R"({"plans":[]})", "missing field `choices`"},
      {R"({"choices":[],"trace":1})", "unknown field `trace`, expected `choices` or `plans`"},
      {R"({"choices":[)" + choice + "]}", "ok"},
      {R"({"choices":[{"slug":"g","exit_relay_id":"e","logical_route_id":"r","measured_ip":"ip",)"
       R"("estimated_client_to_exit_ms":12.0}]})",
       "invalid type: floating point `12.0`, expected u32"},
      {R"({"choices":[{"slug":"g","exit_relay_id":"e","logical_route_id":"r","measured_ip":"ip",)"
       R"("estimated_client_to_exit_ms":1e3}]})",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"choices":[{"slug":"g","exit_relay_id":"e","logical_route_id":"r","measured_ip":"ip",)"
       R"("estimated_client_to_exit_ms":-1}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"choices":[{"slug":"g","exit_relay_id":"e","logical_route_id":"r","measured_ip":"ip",)"
       R"("estimated_client_to_exit_ms":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"choices":[{"slug":"g","exit_relay_id":"e","logical_route_id":"r","measured_ip":"ip",)"
       R"("estimated_client_to_exit_ms":1,"note":""}]})",
       "unknown field `note`, expected one of `slug`, `exit_relay_id`, `logical_route_id`, "
       "`measured_ip`, `estimated_client_to_exit_ms`"},
      {R"({"choices":[],"plans":[)" + plan + "}]}", "ok"},
      {R"({"choices":[],"plans":[)" + plan + R"(,"udp_paths":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"choices":[],"plans":[{"slug":"game","candidates":[]}]})", "missing field `links`"},
      {R"({"choices":[],"plans":[)" + plan +
           R"(,"udp_paths":[{"relays":["a"],"client_to_exit_ms":1,"x":0}]}]})",
       "unknown field `x`, expected `relays` or `client_to_exit_ms`"},
      {R"({"choices":[],"plans":[{"slug":"game","candidates":[],"links":[{"from_relay_id":"a",)"
       R"("to_relay_id":"b","latency_ms":4294967296,"healthy":true,"sampled_at":1}]}]})",
       "invalid value: integer `4294967296`, expected u32"},
      // Links keep their lenient rule inside the strict plan.
      {R"({"choices":[],"plans":[{"slug":"game","candidates":[],"links":[{"from_relay_id":"a",)"
       R"("to_relay_id":"b","healthy":true,"sampled_at":1,"extra":[]}]}]})",
       "ok"},
      {R"([[]])", "ok"},
      {R"([])", "invalid length 0, expected struct Gen2InitialRouteResponse with 2 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<Gen2InitialRouteResponse>(c.text), c.outcome) << c.text;
  }
}

TEST(Gen2InitialRouteResponse, KeepsWhatItRead) {
  std::string body = R"({"choices":[)" + std::string(kChoice) +
                     R"(],"plans":[{"slug":"game","candidates":[)" + std::string(kChoice) +
                     R"(],"links":[)" + std::string(kLink) +
                     R"(],"udp_paths":[{"relays":["fra-1","ams-1"],"client_to_exit_ms":20}]}]})";
  auto read = read_gen2_initial_route_response_json(body);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->choices.size(), 1u);
  EXPECT_EQ(read->choices[0].measured_ip, "192.0.2.1");
  EXPECT_EQ(read->choices[0].estimated_client_to_exit_ms, 12u);
  ASSERT_EQ(read->plans.size(), 1u);
  const auto& plan = read->plans[0];
  EXPECT_EQ(plan.candidates.size(), 1u);
  ASSERT_EQ(plan.links.size(), 1u);
  EXPECT_EQ(plan.links[0].to_relay_id, "ams-1");
  ASSERT_EQ(plan.udp_paths.size(), 1u);
  EXPECT_EQ(plan.udp_paths[0].relays, (std::vector<std::string>{"fra-1", "ams-1"}));
  EXPECT_EQ(plan.udp_paths[0].client_to_exit_ms, 20u);
}

TEST(Gen2DestinationPlan, ArrayForm) {
  const std::vector<Case> cases = {
      {R"(["game",[],[]])", "ok"},
      {R"(["game",[],[],[]])", "ok"},
      {R"(["game",[]])", "invalid length 2, expected struct Gen2DestinationPlan with 4 elements"},
      {R"(["game",[],[],[],1])", "trailing characters"},
      {R"(["game",[],[],[[["a"]]]])",
       "invalid length 1, expected struct Gen2UdpPath with 2 elements"},
      {R"(["game",[["g","e","r","ip"]],[]])",
       "invalid length 4, expected struct Gen2InitialRouteChoice with 5 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<Gen2DestinationPlan>(c.text), c.outcome) << c.text;
  }
  auto plan = base::json::read_json<Gen2DestinationPlan>(cases[0].text);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->slug, "game");
  EXPECT_TRUE(plan->candidates.empty() && plan->links.empty() && plan->udp_paths.empty());
}

std::string grant(std::string_view endpoint) {
  return R"({"exit":"fra-1","endpoint":)" + std::string(endpoint) +
         R"(,"request_hex":"00ff","reply_key_hex":"AB"})";
}

TEST(Gen2DestinationProbeGrants, EndpointIsASocketAddress) {
  const std::vector<Case> cases = {
      {"[]", "ok"},
      {"[" + grant(R"("[::1]:443")") + "]", "ok"},
      {"[" + grant(R"("192.0.2.1:53")") + "," + grant(R"("[2001:db8::5]:0")") + "]", "ok"},
      {"[" + grant(R"("relay.example:443")") + "]",
       R"(invalid value: string "relay.example:443", expected socket address)"},
      {"[" + grant(R"("::1:443")") + "]",
       R"(invalid value: string "::1:443", expected socket address)"},
      {"[" + grant(R"("192.0.2.1")") + "]",
       R"(invalid value: string "192.0.2.1", expected socket address)"},
      {"[" + grant(R"("192.0.2.1:65536")") + "]",
       R"(invalid value: string "192.0.2.1:65536", expected socket address)"},
      {"[" + grant("443") + "]", "invalid type: integer `443`, expected socket address"},
      {"[" + grant("null") + "]", "invalid type: null, expected socket address"},
      // A literal cut short by NUL must not pass as the literal before it.
      {"[" + grant(R"("192.0.2.1:53\u0000x")") + "]",
       "invalid value: string \"192.0.2.1:53\\0x\", expected socket address"},
      {"[" + grant(R"("[::1]:443")") + "," + R"({"exit":"x"})" + "]", "missing field `endpoint`"},
      {R"([{"exit":"e","endpoint":"[::1]:1","request_hex":"","reply_key_hex":"","ttl":1}])",
       "unknown field `ttl`, expected one of `exit`, `endpoint`, `request_hex`, `reply_key_hex`"},
      {R"([["e","[::1]:1",""]])",
       "invalid length 3, expected struct Gen2DestinationProbeGrant with 4 elements"},
      {"{}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = read_gen2_destination_probe_grants_json(c.text);
    EXPECT_EQ(read ? std::string("ok") : read.error().message, c.outcome) << c.text;
  }
  auto two = read_gen2_destination_probe_grants_json(cases[2].text);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(to_string((*two)[0].endpoint), "192.0.2.1:53");
  EXPECT_EQ(to_string((*two)[1].endpoint), "[2001:db8::5]:0");
  // The hexadecimal texts are kept as given, in either case, and are not decoded here.
  EXPECT_EQ((*two)[0].request_hex, "00ff");
  EXPECT_EQ((*two)[0].reply_key_hex, "AB");
}

}  // namespace
}  // namespace quorvan::api_types
