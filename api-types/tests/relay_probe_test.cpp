#include "api_types/backend/relay_probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/read_outcome.hpp"

namespace quorvan::api_types {
namespace {

using testing::read_outcome;

// A target whose members are given as text, so each case can replace one.
std::string target(std::string_view probe_id = R"("p1")",
                   std::string_view protocol = R"("udp_echo_v1")", std::string_view port = "443",
                   std::string_view samples = "5", std::string_view timeout = "250",
                   std::string_view extra = "") {
  return std::string(R"({"probe_id":)") + std::string(probe_id) + R"(,"logical_region_id":"eu",)" +
         std::string(extra) + R"("protocol":)" + std::string(protocol) +
         R"(,"endpoint_ip":"192.0.2.1","endpoint_port":)" + std::string(port) +
         R"(,"recommended_samples":)" + std::string(samples) + R"(,"timeout_ms":)" +
         std::string(timeout) + "}";
}

std::string catalog(const std::string& relays, std::string_view sampled_at = "0") {
  return R"({"relays":[)" + relays + R"(],"sampled_at":)" + std::string(sampled_at) + "}";
}

struct Case {
  std::string text;
  std::string outcome;
};

TEST(RelayProbeCatalog, ReadsAndRefusesWholeCatalogues) {
  const std::vector<Case> cases = {
      {catalog(""), "ok"},
      {catalog(target()), "ok"},
      {catalog(target() + "," + target(R"("p2")")), "ok"},
      {catalog(target(R"("p1")", R"("udp_echo_v2")")),
       "unknown variant `udp_echo_v2`, expected `udp_echo_v1`"},
      {catalog(target(R"("p1")", R"("UDP_ECHO_V1")")),
       "unknown variant `UDP_ECHO_V1`, expected `udp_echo_v1`"},
      {catalog(target(R"("p1")", "1")),
       "invalid type: integer `1`, expected enum PhysicalRelayProbeProtocol"},
      {catalog(target(R"("p1")", R"("udp_echo_v1")", "65535")), "ok"},
      {catalog(target(R"("p1")", R"("udp_echo_v1")", "70000")),
       "invalid value: integer `70000`, expected u16"},
      {catalog(target(R"("p1")", R"("udp_echo_v1")", "443", "255")), "ok"},
      {catalog(target(R"("p1")", R"("udp_echo_v1")", "443", "256")),
       "invalid value: integer `256`, expected u8"},
      {catalog(target(R"("p1")", R"("udp_echo_v1")", "443", "5", "65535")), "ok"},
      {catalog(target(R"("p1")", R"("udp_echo_v1")", "443", "5", "65536")),
       "invalid value: integer `65536`, expected u16"},
      {catalog(target(R"("p1")", R"("udp_echo_v1")", "443", "5", "2.5")),
       "invalid type: floating point `2.5`, expected u16"},
      {catalog(target(R"("p1")", R"("udp_echo_v1")", "443", "5", "250",
                      R"("hint":{"a":[1]},"hint":null,)")),
       "ok"},
      {catalog(target(R"("p1")", R"("udp_echo_v1")", "443", "5", "250", R"("probe_id":"x",)")),
       "duplicate field `probe_id`"},
      {catalog(R"({"probe_id":"p"})"), "missing field `logical_region_id`"},
      {catalog(R"(["p","eu","udp_echo_v1","h",1,5,250])"), "ok"},
      {catalog(R"(["p","eu","udp_echo_v1","h",1,5])"),
       "invalid length 6, expected struct PhysicalRelayProbeTarget with 7 elements"},
      {catalog(R"(["p","eu","udp_echo_v1","h",1,5,250,0])"), "trailing characters"},
      {catalog("", "18446744073709551615"), "ok"},
      // Past 64 bits the number is no longer an integer to the reader.
      {catalog("", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {catalog("", "-1"), "invalid value: integer `-1`, expected u64"},
      {R"({"relays":[]})", "missing field `sampled_at`"},
      {R"([[]])",
       "invalid length 1, expected struct PhysicalRelayProbeCatalogResponse with 2 elements"},
      {catalog("") + " {}", "trailing characters"},
      {R"({"relays":[],"sampled_at":0,"sampled_at":1})", "duplicate field `sampled_at`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<PhysicalRelayProbeCatalogResponse>(c.text), c.outcome) << c.text;
  }
}

// The client's reading of the protocol also takes its unit-object form; the service's takes only
// the string (the table above).
TEST(RelayProbeCatalog, TheClientsReadingOfTheProtocol) {
  auto with = [](std::string_view protocol) {
    return catalog(target(R"("p1")", protocol));
  };
  const std::vector<Case> cases = {
      {with(R"("udp_echo_v1")"), "ok"},
      {with(R"({"udp_echo_v1":null})"), "ok"},
      {with(R"( { "udp_echo_v1" : null } )"), "ok"},
      {with(R"("tcp")"), "unknown variant `tcp`, expected `udp_echo_v1`"},
      {with(R"({"tcp":null})"), "unknown variant `tcp`, expected `udp_echo_v1`"},
      {with(R"({"udp_echo_v1":1})"), "invalid type: integer `1`, expected unit variant"},
      {with("1"), "expected value"},
      {with("null"), "expected value"},
      {with("[]"), "expected value"},
      {with("{}"), "expected value"},
      {with(R"({"udp_echo_v1":null,"x":null})"), "expected value"},
      {catalog(target(R"("p1")", R"("udp_echo_v1")", "443", "0", "250", R"("x":[{"y":{}}],)")),
       "ok"},
  };
  for (const auto& c : cases) {
    auto read = read_physical_relay_probe_catalog_response_json(c.text);
    EXPECT_EQ(read ? "ok" : read.error().message, c.outcome) << c.text;
  }
  EXPECT_EQ(read_outcome<PhysicalRelayProbeCatalogResponse>(with(R"({"udp_echo_v1":null})")),
            "invalid type: map, expected enum PhysicalRelayProbeProtocol");
}

TEST(RelayProbeCatalog, KeepsTargetMembersAsGiven) {
  auto read = read_physical_relay_probe_catalog_json(
      catalog(R"({"probe_id":"p","logical_region_id":"eu","protocol":"udp_echo_v1",)"
              R"("endpoint_ip":"relay.example","endpoint_port":9,"recommended_samples":255,)"
              R"("timeout_ms":0})",
              "18446744073709551615"));
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->relays.size(), 1u);
  const auto& t = read->relays[0];
  EXPECT_EQ(t.endpoint_ip, "relay.example");
  EXPECT_EQ(t.endpoint_port, 9);
  EXPECT_EQ(t.recommended_samples, 255);
  EXPECT_EQ(t.timeout_ms, 0);
  EXPECT_EQ(read->sampled_at, 18446744073709551615u);
}

TEST(RelayProbeLink, ReadsLatencyAsOptional) {
  const std::vector<Case> cases = {
      {R"({"from_relay_id":"a","to_relay_id":"b","latency_ms":null,"healthy":true,"sampled_at":1})",
       "ok"},
      {R"({"from_relay_id":"a","to_relay_id":"b","healthy":true,"sampled_at":1})", "ok"},
      {R"({"from_relay_id":"a","to_relay_id":"b","latency_ms":4294967295,"healthy":true,"sampled_at":1})",
       "ok"},
      {R"({"from_relay_id":"a","to_relay_id":"b","latency_ms":4294967296,"healthy":true,"sampled_at":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"from_relay_id":"a","to_relay_id":"b","healthy":"yes","sampled_at":1})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["a","b",null,true])",
       "invalid length 4, expected struct PhysicalRelayLink with 5 elements"},
      {R"(["a","b",null,true,1])", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<PhysicalRelayLink>(c.text), c.outcome) << c.text;
  }
  auto absent = base::json::read_json<PhysicalRelayLink>(cases[1].text);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->latency_ms.has_value());
}

TEST(RelayProbeLink, ReadsFromBufferedValueAlike) {
  auto value = base::json::read_json<base::json::Value>(
      R"({"from_relay_id":"a","to_relay_id":"b","latency_ms":7,)"
      R"("healthy":false,"sampled_at":3,"later":1})");
  ASSERT_TRUE(value);
  auto link = read_physical_relay_link_json(*value);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->latency_ms, 7u);
  EXPECT_FALSE(link->healthy);
  EXPECT_EQ(link->sampled_at, 3u);
}

TEST(RelayProbeWriters, WriteEveryMemberCompactly) {
  PhysicalRelayProbeTarget t{
      "p\"1\\", "eu/\x01\x7f\n", PhysicalRelayProbeProtocol::UdpEchoV1, "192.0.2.1", 443, 5, 250};
  std::string out = "x";
  write_physical_relay_probe_target_json(out, t);
  EXPECT_EQ(out,
            "x"
            R"({"probe_id":"p\"1\\","logical_region_id":"eu/\u0001)"
            "\x7f"
            R"(\n","protocol":"udp_echo_v1","endpoint_ip":"192.0.2.1",)"
            R"("endpoint_port":443,"recommended_samples":5,"timeout_ms":250})");

