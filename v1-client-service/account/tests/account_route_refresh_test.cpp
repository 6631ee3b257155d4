#include "v1_client_service/account_route_refresh.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "testing/required.hpp"
#include "testing/run_coroutine.hpp"

namespace quorvan::v1_client_service {
namespace {

using api_types::Gen2DestinationPlan;
using api_types::Gen2InitialRouteGame;
using api_types::Gen2InitialRouteResponse;
using api_types::IpAddress;
using PlanList = std::vector<std::shared_ptr<AccountRoutePlan>>;
using namespace std::chrono_literals;

AccountRoutePlan::Target target_at(unsigned family, std::uint8_t host) {
  AccountRoutePlan::Target target;
  target.address = family == 4 ? api_types::SocketAddress::ipv4({192, 0, 2, host}, 443)
                               : api_types::SocketAddress::ipv6(
                                     {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, host},
                                     443);
  return target;
}

std::shared_ptr<AccountRoutePlan> plan_of(std::string slug, unsigned family,
                                          std::uint8_t host = 1) {
  auto plan = build_account_route_plan(std::move(slug), {{"exit-a", target_at(family, host)}});
  quorvan::testing::required(plan);
  return plan.value();
}

PlanList plans_of(unsigned family, std::size_t count, const std::string& prefix) {
  PlanList plans;
  for (std::size_t i = 0; i < count; ++i) plans.push_back(plan_of(prefix + std::to_string(i), family));
  return plans;
}

Gen2DestinationPlan destination_for(const std::string& slug, const std::string& exit = "exit-a") {
  Gen2DestinationPlan plan;
  plan.slug = slug;
  plan.candidates.push_back({slug, exit, "route-1", "192.0.2.200", 12});
  return plan;
}

// The account session's side: records each request and answers with one destination plan per
// asked game unless the test says otherwise.
class FakePlanSource : public AccountRoutePlanSource {
 public:
  std::vector<std::vector<Gen2InitialRouteGame>> requests;
  std::vector<std::vector<IpAddress>> addresses;
  std::function<base::Result<Gen2InitialRouteResponse>(const std::vector<Gen2InitialRouteGame>&)>
      reply;
  // Published (and the request then left hanging) when the request of this number arrives.
  base::Broadcast<bool>::Sender* stop_during_request = nullptr;
  std::size_t stop_at_request = 0;

