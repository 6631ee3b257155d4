#include "api_types/backend/relay_network.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::api_types {
namespace {

std::string outcome(std::string_view text) {
  auto r = read_relay_network_json(text);
  return r ? std::string("ok") : r.error().message;
}

std::string with_link(std::string_view link) {
  return R"({"nodes":[],"links":[)" + std::string(link) + "]}";
}
std::string with_node(std::string_view node) {
  return R"({"nodes":[)" + std::string(node) + R"(],"links":[]})";
}
std::string with_variant(std::string_view variant) {
  return R"({"nodes":[],"links":[],"route_variants":[)" + std::string(variant) + "]}";
}

TEST(RelayNetworkReader, TableOfCases) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `nodes`"},
      {R"({"nodes":[]})", "missing field `links`"},
      {R"({"nodes":[],"links":[]})", "ok"},
      {R"({"nodes":[],"nodes":[],"links":[]})", "duplicate field `nodes`"},
      {R"({"nodes":[],"x":{"y":{"z":[1]}},"links":[]})", "ok"},
      {with_link(R"({"from":"a","to":"b","latency_ms":null})"), "ok"},
      {with_link(R"({"from":"a","to":"b"})"), "ok"},
      {with_link(R"({"from":"a","to":"b","latency_ms":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {with_link(R"({"from":"a","to":"b","latency_ms":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {with_link(R"({"from":"a","to":"b","latency_ms":12.5})"),
       "invalid type: floating point `12.5`, expected u32"},
      {with_link(R"(["a","b"])"), "invalid length 2, expected struct RelayLink with 3 elements"},
      {with_node(R"({"id":"n","name":"N","host":"h"})"), "ok"},
      {with_node(R"({"id":"n","name":"N","host":"h","probe_hosts":null})"),
       "invalid type: null, expected a sequence"},
      {with_node(R"(["n","N","h"])"), "ok"},
      {with_node(R"(["n","N"])"), "invalid length 2, expected struct RelayNode with 4 elements"},
      {with_variant(R"({"route_id":"r","variant_id":"v","entry_host":"e"})"), "ok"},
      {with_variant(R"({"route_id":"r","variant_id":"v","entry_host":"e","entry_port":65536})"),
       "invalid value: integer `65536`, expected u16"},
      {with_variant(R"(["r","v","e"])"),
       "invalid length 3, expected struct RelayRouteVariant with 7 elements"},
      {with_variant(R"(["r","v","e",null])"), "ok"},
      {with_variant(R"({"route_id":"r","variant_id":"v","entry_host":"e","hops":[{"from":"a","to":"b"}]})"),
       "missing field `latency_ms`"},
      {with_variant(R"({"route_id":"r","variant_id":"v","entry_host":"e","hops":[{"from":"a","to":"b","latency_ms":null}]})"),
       "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

TEST(RelayNetworkReader, ReadsTheMapWithDefaults) {
  auto r = read_relay_network_json(
      R"({"nodes":[{"id":"n1","name":"One","host":"h1","probe_hosts":["p"]}],)"
      R"("links":[{"from":"n1","to":"n2","latency_ms":7},{"from":"n2","to":"n1"}],)"
      R"("route_variants":[{"route_id":"r","variant_id":"v","entry_host":"e",)"
      R"("physical_path":["n1","n2"],"hops":[{"from":"n1","to":"n2","latency_ms":3}]}]})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->nodes.size(), 1u);
  EXPECT_EQ(r->nodes[0].probe_hosts, std::vector<std::string>{"p"});
  ASSERT_EQ(r->links.size(), 2u);
  EXPECT_EQ(r->links[0].latency_ms, 7u);
  EXPECT_FALSE(r->links[1].latency_ms);
  EXPECT_TRUE(r->enabled_routes.empty());
  ASSERT_EQ(r->route_variants.size(), 1u);
  const auto& v = r->route_variants[0];
  EXPECT_EQ(v.entry_port, 0);
  EXPECT_FALSE(v.internal_latency_ms);
  ASSERT_EQ(v.hops.size(), 1u);
  EXPECT_EQ(v.hops[0].latency_ms, 3u);
}

}  // namespace
}  // namespace quorvan::api_types
