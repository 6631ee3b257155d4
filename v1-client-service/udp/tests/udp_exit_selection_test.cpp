#include "v1_client_service/udp_exit_selection.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/udp_captures.hpp"
#include "v1_client_service/udp_destination_binder.hpp"
#include "v1_data_plane/routing/destination_plan.hpp"
#include "v1_data_plane/routing/route_selection.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace ts = test_support;
using namespace std::chrono_literals;

struct OpenSender : UdpExitSender {
  bool send_relay_datagram(std::uint64_t, std::uint64_t, const api_types::SocketAddress&,
                           std::vector<std::uint8_t>) override {
    return true;
  }
  bool check_relay_session_open() const override { return true; }
};

struct ScriptedBinder : DestinationBinder {
  DestinationBinding answer;
  int calls = 0;
  DestinationBinding bind_destination_exit(std::uint8_t protocol, std::uint64_t owner_a,
                                           std::uint64_t owner_b, const api_types::SocketAddress&,
                                           bool allow_new) override {
    ++calls;
    EXPECT_EQ(protocol, 17);
    EXPECT_EQ(owner_a, 11u);
    EXPECT_EQ(owner_b, 12u);
    EXPECT_TRUE(allow_new);
    return answer;
  }
};

struct ExitSelection : ::testing::Test {
  ExitSelection() {
    router.route_identity = ts::route_identity_of(1);
    router.source = source;
    router.binder = binder;
    router.default_exit_tag = ts::exit_tag_of(0xD0);
    // "a" and "c" carry UDP and have open sessions; "b" is the capture's driver-bound exit
    // without a UDP relay path.
    add_exit("a", 0xA0, true);
    add_exit("b", 0x5A, false);
    add_exit("c", 0xC0, true);
    router.plan->measured_at = now;
  }
  // The exit in the bound plan and its target in the destination plan it was read from.
  void add_exit(const std::string& key, std::uint8_t tag, bool udp) {
    UdpPlanExit exit{key, ts::exit_tag_of(tag), std::nullopt};
    if (udp) exit.udp_relay_path = "path-" + key;
    router.plan->exits[key] = exit;
    auto& target = source->targets[key];
    target.exit_relay_id = key;
    target.physical_exit_id = exit.tag;
    if (udp) target.udp_route_id = "u" + key;
    if (udp) exits[exit.tag] = UdpExitEntry{false, std::make_shared<OpenSender>()};
  }
  UdpCapture unbound_capture() const {
    auto capture = ts::good_capture(now);
    capture.native_record = ts::native_udp_record(1);  // not relayable: the service chooses
    return capture;
  }
  UdpExitSelection select(const UdpCapture& capture) {
    return select_native_udp_exit(router, capture, exits, now);
  }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::shared_ptr<ScriptedBinder> binder = std::make_shared<ScriptedBinder>();
  std::shared_ptr<v1_data_plane::routing::DestinationPlan> source =
      std::make_shared<v1_data_plane::routing::DestinationPlan>();
  GameRouterLink router;
  UdpExitMap exits;
};

TEST_F(ExitSelection, CapturesThatCannotBeSelectedForAreRefusedInOrder) {
  struct Case {
    const char* name;
    std::function<void(UdpCapture&, GameRouterLink&)> change;
    const char* expect;  // "" for Expired
  };
  const std::vector<Case> cases = {
      {"other route without record",
       [](UdpCapture& c, auto&) {
         c.route_identity = ts::route_identity_of(2);
         c.native_record.reset();
       },
       "UDP capture not owned by game router"},
      {"no record", [](UdpCapture& c, auto&) { c.native_record.reset(); }, "missing UDP capture"},
      {"bound is now", [this](UdpCapture& c, auto&) { c.capture_bound = now; }, ""},
      {"remote port 0", [](UdpCapture& c, auto&) { c.remote_port = 0; }, "invalid UDP remote"},
      {"family 5", [](UdpCapture& c, auto&) { c.family = 5; }, "invalid UDP remote"},
      {"stopped router, relayable capture", [](auto&, GameRouterLink& r) { r.stopped = true; },
       "game router stopped"},
  };
  for (const auto& c : cases) {
    auto capture = ts::good_capture(now);
    c.change(capture, router);
    const auto selection = select(capture);
    if (std::string(c.expect).empty()) {
      EXPECT_EQ(selection.outcome, UdpSelectionOutcome::expired) << c.name;
      EXPECT_EQ(udp_selection_drop_reason(selection), "stale_capture_drop") << c.name;
    } else {
      EXPECT_EQ(selection.outcome, UdpSelectionOutcome::refused) << c.name;
      EXPECT_EQ(selection.error, c.expect) << c.name;
      EXPECT_EQ(udp_selection_drop_reason(selection), "route_selection_drop") << c.name;
    }
    router.stopped = false;
  }
  EXPECT_EQ(binder->calls, 0);
}

