// Records nested in local command payloads: defaults versus null, the array forms, and the
// agreement of the text and buffered readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api_types/pipe/routing_config.hpp"
#include "api_types/status/service_command.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "support/command_fixtures.hpp"

namespace quorvan::api_types {
namespace {

using testing::kClaims;
using testing::offer;
using testing::read_both;
using testing::ticket;

// Reads every input on both paths and expects the same value from each.
template <class T>
std::vector<T> read_all(const std::vector<std::string>& inputs) {
  std::vector<T> out;
  for (const std::string& input : inputs) {
    auto both = read_both<T>(input);
    EXPECT_TRUE(both.text.ok()) << input << ": " << both.text.error().text();
    EXPECT_TRUE(both.buffered.ok()) << input << ": " << both.buffered.error().text();
    if (!both.text || !both.buffered) continue;
    EXPECT_EQ(*both.text, *both.buffered) << input;
    out.push_back(*both.text);
  }
  return out;
}

template <class T>
void expect_all_equal(const std::vector<std::string>& inputs) {
  auto values = read_all<T>(inputs);
  ASSERT_EQ(values.size(), inputs.size());
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[0], values[i]) << inputs[i];
}

TEST(LocalRecords, EquivalentFormsReadEqual) {
  // Object in any key order, the array form, absent versus null optional members.
  expect_all_equal<V1TransportOffer>({
      offer(),
      offer(R"(,"interface_id":null)"),
      offer(R"(,"region":{"a":[1]},"Ticket":null)"),
      "[" + ticket() + R"(,"203.0.113.5:443","relay.example"])",
      "[" + ticket() + R"(,"203.0.113.5:443","relay.example",null])",
  });
  expect_all_equal<V1ServerTime>({
      R"({"unix_ms":5,"uncertainty_ms":2})",
      R"({"uncertainty_ms":2,"unix_ms":5,"sample_age_ms":null,"source":"ntp"})",
      "[5,2]",
      "[5,2,null,null]",
  });
  expect_all_equal<V1SignedTicket>({
      ticket(),
      R"({"mac":"cd","kid":"k1","claims":)" + std::string(kClaims) + "}",
      R"([[2,"s-1","acct","dev","grp-1",["game.exe"],"ab","demo","lr-1",["r1","r2"],)"
      R"(1700000000,1700000600],"cd"])",
  });
  expect_all_equal<V1ExitCandidate>({
      R"({"exit_region_id":"fra","logical_route_id":"lr","estimated_client_to_exit_ms":1,)"
      R"("physical_path":[],"exit_relay_id":"r"})",
      R"({"interface_id":null,"exit_region_id":"fra","logical_route_id":"lr",)"
      R"("estimated_client_to_exit_ms":1,"physical_path":[],"exit_relay_id":"r","score":1.5})",
      R"(["fra","lr",1,[],"r"])",
      R"(["fra","lr",1,[],"r",null])",
  });
  expect_all_equal<V1StartLease>({R"({"instance":7,"seq":3})", R"({"seq":3,"instance":7})", "[7,3]",
                                  R"({"instance":7,"seq":3,"extra":[{}]})"});
  expect_all_equal<V1ConnectionIntent>(
      {R"({"generation":9,"attempt":1})", "[9,1]", R"({"g\u0065neration":9,"attempt":1})"});
  expect_all_equal<V1RoutingConfig>({
      R"({"route_set_id":"rs","candidates":[]})",
      R"(["rs","",[]])",
      R"(["rs","",[],[],[null,null,[],null,false,[],false,false,false,null],false,0])",
      R"({"route_set_id":"rs","candidates":[],"max_exit_groups":0,"comment":{"x":[1]}})",
  });
}

TEST(LocalRecords, RoutingDefaults) {
  struct Case {
    std::string input;
    bool standby;
    std::optional<std::string> pinned;
    std::size_t excluded_relays;
  };
  const std::vector<Case> cases = {
      // No preferences at all: every switch off, standby included.
      {R"({"route_set_id":"rs","candidates":[]})", false, std::nullopt, 0},
      // Preferences given without `standby`: standby paths are kept.
      {R"({"route_set_id":"rs","candidates":[],"preferences":{}})", true, std::nullopt, 0},
      {R"({"route_set_id":"rs","candidates":[],"preferences":[]})", true, std::nullopt, 0},
      {R"({"route_set_id":"rs","candidates":[],"preferences":{"Standby":false}})", true,
       std::nullopt, 0},
      {R"({"route_set_id":"rs","candidates":[],)"
       R"("preferences":[null,null,[],null,false,[],false,false]})",
       false, std::nullopt, 0},
      {R"({"route_set_id":"rs","candidates":[],"preferences":)"
       R"({"pinned_exit_region_id":"fra","excluded_relay_ids":["r9","r9"]}})",
       true, "fra", 2},
  };
  for (const Case& c : cases) {
    auto values = read_all<V1RoutingConfig>({c.input});
    ASSERT_EQ(values.size(), 1u);
    const V1RoutingPreferences& p = values[0].preferences;
    EXPECT_EQ(p.standby, c.standby) << c.input;
    EXPECT_EQ(p.pinned_exit_region_id, c.pinned) << c.input;
    EXPECT_EQ(p.excluded_relay_ids.size(), c.excluded_relays) << c.input;
    EXPECT_FALSE(p.strict_ingress || p.game_wide_exit || p.direct_probes) << c.input;
    EXPECT_EQ(values[0].default_exit_region_id, "") << c.input;
    EXPECT_FALSE(values[0].physical_exits) << c.input;
  }
}

TEST(LocalRecords, OptionalTrailingMembersFromArrays) {
  auto times = read_all<V1ServerTime>({"[1,2,3]", "[1,2,3,4]"});
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0].sample_age_ms, 3u);
  EXPECT_FALSE(times[0].exported_boot_ms);
  EXPECT_EQ(times[1].exported_boot_ms, 4u);

  auto offers = read_all<V1TransportOffer>({offer(R"(,"interface_id":"eth0")")});
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].interface_id, "eth0");
}