  boost::asio::awaitable<base::Result<Gen2InitialRouteResponse>>
  request_account_initial_route_plan(std::vector<Gen2InitialRouteGame> games,
                                     std::vector<IpAddress> asked) override {
    requests.push_back(games);
    addresses.push_back(std::move(asked));
    if (stop_during_request && requests.size() == stop_at_request) {
      stop_during_request->send(true);
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      std::chrono::hours(1));
      co_await never.async_wait(boost::asio::use_awaitable);
    }
    if (reply) co_return reply(games);
    Gen2InitialRouteResponse response;
    for (const auto& game : games) response.plans.push_back(destination_for(game.slug));
    co_return response;
  }
  boost::asio::awaitable<v1_data_plane::TicketClockEstimate> read_ticket_clock() override {
    co_return v1_data_plane::TicketClockEstimate{};
  }
};

base::Result<RouteRefreshOutcome> refresh(FakePlanSource& source, PlanList plans,
                                          const base::Broadcast<bool>::Sender& stop) {
  return testing::run_coroutine(
      refresh_account_route_plans(source, std::move(plans), stop.subscribe()));
}

PlanList joined(PlanList a, const PlanList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AccountRouteRefresh, AnAcceptedUpdateReachesTheRoutersPlanAndARefusedOneNeither) {
  v1_data_plane::routing::DestinationTarget exit;
  exit.exit_relay_id = "exit-a";
  exit.ingress = api_types::SocketAddress::ipv4({198, 51, 100, 1}, 443);
  const auto received = std::chrono::steady_clock::time_point{} + 100s;
  auto routed = v1_data_plane::routing::build_destination_plan(
      "game", {"", {{"exit-a", "r", 20}}, {}}, {exit}, received, {});
  ASSERT_TRUE(routed.ok()) << routed.error().message;
  auto plan = account_route_plan_of(routed.value());
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  ASSERT_EQ(plan.value()->targets.size(), 1u);
  EXPECT_EQ(plan.value()->targets.at("exit-a").address, exit.ingress);

  const struct {
    const char* name;
    const char* measured_ip;
    float routed_ms;  // what the routers' plan holds afterwards
  } cases[] = {
      // Another ingress than the plan's target: the routers' plan refuses the whole update.
      {"refused", "198.51.100.9", 20},
      {"accepted", "198.51.100.1", 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlanSource source;
    source.reply = [&](const std::vector<Gen2InitialRouteGame>&) {
      Gen2InitialRouteResponse response;
      Gen2DestinationPlan update;
      update.slug = "game";
      update.candidates.push_back({"game", "exit-a", "r", c.measured_ip, 35});
      response.plans.push_back(update);
      return base::Result<Gen2InitialRouteResponse>(response);
    };
    base::Broadcast<bool>::Sender stop(false);
    auto outcome = refresh(source, {plan.value()}, stop);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    std::shared_lock lock(routed.value()->inputs_lock);
    ASSERT_EQ(routed.value()->inputs.tcp_inputs.exits.size(), 1u);
    EXPECT_FLOAT_EQ(routed.value()->inputs.tcp_inputs.exits[0].client_to_exit_ms, c.routed_ms);
    EXPECT_EQ(plan.value()->route_state().plan != nullptr, c.routed_ms > 20);
  }
}

TEST(AccountRouteRefresh, PlanCapacities) {
  struct Case {
    const char* name;
    std::size_t ipv4;
    std::size_t ipv6;
    std::optional<std::string> failure;
    std::vector<std::size_t> request_sizes;
  };
  const Case cases[] = {
      {"empty", 0, 0, std::nullopt, {}},
      {"64 and 64", 64, 64, std::nullopt, {64, 64}},
      {"129 plans", 65, 64, "account dual-family route plan capacity", {}},
      {"65 IPv4", 65, 0, "family route refresh refused", {}},
      {"65 IPv4 with IPv6", 65, 1, "family route refresh refused", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlanSource source;
    base::Broadcast<bool>::Sender stop(false);
    auto outcome = refresh(source, joined(plans_of(4, c.ipv4, "v4-"), plans_of(6, c.ipv6, "v6-")),
                           stop);
    std::vector<std::size_t> sizes;
    for (const auto& games : source.requests) sizes.push_back(games.size());
    EXPECT_EQ(sizes, c.request_sizes);
    if (c.failure) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message, *c.failure);
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_EQ(outcome.value(), RouteRefreshOutcome::done);
    }
  }
}

TEST(AccountRouteRefresh, RequestsFollowTheFirstTargetsFamilyAndCarryTheAddressSet) {
  // The first target (smallest exit id) is IPv6, so the plan is IPv6 whatever its other target.
  AccountRoutePlan::Target relayed = target_at(4, 9);
  relayed.relay_binding = AccountRoutePlan::RelayBinding{
      std::vector<std::string>{"relay-1", "relay-2"}, IpAddress::ipv4({198, 51, 100, 7})};
  auto mixed = build_account_route_plan("mixed", {{"exit-b", relayed}, {"exit-a", target_at(6, 3)}});
  ASSERT_TRUE(mixed.ok());
  auto v4 = build_account_route_plan("plain", {{"exit-c", target_at(4, 5)}, {"exit-d", target_at(4, 2)}});
  ASSERT_TRUE(v4.ok());
  // The same game in both families is asked in each family's request.
  auto twin = plan_of("plain", 6, 1);

  FakePlanSource source;
  base::Broadcast<bool>::Sender stop(false);
  auto outcome = refresh(source, {mixed.value(), v4.value(), twin}, stop);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  ASSERT_EQ(source.requests.size(), 2u);

  ASSERT_EQ(source.requests[0].size(), 1u);
  EXPECT_EQ(source.requests[0][0].slug, "plain");
  EXPECT_TRUE(source.requests[0][0].relay_path.empty());
  EXPECT_EQ(source.requests[0][0].eligible_exit_relay_ids,
            (std::vector<std::string>{"exit-c", "exit-d"}));
  std::vector<std::string> v4_addresses;
  for (const auto& ip : source.addresses[0]) v4_addresses.push_back(api_types::to_string(ip));
  EXPECT_EQ(v4_addresses, (std::vector<std::string>{"192.0.2.2", "192.0.2.5"}));

  ASSERT_EQ(source.requests[1].size(), 2u);
  EXPECT_EQ(source.requests[1][0].slug, "mixed");
  EXPECT_EQ(source.requests[1][0].relay_path, (std::vector<std::string>{"relay-1", "relay-2"}));
  EXPECT_EQ(source.requests[1][0].eligible_exit_relay_ids,
            (std::vector<std::string>{"exit-a", "exit-b"}));
  EXPECT_EQ(source.requests[1][1].slug, "plain");
  std::vector<std::string> v6_addresses;
  for (const auto& ip : source.addresses[1]) v6_addresses.push_back(api_types::to_string(ip));
  EXPECT_EQ(v6_addresses, (std::vector<std::string>{"192.0.2.9", "198.51.100.7", "2001:db8::1",
                                                     "2001:db8::3"}));
  EXPECT_NE(mixed.value()->route_state().plan, nullptr);
  EXPECT_NE(twin->route_state().plan, nullptr);
}

TEST(AccountRouteRefresh, RoutingBatchChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> batch;  // slugs of the IPv4 reply; "!" prefix: unapproved exit
    bool refused;
    std::vector<bool> applied;  // of v4-0, v4-1, v4-2
  };
  const Case cases[] = {
      {"fewer plans than games", {"v4-1"}, false, {false, true, false}},
      {"more plans than games", {"v4-0", "v4-1", "v4-2", "v4-0"}, true, {false, false, false}},
      {"repeated third entry", {"v4-0", "v4-1", "v4-0"}, true, {true, true, false}},
      {"game of the other family", {"v4-0", "v6-0"}, true, {true, false, false}},
      {"refused update goes on", {"!v4-0", "v4-1"}, false, {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v4 = plans_of(4, 3, "v4-");
    auto v6 = plans_of(6, 1, "v6-");
    FakePlanSource source;
    source.reply = [&](const std::vector<Gen2InitialRouteGame>& games)
        -> base::Result<Gen2InitialRouteResponse> {
      Gen2InitialRouteResponse response;
      if (games.front().slug == "v6-0") {
        response.plans.push_back(destination_for("v6-0"));
        return response;
      }
      for (const auto& slug : c.batch) {
        if (slug.starts_with("!")) {
          response.plans.push_back(destination_for(slug.substr(1), "exit-unknown"));
        } else {
          response.plans.push_back(destination_for(slug));
        }
      }
      return response;
    };
    base::Broadcast<bool>::Sender stop(false);
    auto outcome = refresh(source, joined(v4, v6), stop);
    if (c.refused) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message, "family route refresh refused");
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    }
    for (std::size_t i = 0; i < v4.size(); ++i) {
      EXPECT_EQ(v4[i]->route_state().plan != nullptr, c.applied[i]) << i;
    }
    // The IPv6 family is refreshed whatever became of IPv4.
    EXPECT_NE(v6[0]->route_state().plan, nullptr);
  }
}