TEST_F(ExitSelection, ADriverBoundExitIsConfirmedAgainstThePlan) {
  const auto capture = ts::good_capture(now);  // relayable, tag 0x5A
  const auto selection = select(capture);
  ASSERT_EQ(selection.outcome, UdpSelectionOutcome::chosen) << selection.error;
  ASSERT_TRUE(selection.choice);
  EXPECT_EQ(selection.choice->exit_key, "b");
  EXPECT_EQ(selection.choice->route_identity, router.route_identity);
  // Chosen although it cannot carry UDP: the worker drops it.
  EXPECT_EQ(udp_selection_drop_reason(selection), "route_udp_unavailable_drop");
  EXPECT_EQ(router.affinity.at("93.184.216.34"), "b");

  auto outside = capture;
  outside.native_record = ts::native_udp_record(0, 0x11);
  outside.exit_tag = ts::exit_tag_of(0x11);
  const auto refused = select(outside);
  EXPECT_EQ(refused.error, "native UDP exit outside bound plan");
  EXPECT_EQ(binder->calls, 0);
}

TEST_F(ExitSelection, FreshMeasurementsAskTheBinderOlderOnesFallBack) {
  binder->answer.exit_key = "c";
  router.plan->measured_at = now - 45s;
  const auto fresh = select(unbound_capture());
  ASSERT_EQ(fresh.outcome, UdpSelectionOutcome::chosen) << fresh.error;
  EXPECT_EQ(fresh.choice->exit_key, "c");
  EXPECT_EQ(udp_selection_drop_reason(fresh), std::nullopt);
  EXPECT_EQ(binder->calls, 1);

  // A nanosecond older: no affinity, no live default and two live exits.
  router.plan->measured_at = now - 45s - 1ns;
  const auto old = select(unbound_capture());
  EXPECT_EQ(binder->calls, 1);
  EXPECT_EQ(old.error, kStaleUdpPlan);
  EXPECT_EQ(udp_selection_drop_reason(old), "route_plan_stale_drop");
}

TEST_F(ExitSelection, TheFallbackTakesAffinityThenDefaultThenTheOneLiveExit) {
  router.plan->measured_at = now - 1min;
  // An IPv4-mapped remote is looked up as its IPv4 address.
  auto mapped = unbound_capture();
  mapped.family = 6;
  mapped.remote_address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 93, 184, 216, 34};
  router.affinity["93.184.216.34"] = "c";
  auto by_affinity = select(mapped);
  ASSERT_EQ(by_affinity.outcome, UdpSelectionOutcome::chosen) << by_affinity.error;
  EXPECT_EQ(by_affinity.choice->exit_key, "c");

  // The first exit with the default tag is excluded; a second with the tag is not tried.
  router.affinity.clear();
  add_exit("d", 0xD0, true);
  add_exit("e", 0xD0, true);
  router.excluded = {"d", "a", "c"};
  auto sole = select(unbound_capture());
  EXPECT_EQ(sole.error, kStaleUdpPlan) << "e is the one live exit but serves no destination yet";
  router.affinity["198.51.100.7"] = "e";
  sole = select(unbound_capture());
  ASSERT_EQ(sole.outcome, UdpSelectionOutcome::chosen) << sole.error;
  EXPECT_EQ(sole.choice->exit_key, "e");

  // A live default is taken before the sole-exit rule.
  router.excluded = {"a", "c"};
  auto by_default = select(unbound_capture());
  ASSERT_EQ(by_default.outcome, UdpSelectionOutcome::chosen) << by_default.error;
  EXPECT_EQ(by_default.choice->exit_key, "d");
}