TEST(LocalRecords, LinkLatencyBecomesNearestFloat) {
  struct Case {
    std::string rtt;
    float expected;
  };
  const std::vector<Case> cases = {
      {"12", 12.0F},
      {"-5", -5.0F},
      {"0.1", 0.1F},
      {"1e300", std::numeric_limits<float>::infinity()},
      {"-1e300", -std::numeric_limits<float>::infinity()},
      // Just above the largest float still rounds to it; half its step above rounds to infinity.
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"3.4028235677973366e38", std::numeric_limits<float>::infinity()},
      {"-3.4028235e38", std::numeric_limits<float>::lowest()},
      {"18446744073709551616", 18446744073709551616.0F},
  };
  for (const Case& c : cases) {
    auto links = read_all<V1RegionLink>({R"({"a":"x","b":"y","rtt_ms":)" + c.rtt + "}"});
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].rtt_ms, c.expected) << c.rtt;
  }
}

// The message (without position) from both reading paths.
template <class T>
void expect_refused(const std::string& input, const std::string& message) {
  auto both = read_both<T>(input);
  ASSERT_FALSE(both.text.ok()) << input;
  EXPECT_EQ(both.text.error().message, message) << input;
  ASSERT_FALSE(both.buffered.ok()) << input;
  EXPECT_EQ(both.buffered.error().message, message) << input;
}

