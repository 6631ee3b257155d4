#include "v1_client_service/host_route_plans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

using api_types::Gen2DestinationPlan;
using api_types::Gen2InitialRouteChoice;
using api_types::Gen2InitialRouteResponse;

Gen2InitialRouteChoice choice(const std::string& slug, const std::string& exit) {
  Gen2InitialRouteChoice c;
  c.slug = slug;
  c.exit_relay_id = exit;
  return c;
}
Gen2DestinationPlan plan(const std::string& slug) {
  Gen2DestinationPlan p;
  p.slug = slug;
  return p;
}

// Two games asked, each with its offered exits; the entries the family holds.
const std::vector<RequestedGame> kRequested = {{std::nullopt, "alpha", {"x1", "x2"}},
                                               {std::string("y1"), "beta", {"y1"}}};
const std::vector<std::string> kEntries = {"alpha", "beta"};

Gen2InitialRouteResponse good() {
  Gen2InitialRouteResponse r;
  r.choices = {choice("alpha", "x2"), choice("beta", "y1")};
  r.plans = {plan("beta"), plan("alpha")};
  return r;
}

// Records what the steps were asked, in order, and fails the one it is told to.
struct Steps {
  std::vector<std::string> calls;
  std::string fail_on;
  FamilyPlanSteps steps() {
    return {[this](std::size_t entry, const Gen2InitialRouteChoice& c) -> base::Status {
              calls.push_back("bind " + std::to_string(entry) + " " + c.slug);
              if (fail_on == calls.back()) return base::fail("bind refused");
              return {};
            },
            [this](std::size_t entry, const Gen2DestinationPlan& p) -> base::Status {
              calls.push_back("plan " + std::to_string(entry) + " " + p.slug);
              if (fail_on == calls.back()) return base::fail("plan refused");
              return {};
            }};
  }
};

TEST(InitialPlanResponse, AGoodResponseBindsEveryChoiceBeforeAnyPlanIsStored) {
  Steps s;
  auto checked = validate_initial_plan_response(kRequested, kEntries, good(), s.steps());
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_EQ(s.calls, (std::vector<std::string>{"bind 0 alpha", "bind 1 beta", "plan 1 beta",
                                               "plan 0 alpha"}));
}

TEST(InitialPlanResponse, EachRefusalEndsTheChecksWithItsText) {
  struct Case {
    const char* name;
    std::function<void(Gen2InitialRouteResponse&)> change;
    std::vector<std::string> entries;
    std::string fail_on;
    std::string error;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"one choice fewer", [](auto& r) { r.choices.pop_back(); }, kEntries, "",
       "initial plan incomplete", 0},
      {"same game twice", [](auto& r) { r.choices[1] = choice("alpha", "x1"); }, kEntries, "",
       "initial plan unexpected/duplicate game or exit", 1},
      {"exit not offered", [](auto& r) { r.choices[0].exit_relay_id = "y1"; }, kEntries, "",
       "initial plan unexpected/duplicate game or exit", 0},
      {"game not asked", [](auto& r) { r.choices[1] = choice("gamma", "y1"); }, kEntries, "",
       "initial plan unexpected/duplicate game or exit", 1},
      {"no entry for the game", [](auto&) {}, {"alpha"}, "", "initial plan game missing", 1},
      {"bind refused", [](auto&) {}, kEntries, "bind 1 beta", "bind refused", 2},
      {"one plan fewer", [](auto& r) { r.plans.pop_back(); }, kEntries, "",
       "destination candidate plan incomplete", 2},
      {"same plan twice", [](auto& r) { r.plans[1] = plan("beta"); }, kEntries, "",
       "duplicate destination plan", 3},
      {"plan of another game", [](auto& r) { r.plans[0] = plan("gamma"); }, kEntries, "",
       "unexpected destination game", 2},
      {"plan refused", [](auto&) {}, kEntries, "plan 0 alpha", "plan refused", 4},
  };
  for (const auto& c : cases) {
    auto response = good();
    c.change(response);
    Steps s;
    s.fail_on = c.fail_on;
    auto checked = validate_initial_plan_response(kRequested, c.entries, response, s.steps());
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().message, c.error) << c.name;
    EXPECT_EQ(s.calls.size(), c.calls) << c.name;
  }
}

TEST(InitialPlanResponse, TheExchangeEndsByEightSecondsOrTheProofsEnd) {
  const MonotonicInstant now = MonotonicInstant{} + std::chrono::hours(1);
  EXPECT_EQ(family_plan_deadline(now, now + std::chrono::seconds(3)),
            now + std::chrono::seconds(3));
  EXPECT_EQ(family_plan_deadline(now, now + std::chrono::seconds(30)),
            now + std::chrono::seconds(8));
}

// A router set holding `retired` retired routers.
GameRouterSet with_retired(std::size_t retired) {
  GameRouterSet set;
  for (std::size_t i = 0; i < retired; ++i) {
    set.retired.push_back(RetiredGameRouter{std::make_unique<GameRouter>(), {}, {}, {}});
  }
  return set;
}

TEST(AccountRoutePlanning, FailedOwnersAreKeptOnlyWhileRetiredRoutersDrain) {
  auto first = std::make_shared<Gen2AccountBackend>();
  auto second = std::make_shared<Gen2AccountBackend>();
  PendingPlanRequest request;
  request.mode = PlanRequestMode::next;
  request.owners = {OwnerSelection{first, {OwnerGame{"alpha", {}, {}, {}}}},
                    OwnerSelection{second, {OwnerGame{"beta", {}, {}, {}}}}};
  std::vector<RoutingOwner> planned;
  const OwnerPlanner first_fails = [&](const OwnerSelection& owner) -> base::Status {
    planned.push_back(owner.owner);
    if (owner.owner == first) return base::fail("configuration retired/expired");
    return {};
  };
  const ConfigurationUsable usable = [](const auto&) { return true; };

  auto draining = with_retired(2);
  auto kept = plan_account_routes(request, draining, first_fails, usable);
  EXPECT_EQ(planned, (std::vector<RoutingOwner>{first, second}));
  EXPECT_EQ(kept.mode, PlanRequestMode::after_retirements);
  EXPECT_EQ(kept.retired_threshold, 2u);
  ASSERT_EQ(kept.owners.size(), 1u);
  EXPECT_EQ(kept.owners[0].owner, first);
  EXPECT_EQ(kept.owners[0].games[0].game, "alpha");

  auto drained = with_retired(0);
  EXPECT_EQ(plan_account_routes(request, drained, first_fails, usable).mode, PlanRequestMode::none);
  const OwnerPlanner all_pass = [](const OwnerSelection&) -> base::Status { return {}; };
  EXPECT_EQ(plan_account_routes(request, draining, all_pass, usable).mode, PlanRequestMode::none);

  // A configuration that stopped being usable puts the request back as it came.
  auto back =
      plan_account_routes(request, draining, first_fails, [](const auto&) { return false; });
  EXPECT_EQ(back.mode, PlanRequestMode::next);
  ASSERT_EQ(back.owners.size(), 2u);
  EXPECT_EQ(back.owners[1].owner, second);
}

}  // namespace
}  // namespace quorvan::v1_client_service
