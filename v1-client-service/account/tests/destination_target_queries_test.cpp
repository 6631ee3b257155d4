#include "v1_client_service/destination_target_queries.hpp"

#include <gtest/gtest.h>

namespace quorvan::v1_client_service {
namespace {

using api_types::IpAddress;
using api_types::SocketAddress;
using Ids = std::vector<std::string>;

const SocketAddress v4a = SocketAddress::ipv4({10, 0, 0, 1}, 443);
const SocketAddress v4b = SocketAddress::ipv4({10, 0, 0, 2}, 443);
const SocketAddress v6a =
    SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8443, 3);
const SocketAddress v6b =
    SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 9000);

TEST(DestinationTargetQueries, RelayBoundExitsGiveTheirBareIp) {
  AccountRoutePlan::Target bound4{v4a, AccountRoutePlan::RelayBinding{}};
  AccountRoutePlan::Target unbound{v4b, std::nullopt};
  AccountRoutePlan::Target bound6{v6a, AccountRoutePlan::RelayBinding{Ids{"r1"}, std::nullopt}};
  auto plan = build_account_route_plan(
      "game", {{"exit-a", bound4}, {"exit-b", unbound}, {"exit-c", bound6}});
  ASSERT_TRUE(plan);
  const auto& p = **plan;

  struct Case {
    const char* name;
    Ids exits;
    std::vector<std::pair<std::string, IpAddress>> expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"none bound", {"exit-b", "exit-b"}, {}},
      {"input order, ports dropped",
       {"exit-c", "exit-b", "exit-a"},
       {{"exit-c", v6a.ip}, {"exit-a", v4a.ip}}},
      {"not a target", {"exit-z", "exit-a"}, {{"exit-a", v4a.ip}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay_bound_exit_addresses(p, c.exits), c.expected) << c.name;
}

TEST(DestinationTargetQueries, TargetsOfAFamilyTakeTheRecordOrItsFirstAlternative) {
  const std::vector<TargetRecord> records{
      {v4a, {{v6a, {}}, {v6b, {}}}},  // IPv4 with two IPv6 alternatives
      {v6b, {{v4b, {}}}},
      {v4b, {{v4a, {}}}},  // no IPv6 anywhere
      {v6a, {{v6b, {}}}},  // itself, not also its alternative
  };
  auto addresses = [&](unsigned family) {
    std::vector<SocketAddress> got;
    for (const auto& record : select_targets_of_family(records, family)) {
      got.push_back(record.get().address);
    }
    return got;
  };
  EXPECT_EQ(addresses(6), (std::vector<SocketAddress>{v6a, v6b, v6a}));
  EXPECT_EQ(addresses(4), (std::vector<SocketAddress>{v4a, v4b, v4b}));
  // References into the input, not copies.
  EXPECT_EQ(&select_targets_of_family(records, 6)[0].get(), &records[0].alternatives[0]);
}

TEST(DestinationTargetQueries, MatchingRelayIds) {
  using Relay = RelayCandidate::Relay;
  const std::vector<RelayCandidate> candidates{
      {"eu", Relay{"r1", false, ""}},
      {"eu", Relay{"r2", true, "fast"}},
      {"eu", std::nullopt},
      {"us", Relay{"r3", true, "fast"}},
      {"eu", Relay{"r4", true, "slow"}},
      {"eu", Relay{"r2", true, "slow"}},
  };
  struct Case {
    const char* name;
    std::string wanted;
    std::optional<std::string> qualifier;
    Ids path;
    Ids expected;
  };
  const Case cases[] = {
      {"name only", "eu", std::nullopt, {}, {"r1", "r2", "r4", "r2"}},
      {"qualified", "eu", "fast", {}, {"r2"}},
      {"qualifier needs its marker", "eu", "", {}, {}},
      {"path's last relay", "eu", std::nullopt, {"r9", "r2"}, {"r2", "r2"}},
      {"path and qualifier", "eu", "slow", {"r2"}, {"r2"}},
      {"path matching none", "eu", std::nullopt, {"r2", "r7"}, {}},
      {"other name", "us", std::nullopt, {}, {"r3"}},
      {"unknown name", "ap", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_matching_relay_ids(candidates, c.wanted, c.qualifier, c.path), c.expected)
        << c.name;
  }
}

TEST(DestinationTargetQueries, ScoredCandidateExits) {
  const std::vector<ScoredExit> scored{
      {"a", 3.5f}, {"b", 1.0f}, {"a", 0.5f}, {"d", 2.0f}, {"e", 4.0f}};
  const std::map<std::string, int> table{{"a", 0}, {"b", 0}, {"c", 0}, {"e", 0}};
  const std::set<std::string> allowed{"a", "b", "c", "d"};
  // c has no score, d is not in the table, e is not allowed; a is listed twice.
  const Ids candidates{"c", "a", "d", "e", "b", "a"};
  const auto found = scored_candidate_exits(candidates, scored, table, allowed);
  std::vector<std::pair<float, std::string>> got;
  for (const auto& [score, exit] : found) got.emplace_back(score, exit.get());
  EXPECT_EQ(got,
            (std::vector<std::pair<float, std::string>>{{3.5f, "a"}, {1.0f, "b"}, {3.5f, "a"}}));
  EXPECT_EQ(&found[0].second.get(), &candidates[1]);
}

}  // namespace
}  // namespace quorvan::v1_client_service