TEST(LocalRecords, Refusals) {
  const std::string rs = R"({"route_set_id":"rs","candidates":[],)";
  expect_refused<V1RoutingConfig>(rs + R"("preferences":null})",
                                  "invalid type: null, expected struct V1RoutingPreferences");
  expect_refused<V1RoutingConfig>(rs + R"("links":null})",
                                  "invalid type: null, expected a sequence");
  expect_refused<V1RoutingConfig>("{}", "missing field `route_set_id`");
  expect_refused<V1RoutingConfig>(R"({"route_set_id":"rs"})", "missing field `candidates`");
  expect_refused<V1RoutingConfig>("[]",
                                  "invalid length 0, expected struct V1RoutingConfig with 7 "
                                  "elements");
  expect_refused<V1RoutingConfig>(R"(["rs"])",
                                  "invalid length 2, expected struct V1RoutingConfig with 7 "
                                  "elements");
  expect_refused<V1RoutingConfig>(R"(["rs",""])",
                                  "invalid length 2, expected struct V1RoutingConfig with 7 "
                                  "elements");
  expect_refused<V1RoutingConfig>(R"("rs")",
                                  "invalid type: string \"rs\", expected struct V1RoutingConfig");
  expect_refused<V1RoutingConfig>(rs + R"("max_exit_groups":4294967296})",
                                  "invalid value: integer `4294967296`, expected u32");
  expect_refused<V1RoutingConfig>(rs + R"("max_exit_groups":-1})",
                                  "invalid value: integer `-1`, expected u32");
  expect_refused<V1RoutingConfig>(rs + R"("max_exit_groups":2.5})",
                                  "invalid type: floating point `2.5`, expected u32");
  expect_refused<V1RoutingConfig>(rs + R"("max_exit_groups":"5"})",
                                  "invalid type: string \"5\", expected u32");
  expect_refused<V1RoutingConfig>(rs + R"("physical_exits":"true"})",
                                  "invalid type: string \"true\", expected a boolean");
  expect_refused<V1RoutingPreferences>(R"({"standby":true,"standby":true})",
                                       "duplicate field `standby`");
  expect_refused<V1RoutingPreferences>(R"({"strict_ingress":null})",
                                       "invalid type: null, expected a boolean");

  expect_refused<V1ExitCandidate>(R"(["fra","lr",5,[]])",
                                  "invalid length 4, expected struct V1ExitCandidate with 6 "
                                  "elements");
  expect_refused<V1ExitCandidate>(R"({"exit_region_id":"fra","estimated_client_to_exit_ms":1})",
                                  "missing field `logical_route_id`");
  expect_refused<V1ExitCandidate>(R"(["fra","lr",12.0,[],"r"])",
                                  "invalid type: floating point `12.0`, expected u32");
  expect_refused<V1ExitCandidate>(R"(["fra","lr",1,["r1",2],"r"])",
                                  "invalid type: integer `2`, expected a string");
  expect_refused<V1RegionLink>(R"({"a":"x","b":"y","rtt_ms":null})",
                               "invalid type: null, expected f32");
  expect_refused<V1RegionLink>(R"({"a":"x","b":"y","rtt_ms":"7"})",
                               "invalid type: string \"7\", expected f32");
  expect_refused<V1RegionLink>(R"(["x","y"])",
                               "invalid length 2, expected struct V1RegionLink with 3 elements");

  expect_refused<V1TransportOffer>("[" + ticket() + R"(,"a"])",
                                   "invalid length 2, expected struct V1TransportOffer with 4 "
                                   "elements");
  expect_refused<V1TransportOffer>(R"({"ingress_tls_name":"x"})", "missing field `ticket`");
  expect_refused<V1TransportOffer>(R"({"ticket":)" + ticket() + R"(,"ingress_address":"a"})",
                                   "missing field `ingress_tls_name`");
  expect_refused<V1TransportOffer>(offer(R"(,"interface_id":5)"),
                                   "invalid type: integer `5`, expected a string");
  expect_refused<V1ServerTime>("[1]",
                               "invalid length 1, expected struct V1ServerTime with 4 elements");
  expect_refused<V1ServerTime>(R"({"unix_ms":null,"uncertainty_ms":1})",
                               "invalid type: null, expected u64");
  expect_refused<V1ServerTime>(R"({"unix_ms":1e3,"uncertainty_ms":1})",
                               "invalid type: floating point `1000.0`, expected u64");
  expect_refused<V1ServerTime>("[1,-1]", "invalid value: integer `-1`, expected u64");

  expect_refused<V1SignedTicket>("{}", "missing field `claims`");
  expect_refused<V1SignedTicket>(R"({"claims":)" + std::string(kClaims) + "}",
                                 "missing field `mac`");
  expect_refused<V1SignedTicket>(R"({"claims":)" + std::string(kClaims) + R"(,"mac":5})",
                                 "invalid type: integer `5`, expected a string");
  expect_refused<V1SignedTicket>(
      R"({"claims":)" + std::string(kClaims) + R"(,"mac":"a","mac":"a"})", "duplicate field `mac`");
  expect_refused<V1SignedTicket>(
      R"([[2,"s-1","acct","dev","grp-1",["game.exe"],"ab","demo","lr-1",["r1"],1],"cd"])",
      "invalid length 11, expected struct V1RouteClaims with 12 elements");
  expect_refused<V1SignedTicket>(R"(5)",
                                 "invalid type: integer `5`, expected struct V1SignedTicket");
  std::string claims(kClaims);
  std::string capital = claims;
  capital.replace(capital.find("\"version\""), 9, "\"Version\"");
  expect_refused<V1RouteClaims>(capital, "missing field `version`");
  std::string wide = claims;
  wide.replace(wide.find(":2,"), 3, ":4294967296,");
  expect_refused<V1RouteClaims>(wide, "invalid value: integer `4294967296`, expected u32");

  expect_refused<V1StartLease>("[7]",
                               "invalid length 1, expected struct V1StartLease with 2 elements");
  expect_refused<V1StartLease>(R"({"seq":1})", "missing field `instance`");
  expect_refused<V1ConnectionIntent>("[1]",
                                     "invalid length 1, expected struct V1ConnectionIntent with "
                                     "2 elements");
  expect_refused<V1ConnectionIntent>(R"({})", "missing field `generation`");
}

TEST(LocalRecords, TooLongArrayRefusedOnBothPaths) {
  auto both = read_both<V1StartLease>("[7,3,1]");
  ASSERT_FALSE(both.text.ok());
  EXPECT_EQ(both.text.error().message, "trailing characters");
  ASSERT_FALSE(both.buffered.ok());
  EXPECT_EQ(both.buffered.error().message, "invalid length 3, expected 2 elements in sequence");
}

}  // namespace
}  // namespace quorvan::api_types