TEST(AccountRouteRefresh, FamilyStepFailuresCarryTheirReason) {
  FakePlanSource source;
  base::Broadcast<bool>::Sender stop(false);
  auto receiver = stop.subscribe();
  auto duplicate = testing::run_coroutine(refresh_family_route_plans(
      source, {plan_of("same", 4), plan_of("same", 4, 2)}, receiver));
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().message, "duplicate account route plan");
  EXPECT_TRUE(source.requests.empty());

  source.reply = [](const auto&) -> base::Result<Gen2InitialRouteResponse> {
    return base::fail("account proof ended during initial plan");
  };
  auto refused = testing::run_coroutine(
      refresh_family_route_plans(source, {plan_of("one", 4)}, receiver));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "account proof ended during initial plan");

  source.reply = [](const auto&) -> base::Result<Gen2InitialRouteResponse> {
    Gen2InitialRouteResponse response;
    response.plans.push_back(destination_for("other"));
    return response;
  };
  auto unexpected = testing::run_coroutine(
      refresh_family_route_plans(source, {plan_of("one", 4)}, receiver));
  ASSERT_FALSE(unexpected.ok());
  EXPECT_EQ(unexpected.error().message, "unexpected routing batch game");
}

TEST(AccountRouteRefresh, AStopDuringTheIpv4RequestEndsTheRefresh) {
  FakePlanSource source;
  base::Broadcast<bool>::Sender stop(false);
  source.stop_during_request = &stop;
  source.stop_at_request = 1;
  auto v4 = plans_of(4, 2, "v4-");
  auto v6 = plans_of(6, 1, "v6-");
  auto outcome = refresh(source, joined(v4, v6), stop);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome.value(), RouteRefreshOutcome::stopped);
  EXPECT_EQ(source.requests.size(), 1u);
  EXPECT_EQ(v4[0]->route_state().plan, nullptr);
  EXPECT_EQ(v6[0]->route_state().plan, nullptr);
}