TEST_F(ExitSelection, BinderRefusals) {
  struct Case {
    const char* name;
    DestinationBinding answer;
    bool binder = true;
    std::string expect;
    std::string_view drop;
  };
  const std::vector<Case> cases = {
      {"no eligible exit, fallback stale",
       {std::nullopt, RouteSelectionKind::NoEligibleExit, std::string(kNoEligibleExit)},
       true,
       std::string(kNoEligibleExit),
       "route_no_exit_drop"},
      {"binder's own refusal",
       {std::nullopt, std::nullopt, "destination plan stale; new endpoint refused"},
       true,
       "destination plan stale; new endpoint refused",
       "route_selection_drop"},
      {"no binder in this service",
       {},
       false,
       std::string(kDestinationBinderUnavailable),
       "route_selection_drop"},
  };
  for (const auto& c : cases) {
    binder->answer = c.answer;
    router.binder = c.binder ? binder : nullptr;
    const auto selection = select(unbound_capture());
    EXPECT_EQ(selection.outcome, UdpSelectionOutcome::refused) << c.name;
    EXPECT_EQ(selection.error, c.expect) << c.name;
    EXPECT_EQ(udp_selection_drop_reason(selection), c.drop) << c.name;
  }
  // The binder's NoEligibleExit with a live default: the fallback's exit is taken.
  add_exit("d", 0xD0, true);
  binder->answer = {std::nullopt, RouteSelectionKind::NoEligibleExit, std::string(kNoEligibleExit)};
  router.binder = binder;
  const auto rescued = select(unbound_capture());
  ASSERT_EQ(rescued.outcome, UdpSelectionOutcome::chosen) << rescued.error;
  EXPECT_EQ(rescued.choice->exit_key, "d");
}

TEST_F(ExitSelection, TheRoutersRouteSelectionIsItsDestinationBinder) {
  namespace rt = v1_data_plane::routing;
  auto target = [](const std::string& exit, std::uint8_t n) {
    rt::DestinationTarget t;
    t.exit_relay_id = exit;
    t.udp_route_id = "u" + exit;
    t.physical_exit_id[0] = n;
    t.ingress = api_types::SocketAddress::ipv4({198, 51, 100, n}, 443);
    return t;
  };
  auto plan = rt::build_destination_plan("game", {"", {{"a", "r", 30}, {"c", "r", 20}}, {}},
                                         {target("a", 1), target("c", 3)},
                                         std::chrono::steady_clock::now(), {});
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  auto& inputs_of = **plan;
  router.binder = route_selection_binder(*plan);

  const auto first = select(unbound_capture());
  ASSERT_EQ(first.outcome, UdpSelectionOutcome::chosen) << first.error;
  ASSERT_TRUE(first.choice->exit_key == "a" || first.choice->exit_key == "c");
  {
    std::shared_lock inputs(inputs_of.inputs_lock);
    ASSERT_EQ(inputs_of.inputs.udp_inputs.exits.size(), 2u);
  }
  // The destination keeps its exit, even once the other one measures quicker.
  {
    std::unique_lock inputs(inputs_of.inputs_lock);
    for (auto& exit : inputs_of.inputs.udp_inputs.exits) {
      exit.client_to_exit_ms = exit.exit_id == first.choice->exit_key ? 90 : 5;
    }
  }
  const auto again = select(unbound_capture());
  ASSERT_EQ(again.outcome, UdpSelectionOutcome::chosen) << again.error;
  EXPECT_EQ(again.choice->exit_key, first.choice->exit_key);

  // A plan older than 45 s takes no new destination.
  {
    std::unique_lock inputs(inputs_of.inputs_lock);
    inputs_of.inputs.received_at = std::chrono::steady_clock::now() - 46s;
  }
  auto elsewhere = unbound_capture();
  elsewhere.remote_address = {93, 184, 216, 35};
  const auto refused = select(elsewhere);
  EXPECT_EQ(refused.outcome, UdpSelectionOutcome::refused);
  EXPECT_EQ(refused.error, "destination plan stale; new endpoint refused");
  EXPECT_EQ(udp_selection_drop_reason(refused), "route_selection_drop");

  // A capture without its owner's key is refused by the route selection.
  auto ownerless = unbound_capture();
  ownerless.scope.key_a = 0;
  EXPECT_EQ(select(ownerless).error, "destination owner stopped/invalid");
}