  PhysicalRelayProbeResult empty{"p", "relay.example", {}, 5, 18446744073709551615u};
  std::string none;
  write_physical_relay_probe_result_json(none, empty);
  EXPECT_EQ(none, R"({"probe_id":"p","endpoint_ip":"relay.example","samples":[],)"
                  R"("attempted_samples":5,"sampled_at":18446744073709551615})");

  // A reply measured in under a millisecond is reported as 1 ms.
  PhysicalRelayProbeResult measured{"p", "192.0.2.1", {{0, 7, "ab"}, {12, 8, "cd"}}, 9, 100};
  std::string two;
  write_physical_relay_probe_result_json(two, measured);
  EXPECT_EQ(two, R"({"probe_id":"p","endpoint_ip":"192.0.2.1","samples":[)"
                 R"({"latency_ms":1,"nonce":7,"proof_hex":"ab"},)"
                 R"({"latency_ms":12,"nonce":8,"proof_hex":"cd"}],)"
                 R"("attempted_samples":9,"sampled_at":100})");
  std::string sample;
  write_physical_relay_probe_sample_json(sample, {0, 1, ""});
  EXPECT_EQ(sample, R"({"latency_ms":1,"nonce":1,"proof_hex":""})");
}

PhysicalRelayProbeTarget make_target(std::string id, std::uint16_t port = 1) {
  return {std::move(id), "eu", PhysicalRelayProbeProtocol::UdpEchoV1, "192.0.2.1", port, 5, 250};
}

TEST(RelayProbeCatalogKey, OrdersByProbeIdBytes) {
  PhysicalRelayProbeCatalogResponse a{{make_target("b"), make_target("a"), make_target("ab")}, 0};
  PhysicalRelayProbeCatalogResponse b{{make_target("ab"), make_target("b"), make_target("a")}, 9};
  std::string key = physical_relay_probe_catalog_key(a);
  EXPECT_EQ(key, physical_relay_probe_catalog_key(b));
  std::string expected = "[";
  for (const char* id : {"a", "ab", "b"}) {
    if (expected.size() > 1) expected += ",";
    write_physical_relay_probe_target_json(expected, make_target(id));
  }
  EXPECT_EQ(key, expected + "]");

  // A high byte sorts after ASCII.
  PhysicalRelayProbeCatalogResponse high{{make_target("\xc3\xa9"), make_target("z")}, 0};
  EXPECT_LT(physical_relay_probe_catalog_key(high).find("\"z\""),
            physical_relay_probe_catalog_key(high).find("\xc3\xa9"));

  // Equal ids keep catalogue order, so the key tells two such catalogues apart.
  PhysicalRelayProbeCatalogResponse first{{make_target("a", 1), make_target("a", 2)}, 0};
  PhysicalRelayProbeCatalogResponse second{{make_target("a", 2), make_target("a", 1)}, 0};
  EXPECT_NE(physical_relay_probe_catalog_key(first), physical_relay_probe_catalog_key(second));

  PhysicalRelayProbeCatalogResponse changed = a;
  changed.relays[2].timeout_ms = 251;
  EXPECT_NE(physical_relay_probe_catalog_key(changed), key);
  EXPECT_EQ(physical_relay_probe_catalog_key({}), "[]");
}

TEST(RelayProbeCatalog, CapacityOfTheRouteRequests) {
  for (std::string_view refusal : {kInitialProbeCatalogueCapacity, kUdpProbeCatalogueCapacity}) {
    PhysicalRelayProbeCatalogResponse catalog;
    catalog.relays.assign(128, make_target("p"));
    EXPECT_TRUE(check_probe_catalogue_capacity(catalog, refusal));
    catalog.relays.push_back(make_target("q"));
    auto st = check_probe_catalogue_capacity(catalog, refusal);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, refusal);
  }
}

}  // namespace
}  // namespace quorvan::api_types