TEST(AccountRoutePlan, BuildAndUpdateChecks) {
  auto none = build_account_route_plan("g", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "destination target capacity");
  std::vector<std::pair<std::string, AccountRoutePlan::Target>> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.emplace_back("exit-" + std::to_string(i), target_at(4, 1));
  auto many = build_account_route_plan("g", seventeen);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message, "destination target capacity");
  auto twice = build_account_route_plan("g", {{"exit-a", target_at(4, 1)}, {"exit-a", target_at(4, 2)}});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "ambiguous destination target");

  struct Case {
    const char* name;
    std::function<void(Gen2DestinationPlan&)> edit;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"accepted", [](Gen2DestinationPlan&) {}, std::nullopt},
      {"other game", [](Gen2DestinationPlan& p) { p.slug = "other"; }, "destination update bounds"},
      {"no candidate", [](Gen2DestinationPlan& p) { p.candidates.clear(); },
       "destination update bounds"},
      {"17 candidates",
       [](Gen2DestinationPlan& p) { p.candidates.resize(17, p.candidates.front()); },
       "destination update bounds"},
      {"257 links", [](Gen2DestinationPlan& p) { p.links.resize(257); },
       "destination update bounds"},
      {"256 links", [](Gen2DestinationPlan& p) { p.links.resize(256); }, std::nullopt},
      {"unknown exit", [](Gen2DestinationPlan& p) { p.candidates.front().exit_relay_id = "x"; },
       "unapproved destination update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_of("g", 4);
    auto update = destination_for("g");
    c.edit(update);
    auto applied = apply_destination_plan_update(*plan, update, std::chrono::steady_clock::now(),
                                                 v1_data_plane::TicketClockEstimate{});
    if (c.failure) {
      ASSERT_FALSE(applied.ok());
      EXPECT_EQ(applied.error().message, *c.failure);
      EXPECT_EQ(plan->route_state().plan, nullptr);
    } else {
      ASSERT_TRUE(applied.ok()) << applied.error().message;
      ASSERT_NE(plan->route_state().plan, nullptr);
      EXPECT_EQ(plan->route_state().plan->links.size(), update.links.size());
    }
  }
}

// Runs the task to its end.
void run_task(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
}

TEST(AccountRouteRefreshTask, EachTickRefreshesThePlansStillAliveUntilTheStop) {
  auto source = std::make_shared<FakePlanSource>();
  base::Broadcast<bool>::Sender stop(false);
  // The second refresh sees the stop published while its request is out.
  source->stop_during_request = &stop;
  source->stop_at_request = 2;
  auto list = std::make_shared<AccountRoutePlanList>();
  auto kept = plan_of("kept", 4);
  list->plans = {kept, plan_of("gone", 4)};  // the second has no owner left
  auto running = std::make_shared<std::atomic<bool>>(true);
  const auto started = base::Clock::now();
  run_task(run_account_route_refresh_task(source, list, running, stop.subscribe(), 40ms));
  // Two ticks, each a whole interval after the one before.
  EXPECT_GE(base::Clock::now() - started, 80ms);
  ASSERT_EQ(source->requests.size(), 2u);
  for (const auto& request : source->requests) {
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request.front().slug, "kept");
  }
  // The first refresh's plan reached the live plan; the gone one left the list.
  EXPECT_TRUE(kept->route_state().plan);
  EXPECT_EQ(list->plans.size(), 1u);
}

TEST(AccountRouteRefreshTask, AStoppedOrRetiredSessionAsksNothing) {
  for (const bool retired : {false, true}) {
    auto source = std::make_shared<FakePlanSource>();
    base::Broadcast<bool>::Sender stop(false);
    auto list = std::make_shared<AccountRoutePlanList>();
    auto kept = plan_of("kept", 4);
    list->plans = {kept};
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto receiver = stop.subscribe();
    if (retired) {
      running->store(false);  // found clear at the first tick
    } else {
      stop.send(true);  // published before the first tick
    }
    run_task(run_account_route_refresh_task(source, list, running, std::move(receiver), 20ms));
    EXPECT_TRUE(source->requests.empty()) << retired;
  }
  // A session retired before the task starts ends it without waiting for the first tick.
  auto source = std::make_shared<FakePlanSource>();
  base::Broadcast<bool>::Sender stop(false);
  auto list = std::make_shared<AccountRoutePlanList>();
  list->plans = {plan_of("kept", 4)};
  auto running = std::make_shared<std::atomic<bool>>(false);
  const auto started = base::Clock::now();
  run_task(run_account_route_refresh_task(source, list, running, stop.subscribe(), 3600s));
  EXPECT_LT(base::Clock::now() - started, 60s);
  EXPECT_TRUE(source->requests.empty());
}

}  // namespace
}  // namespace quorvan::v1_client_service