// The one-live-exit rule asks the destination plan's candidate search: a target whose session is
// still being opened is passed over, and an exclusion is exact text.
TEST_F(ExitSelection, TheOneLiveExitIsTheCandidateSearchsOnlyFind) {
  router.plan->measured_at = now - 1min;
  router.affinity["198.51.100.7"] = "a";
  EXPECT_EQ(select(unbound_capture()).error, kStaleUdpPlan) << "a and c are both usable";
  exits[ts::exit_tag_of(0xC0)].pending = true;
  auto sole = select(unbound_capture());
  ASSERT_EQ(sole.outcome, UdpSelectionOutcome::chosen) << sole.error;
  EXPECT_EQ(sole.choice->exit_key, "a");
  exits[ts::exit_tag_of(0xC0)].pending = false;
  router.excluded = {"C"};
  EXPECT_EQ(select(unbound_capture()).error, kStaleUdpPlan) << "\"C\" does not exclude c";
  router.excluded = {"c"};
  EXPECT_EQ(select(unbound_capture()).choice->exit_key, "a");
}

// What the capture worker reports of a failed exit reaches the router's route selection: the exit
// is retired there, so destinations old and new leave through the other exit until the exit is
// cleared again.
TEST(RouterLinkExitFeedback, AFailedExitIsRetiredInTheRoutersRouteSelectionUntilCleared) {
  namespace rt = v1_data_plane::routing;
  auto target = [](const std::string& exit, std::uint8_t n) {
    rt::DestinationTarget t;
    t.exit_relay_id = exit;
    t.udp_route_id = "u" + exit;
    t.physical_exit_id[0] = n;
    t.ingress = api_types::SocketAddress::ipv4({198, 51, 100, n}, 443);
    return t;
  };
  const auto now = std::chrono::steady_clock::now();
  auto plan = rt::build_destination_plan("game", {"", {{"a", "r", 30}, {"c", "r", 20}}, {}},
                                         {target("a", 1), target("c", 3)}, now, {});
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  auto link = game_router_link(*plan);
  UdpExitMap exits;
  for (const auto& [key, exit] : link->plan->exits) {
    exits[exit.tag] = UdpExitEntry{false, std::make_shared<OpenSender>()};
  }
  auto capture_to = [&](std::uint8_t last) {
    auto capture = ts::good_capture(now);
    capture.native_record = ts::native_udp_record(1);
    capture.route_identity = link->route_identity;
    capture.remote_address = {93, 184, 216, last};
    return capture;
  };
  const auto first = select_native_udp_exit(*link, capture_to(34), exits, now);
  ASSERT_EQ(first.outcome, UdpSelectionOutcome::chosen) << first.error;
  const std::string failed = first.choice->exit_key;
  const std::string other = failed == "a" ? "c" : "a";

  link->endpoint_marks->mark_exit_endpoint_failed(failed, now);
  EXPECT_TRUE(rt::is_udp_exit_retired(*link->selection, failed));
  EXPECT_TRUE(link->endpoint_marks->exit_endpoint_failed(failed, now));
  for (std::uint8_t last : {34, 35}) {
    const auto again = select_native_udp_exit(*link, capture_to(last), exits, now);
    ASSERT_EQ(again.outcome, UdpSelectionOutcome::chosen) << again.error;
    EXPECT_EQ(again.choice->exit_key, other) << "destination ." << int{last};
  }

  link->endpoint_marks->clear_exit_endpoint_failed(failed);
  EXPECT_FALSE(rt::is_udp_exit_retired(*link->selection, failed));
  EXPECT_FALSE(link->endpoint_marks->exit_endpoint_failed(failed, now));
}

TEST(ExitEndpointMarks, AMarkHoldsSixtySecondsFromTheLatestMarkUntilCleared) {
  UdpExitEndpointMarks marks;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_FALSE(marks.exit_endpoint_failed("exit-a", t0));
  marks.mark_exit_endpoint_failed("exit-a", t0);
  EXPECT_TRUE(marks.exit_endpoint_failed("exit-a", t0 + 59s));
  EXPECT_FALSE(marks.exit_endpoint_failed("exit-a", t0 + 60s));
  EXPECT_FALSE(marks.exit_endpoint_failed("exit-b", t0));
  marks.mark_exit_endpoint_failed("exit-a", t0 + 30s);
  EXPECT_TRUE(marks.exit_endpoint_failed("exit-a", t0 + 60s));
  marks.clear_exit_endpoint_failed("exit-a");
  EXPECT_FALSE(marks.exit_endpoint_failed("exit-a", t0 + 31s));
}

}  // namespace
}  // namespace quorvan::v1_client_service
