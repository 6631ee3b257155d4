/*
 * Covers building a destination plan from targets, TCP candidates and UDP relay paths, and then
 * replacing its inputs with an update. The targets are the approved exits: candidates must name
 * one of them and UDP paths must end at one. The UDP inputs start from the TCP ones and take
 * weights from the relay paths, while the TCP inputs stay as given. An update passes its checks
 * before anything is stored, so a refused one leaves the TCP inputs and the receive time as they
 * were.
 */
#include "v1_data_plane/routing/destination_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvan::v1_data_plane::routing {
namespace {

using namespace std::chrono_literals;

const RouteInstant kReceived = RouteInstant{} + 100s;
// Wall-clock milliseconds, a separate time line from kReceived. It is a whole multiple of 1000, so
// the division in link() loses nothing for a sample taken exactly now.
constexpr std::uint64_t kNowMs = 1'800'000'000'000;

DestinationTarget target(const std::string& exit, std::uint8_t physical,
                         std::optional<std::string> udp_route = std::nullopt) {
  DestinationTarget t;
  t.exit_relay_id = exit;
  t.udp_route_id = std::move(udp_route);
  t.physical_exit_id[0] = physical;
  t.ingress = api_types::SocketAddress::ipv4({198, 51, 100, physical}, 443);
  return t;
}

std::vector<DestinationTarget> targets(std::size_t n) {
  std::vector<DestinationTarget> list;
  for (std::size_t i = 0; i < n; ++i) {
    list.push_back(target("x" + std::to_string(i), static_cast<std::uint8_t>(i + 1)));
  }
  return list;
}

RoutingInputs tcp(std::vector<ExitEntry> exits, std::vector<LinkEntry> links = {}) {
  return RoutingInputs{"", std::move(exits), std::move(links)};
}

// Folds success and failure into one string so that a table can expect either. Inputs and targets
// come by value because the build consumes them, and each row must keep its own.
std::string build_error(RoutingInputs inputs, std::vector<DestinationTarget> list,
                        std::vector<api_types::Gen2UdpPath> paths = {}) {
  auto plan = build_destination_plan("game", std::move(inputs), std::move(list), kReceived, paths);
  return plan ? "ok" : plan.error().message;
}

TEST(DestinationPlan, BuildRefusesBrokenTargetsAndCandidates) {
  auto same_physical = targets(2);
  // Only the physical id is repeated here, and only the exit name in the next list, so each kind
  // of duplicate is refused by itself.
  same_physical[1].physical_exit_id = same_physical[0].physical_exit_id;
  auto same_exit = targets(2);
  same_exit[1].exit_relay_id = "x0";
  // Accepted sizes run from 1 to 16 targets and from 1 candidate up to the number of targets. Size
  // is checked first: in the row with three candidates, x2 is also unknown, yet the capacity
  // message is the one returned. A weight must be finite and above zero.
  const struct {
    const char* name;
    RoutingInputs inputs;
    std::vector<DestinationTarget> list;
    const char* expected;
  } cases[] = {
      {"good", tcp({{"x0", "r", 20}}), targets(2), "ok"},
      {"no targets", tcp({{"x0", "r", 20}}), targets(0), "destination target capacity"},
      {"17 targets", tcp({{"x0", "r", 20}}), targets(17), "destination target capacity"},
      {"no candidates", tcp({}), targets(2), "destination target capacity"},
      {"more candidates than targets", tcp({{"x0", "r", 20}, {"x1", "r", 20}, {"x2", "r", 2}}),
       targets(2), "destination target capacity"},
      {"same physical exit", tcp({{"x0", "r", 20}}), same_physical, "ambiguous destination target"},
      {"same exit", tcp({{"x0", "r", 20}}), same_exit, "ambiguous destination target"},
      {"repeated candidate", tcp({{"x0", "r", 20}, {"x0", "r", 30}}), targets(2),
       "invalid destination candidate"},
      {"unknown candidate", tcp({{"zz", "r", 20}}), targets(2), "invalid destination candidate"},
      {"zero weight", tcp({{"x0", "r", 0}}), targets(2), "invalid destination candidate"},
      {"negative weight", tcp({{"x0", "r", -1}}), targets(2), "invalid destination candidate"},
      {"infinite weight", tcp({{"x0", "r", INFINITY}}), targets(2), "invalid destination candidate"},
      {"NaN weight", tcp({{"x0", "r", NAN}}), targets(2), "invalid destination candidate"},
      {"16 targets", tcp({{"x0", "r", 20}}), targets(16), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(c.inputs, c.list), c.expected) << c.name;
}

TEST(DestinationPlan, UdpPathsAreCheckedAndFoldedIntoTheUdpInputsOnly) {
  auto list = targets(3);
  list[0].udp_route_id = "u0";
  list[1].udp_route_id = "u1";
  // A path ends at the exit it serves, so the one through "a" concerns x0. That entry keeps its
  // TCP route r0 although the target carries u0; only 20 becomes 15.
  auto plan = build_destination_plan("game", tcp({{"x0", "r0", 20}}), list, kReceived,
                                     {{{"a", "x0"}, 15}, {{"x1"}, 30}, {{"x2"}, 40}});
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  const DestinationPlanInputs& inputs = (*plan)->inputs;
  EXPECT_EQ(inputs.tcp_inputs.exits, (std::vector<ExitEntry>{{"x0", "r0", 20}}));
  // x0's weight is replaced, x1 is added under its UDP route, x2 has no UDP route.
  EXPECT_EQ(inputs.udp_inputs.exits, (std::vector<ExitEntry>{{"x0", "r0", 15}, {"x1", "u1", 30}}));
  EXPECT_EQ(inputs.received_at, kReceived);
  EXPECT_TRUE((*plan)->evidence->store.prefixes.empty());

  // The exit counts toward the limit: seven relays plus x0 make eight and pass, one more is
  // refused.
  std::vector<std::string> eight{"a", "b", "c", "d", "e", "f", "g", "x0"};
  std::vector<std::string> nine{"a", "b", "c", "d", "e", "f", "g", "h", "x0"};
  // Only the last hop has to be an approved exit; "a" is no target and may still carry traffic to
  // x0. An empty path has no last hop to look up and gets its own message.
  const struct {
    const char* name;
    std::vector<api_types::Gen2UdpPath> paths;
    const char* expected;
  } cases[] = {
      {"eight relays", {{eight, 10}}, "ok"},
      {"nine relays", {{nine, 10}}, "invalid UDP relay path"},
      {"empty", {{{}, 10}}, "empty UDP relay path"},
      {"unapproved exit", {{{"a", "zz"}, 10}}, "UDP path to an unapproved exit"},
      {"two paths to one exit", {{{"x0"}, 10}, {{"a", "x0"}, 10}}, "invalid UDP relay path"},
      {"zero latency", {{{"x0"}, 0}}, "invalid UDP relay path"},
      {"repeated relay", {{{"a", "a", "x0"}, 10}}, "invalid UDP relay path"},
      {"bad relay id", {{{"a_b", "x0"}, 10}}, "invalid UDP relay path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_error(tcp({{"x0", "r", 20}}), targets(2), c.paths), c.expected) << c.name;
  }
}

TEST(DestinationPlan, ManualRelayPathsMustBeServedUnchanged) {
  auto manual = targets(2);
  manual[0].udp_route_id = "u0";
  manual[0].manual_relay_path = std::vector<std::string>{"a", "x0"};
  // A different path to the same exit counts as changed. No path to that exit at all, even when x1
  // has one, counts as unavailable.
  const struct {
    const char* name;
    std::vector<api_types::Gen2UdpPath> paths;
    const char* expected;
  } cases[] = {
      {"served", {{{"a", "x0"}, 10}}, "ok"},
      {"changed", {{{"b", "x0"}, 10}}, "manual UDP path changed"},
      {"missing", {{{"x1"}, 10}}, "manual UDP plan unavailable"},
      {"no paths", {}, "manual UDP plan unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_error(tcp({{"x0", "r", 20}}), manual, c.paths), c.expected) << c.name;
  }
  manual[0].udp_entry_suppressed = true;
  // The TCP candidates leave x0 out, so it could enter the UDP inputs only through its path. With
  // the entry suppressed, the path is still accepted but adds nothing, despite the route u0.
  auto plan = build_destination_plan("game", tcp({{"x1", "r", 20}}), manual, kReceived,
                                     {{{"a", "x0"}, 10}});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ((*plan)->inputs.udp_inputs.exits, (std::vector<ExitEntry>{{"x1", "r", 20}}));
}

// The host octet has to agree with the target's ingress for the update to be accepted: x0 goes
// with 1, x1 with 2.
api_types::Gen2InitialRouteChoice candidate(const std::string& exit, std::uint8_t host,
                                            std::uint32_t ms = 20, std::string route = "r") {
  return {"game", exit, std::move(route), "198.51.100." + std::to_string(host), ms};
}

// Cuts the sample time down to whole seconds, so a sample 45,001 ms before kNowMs is carried as 46
// s old.
api_types::PhysicalRelayLink link(std::string from, std::string to, std::uint64_t sampled_ms,
                                  std::uint32_t latency = 5, bool healthy = true) {
  return {std::move(from), std::move(to), latency, healthy, sampled_ms / 1000};
}

TEST(DestinationPlan, UpdatesAreCheckedWholeAndLeaveThePlanUntouchedOnRefusal) {
  auto list = targets(3);
  list[2].udp_route_id = "u2";
  auto built = build_destination_plan("game", tcp({{"x0", "r", 20}}), list, kReceived, {});
  ASSERT_TRUE(built.ok());
  // Refers into the built result, which therefore has to outlive every use of the plan below.
  DestinationPlan& plan = **built;
  const DestinationPlanInputs before = plan.inputs;
  const RouteInstant later = kReceived + 5s;
  // The 257 links are blank, yet the answer is the bounds message, so the count is checked before
  // the content. A link may join only exits that this same update offers: x1 is an approved
  // target, but the row that links to it does not list it as a candidate. An ingress in mapped
  // IPv6 form is not treated as equal to its IPv4 form.
  const struct {
    const char* name;
    api_types::Gen2DestinationPlan update;
    const char* expected;
  } refusals[] = {
      {"other game", {"other", {candidate("x0", 1)}, {}, {}}, "destination update bounds"},
      {"no candidates", {"game", {}, {}, {}}, "destination update bounds"},
      {"too many links",
       {"game", {candidate("x0", 1)}, std::vector<api_types::PhysicalRelayLink>(257), {}},
       "destination update bounds"},
      {"unapproved", {"game", {candidate("zz", 1)}, {}, {}}, "unapproved destination update"},
      {"repeated", {"game", {candidate("x0", 1), candidate("x0", 1)}, {}, {}},
       "destination update mapping mismatch"},
      {"bad address", {"game", {{"game", "x0", "r", "198.51.100", 20}}, {}, {}},
       "invalid IP address syntax"},
      {"other ingress", {"game", {candidate("x0", 9)}, {}, {}},
       "destination update mapping mismatch"},
      {"mapped ingress", {"game", {{"game", "x0", "r", "::ffff:198.51.100.1", 20}}, {}, {}},
       "destination update mapping mismatch"},
      {"zero estimate", {"game", {candidate("x0", 1, 0)}, {}, {}},
       "destination update mapping mismatch"},
      {"hyphen", {"game", {candidate("x0", 1, 20, "r-1")}, {}, {}},
       "destination update mapping mismatch"},
      {"other UDP route", {"game", {candidate("x2", 3, 20, "u9")}, {}, {}},
       "destination update mapping mismatch"},
      {"self link", {"game", {candidate("x0", 1)}, {link("x0", "x0", kNowMs)}, {}},
       "destination update link mismatch"},
      {"link outside", {"game", {candidate("x0", 1)}, {link("x0", "x1", kNowMs)}, {}},
       "destination update link mismatch"},
      {"bad UDP path", {"game", {candidate("x0", 1)}, {}, {{{"zz"}, 10}}},
       "UDP path to an unapproved exit"},
  };
  // All rows run against the same plan, so a partial write by one refusal would show up in that
  // row's comparison with the saved inputs.
  for (const auto& c : refusals) {
    auto status = apply_destination_update(plan, c.update, later, kNowMs);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().message, c.expected) << c.name;
    EXPECT_EQ(plan.inputs.tcp_inputs, before.tcp_inputs) << c.name;
    EXPECT_EQ(plan.inputs.received_at, kReceived) << c.name;
  }

  // Unusable links are skipped without failing the update. The 45 s old sample stays; the next
  // one, 46 s after truncation, is dropped, as are the one from a second ahead, the one with zero
  // latency and the unhealthy one. The healthy x2 to x1 link still counts after its unhealthy
  // twin.
  api_types::Gen2DestinationPlan update{
      "game",
      {candidate("x0", 1, 25), candidate("x1", 2, 30), candidate("x2", 3, 40, "u2")},
      {link("x0", "x1", kNowMs - 45'000), link("x1", "x2", kNowMs - 45'001),
       link("x0", "x2", kNowMs + 1000), link("x2", "x0", kNowMs, 0),
       link("x2", "x1", kNowMs, 7, false), link("x2", "x1", kNowMs, 9)},
      {{{"x2"}, 33}}};
  auto status = apply_destination_update(plan, update, later, kNowMs);
  ASSERT_TRUE(status.ok()) << status.error().message;
  // The list is replaced, not merged: the plan was built with x0 alone at 20, and now holds three
  // exits with x0 at 25.
  EXPECT_EQ(plan.inputs.tcp_inputs.exits,
            (std::vector<ExitEntry>{{"x0", "r", 25}, {"x1", "r", 30}, {"x2", "u2", 40}}));
  EXPECT_EQ(plan.inputs.tcp_inputs.links,
            (std::vector<LinkEntry>{{"x0", "x1", 5}, {"x2", "x1", 9}}));
  // The UDP path's 33 overrides the 40 that x2 carries in the TCP inputs.
  EXPECT_EQ(plan.inputs.udp_inputs.exits[2], (ExitEntry{"x2", "u2", 33}));
  EXPECT_EQ(plan.inputs.udp_inputs.links, plan.inputs.tcp_inputs.links);
  EXPECT_EQ(plan.inputs.received_at, later);
  EXPECT_EQ(plan.targets.size(), 3u);
}

}  // namespace
}  // namespace quorvan::v1_data_plane::routing
