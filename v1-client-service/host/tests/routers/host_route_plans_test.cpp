#include "host_route_plans.hpp"

#include "host_dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "v1_client_service/scope_registry_double.hpp"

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

// Retired routers handed to a drain still count until the drain ends; a request left after a
// failure is due once fewer drain than when it was left, a request of mode 0 at once.
TEST(AccountRoutePlanning, DrainsUnderWayCountAsRetiredRoutersUntilTheyEnd) {
  auto owner = std::make_shared<Gen2AccountBackend>();
  PendingPlanRequest request;
  request.mode = PlanRequestMode::next;
  request.owners = {OwnerSelection{owner, {OwnerGame{"alpha", {}, {}, {}}}}};
  const ConfigurationUsable usable = [](const auto&) { return true; };
  auto set = with_retired(1);
  base::Broadcast<bool>::Sender drain(false);
  set.omitted_retirements.push_back(drain.subscribe());
  EXPECT_EQ(retirements_pending(set), 2u);
  EXPECT_TRUE(pending_plan_due(request, set));

  auto kept = next_pending_plan(request, request.owners, set, usable);
  EXPECT_EQ(kept.mode, PlanRequestMode::after_retirements);
  EXPECT_EQ(kept.retired_threshold, 2u);
  EXPECT_FALSE(pending_plan_due(kept, set));
  drain.send(true);
  EXPECT_EQ(retirements_pending(set), 1u);
  EXPECT_TRUE(pending_plan_due(kept, set));
  EXPECT_FALSE(pending_plan_due(PendingPlanRequest{}, set));
}

// ---- one owner's planning ----

api_types::gen2_config::Target target(const std::string& slug, std::optional<std::string> relay,
                                      std::uint8_t last) {
  api_types::gen2_config::Target t;
  t.slug = slug;
  t.exit_relay_id = std::move(relay);
  t.ingress = api_types::SocketAddress::ipv4({192, 0, 2, last}, 443);
  return t;
}

OwnerPlanEntry owner_entry(const std::string& game, unsigned family, int start) {
  OwnerPlanEntry e;
  e.entry.game = game;
  e.entry.identity = game + "-identity";
  DispatchRecord record;
  record.game_id = std::to_string(start);
  e.entry.start = std::make_shared<const DispatchRecord>(std::move(record));
  e.entry.deadline->deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  e.entry.applications = {ApplicationKey{static_cast<std::uint8_t>(start)}};
  e.family = family;
  return e;
}

base::Status run(boost::asio::awaitable<base::Status> task) {
  boost::asio::io_context io;
  std::optional<base::Status> outcome;
  boost::asio::co_spawn(io, std::move(task),
                        [&](std::exception_ptr, base::Status status) { outcome = status; });
  io.run();
  return outcome.value();
}

// The owner's outside steps: each records its call, and the one named in `fail` refuses.
struct Planner {
  std::vector<std::string> calls;
  std::string fail;
  int usable_checks_left = 2;  // after these, the configuration stops being usable
  std::vector<OwnerPlanEntry> entries = {owner_entry("alpha", 4, 1), owner_entry("beta", 4, 2),
                                         owner_entry("gamma", 6, 3)};
  std::vector<SharedDestinationPlan> replaced;
  std::vector<SharedDestinationPlan> validated;

  base::Status step(const std::string& name) {
    calls.push_back(name);
    if (fail == name) return base::fail(name + " refused");
    return {};
  }

  OwnerPlanSteps steps() {
    OwnerPlanSteps s;
    s.configuration_current = [this]() -> base::Status {
      calls.push_back("usable");
      if (usable_checks_left-- > 0) return {};
      return base::fail("configuration retired/expired");
    };
    s.proof_remaining = [this] { return step("proof"); };
    s.resolve = [this]() -> boost::asio::awaitable<base::Result<std::vector<OwnerPlanEntry>>> {
      if (auto ok = step("resolve"); !ok) co_return base::fail(ok.error());
      co_return entries;
    };
    s.family_targets = [](unsigned family) {
      if (family == 4) {
        return std::vector{target("alpha", "x1", 1), target("alpha", std::nullopt, 2),
                           target("beta", "y1", 3), target("gamma", "x1", 4)};
      }
      return std::vector{target("gamma", "z1", 5)};
    };
    s.request_family_plan = [this](unsigned, const std::vector<RequestedGame>& games,
                                   const std::vector<api_types::IpAddress>& addresses)
        -> boost::asio::awaitable<base::Result<Gen2InitialRouteResponse>> {
      std::string asked = "request";
      for (const auto& game : games) asked += " " + game.game;
      asked += " addresses=" + std::to_string(addresses.size());
      if (auto ok = step(asked); !ok) co_return base::fail(ok.error());
      Gen2InitialRouteResponse response;
      for (const auto& game : games) {
        response.choices.push_back(choice(game.game, game.exit_relay_ids.at(0)));
        response.plans.push_back(plan(game.game));
      }
      if (fail == "incomplete") response.choices.pop_back();
      co_return response;
    };
    s.bind_choice = [this](OwnerPlanEntry& e, const Gen2InitialRouteChoice& c) {
      return step("bind " + e.entry.game + " " + c.exit_relay_id);
    };
    s.validate_plan = [this](const OwnerPlanEntry& e,
                             const Gen2DestinationPlan& p) -> base::Result<SharedDestinationPlan> {
      if (auto ok = step("validate " + e.entry.game); !ok) return base::fail(ok.error());
      auto built = std::make_shared<v1_data_plane::routing::DestinationPlan>();
      built->slug = p.slug;
      validated.push_back(built);
      return built;
    };
    s.replace_plans = [this](std::vector<SharedDestinationPlan> plans) {
      replaced = plans;
      return step("replace " + std::to_string(plans.size()));
    };
    return s;
  }
};

struct HeldRouters {
  std::shared_ptr<ScopeRegistryDouble> registry = std::make_shared<ScopeRegistryDouble>();
  GameRouterSet set = new_game_router_set(std::make_shared<TaskPermits>(kGameTaskPermits),
                                          std::make_shared<ApplicationHolds>(), registry,
                                          [](GameRouterStart) { return ControllerTask{}; });
  AccountRouteKey account{};
  OwnerSelection owner{std::make_shared<Gen2AccountBackend>(), {}};
  std::size_t count() { return set.routers[account].size(); }
  OwnerRouters routers() { return held_routers(set, account, owner.owner); }
};

TEST(OwnerPlanning, AsksEachFamilyInTurnAndHandsTheRoutersPlansToTheOwner) {
  Planner p;
  HeldRouters r;
  r.owner.owner->session = std::make_shared<LockedAccountSession>();
  auto planned = run(plan_owner_routes(p.steps(), r.routers()));
  ASSERT_TRUE(planned.ok()) << planned.error().message;
  EXPECT_EQ(p.calls, (std::vector<std::string>{
                         "usable", "proof", "resolve", "proof", "request alpha beta addresses=2",
                         "bind alpha x1", "bind beta y1", "validate alpha", "validate beta",
                         "proof", "request gamma addresses=1", "bind gamma z1", "validate gamma",
                         "usable", "replace 3"}));
  ASSERT_EQ(r.count(), 3u);
  // New routers stop no scope of the owner's.
  EXPECT_TRUE(r.registry->calls.empty());
  // Each router carries the plan validated for its game, and the owner gets exactly those.
  for (const auto& plan : p.validated) {
    const auto& router = *r.set.routers[r.account].at(plan->slug);
    ASSERT_EQ(router.destination_plans.size(), 1u);
    EXPECT_EQ(router.destination_plans[0], plan);
  }
  EXPECT_EQ(std::set(p.replaced.begin(), p.replaced.end()),
            std::set(p.validated.begin(), p.validated.end()));
}

// A command that runs without the router set (the selection) asks for every entry, hands the
// entries on and gives the owner exactly their plans; a failure hands nothing.
TEST(OwnerPlanning, WithoutTheRouterSetEveryEntryIsAskedAndHandedOn) {
  std::vector<std::vector<GamePlanEntry>> handed;
  const auto routers =
      handed_routers([&](std::vector<GamePlanEntry> entries) { handed.push_back(entries); });
  Planner p;
  auto planned = run(plan_owner_routes(p.steps(), routers));
  ASSERT_TRUE(planned.ok()) << planned.error().message;
  EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "request alpha beta addresses=2"), 1);
  EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "request gamma addresses=1"), 1);
  ASSERT_EQ(handed.size(), 1u);
  ASSERT_EQ(handed[0].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(handed[0][i].destination_plans.size(), 1u);
    EXPECT_EQ(handed[0][i].destination_plans[0], p.validated[i]);
  }
  EXPECT_EQ(p.replaced, p.validated);

  // The same entries again are asked again: nothing holds a router to keep.
  Planner again;
  ASSERT_TRUE(run(plan_owner_routes(again.steps(), routers)).ok());
  EXPECT_EQ(std::count(again.calls.begin(), again.calls.end(), "request alpha beta addresses=2"),
            1);
  EXPECT_EQ(handed.size(), 2u);

  Planner refused;
  refused.fail = "validate gamma";
  auto failed = run(plan_owner_routes(refused.steps(), routers));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "validate gamma refused");
  EXPECT_EQ(handed.size(), 2u);
  EXPECT_TRUE(refused.replaced.empty());
}

TEST(OwnerPlanning, TheFirstFailureEndsThePlanning) {
  struct Case {
    std::string fail;
    int usable_checks;
    std::string error;
    std::string last_call;
    bool ipv6_asked;
    std::size_t routers;
  };
  const std::vector<Case> cases = {
      {"", 0, "configuration retired/expired", "usable", false, 0},
      {"proof", 2, "proof refused", "proof", false, 0},
      {"resolve", 2, "resolve refused", "resolve", false, 0},
      // An IPv4 failure means IPv6 is not asked.
      {"request alpha beta addresses=2", 2, "request alpha beta addresses=2 refused",
       "request alpha beta addresses=2", false, 0},
      {"incomplete", 2, "initial plan incomplete", "request alpha beta addresses=2", false, 0},
      {"validate beta", 2, "validate beta refused", "validate beta", false, 0},
      // The configuration stopped being usable while the families were asked.
      {"", 1, "configuration retired/expired", "usable", true, 0},
      // The routers are refreshed before the owner's plans are replaced.
      {"replace 3", 2, "replace 3 refused", "replace 3", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " / " + c.fail);
    Planner p;
    p.fail = c.fail;
    p.usable_checks_left = c.usable_checks;
    HeldRouters r;
    auto planned = run(plan_owner_routes(p.steps(), r.routers()));
    ASSERT_FALSE(planned.ok());
    EXPECT_EQ(planned.error().message, c.error);
    ASSERT_FALSE(p.calls.empty());
    EXPECT_EQ(p.calls.back(), c.last_call);
    EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "request gamma addresses=1"),
              c.ipv6_asked ? 1 : 0);
    EXPECT_EQ(r.count(), c.routers);
  }
}

TEST(OwnerPlanning, GamesWithCurrentRoutersAskNothingAndStillReplaceTheOwnersPlans) {
  Planner p;
  HeldRouters r;
  ASSERT_TRUE(run(plan_owner_routes(p.steps(), r.routers())).ok());
  auto* alpha = r.set.routers[r.account].at("alpha").get();

  Planner again;
  auto planned = run(plan_owner_routes(again.steps(), r.routers()));
  ASSERT_TRUE(planned.ok()) << planned.error().message;
  EXPECT_EQ(again.calls,
            (std::vector<std::string>{"usable", "proof", "resolve", "usable", "replace 3"}));
  // The routers stayed as they were, with the plans of the first planning.
  EXPECT_EQ(r.set.routers[r.account].at("alpha").get(), alpha);
  EXPECT_EQ(std::set(again.replaced.begin(), again.replaced.end()),
            std::set(p.validated.begin(), p.validated.end()));

  // Another owner's router of the same game is not current for this owner.
  OwnerSelection other{std::make_shared<Gen2AccountBackend>(), {}};
  EXPECT_TRUE(router_needed(r.set, r.account, other.owner, p.entries[0].entry));
  EXPECT_FALSE(router_needed(r.set, r.account, r.owner.owner, p.entries[0].entry));
  auto renamed = p.entries[0].entry;
  renamed.identity = "other-identity";
  EXPECT_TRUE(router_needed(r.set, r.account, r.owner.owner, renamed));
}

TEST(OwnerPlanning, ExitRelayAddressesAreTheTargetsWhoseRelayARequestedGameMayUse) {
  const std::vector<api_types::gen2_config::Target> targets = {
      target("alpha", "x1", 1),          // one of alpha's exits
      target("alpha", std::nullopt, 2),  // no relay identifier
      target("alpha", "x9", 3),          // the exit alpha asks for
      target("beta", "x1", 4),           // beta is not requested
      target("alpha", "x5", 5),          // not among alpha's exits
  };
  const std::vector<RequestedGame> requested = {{std::string("x9"), "alpha", {"x1"}}};
  auto addresses = collect_exit_relay_addresses(targets, requested);
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0], targets[0].ingress.ip);
  EXPECT_EQ(addresses[1], targets[2].ingress.ip);

  const OwnerPlanEntry asked = owner_entry("alpha", 4, 1);
  auto games = build_requested_games({&asked}, targets);
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].exit_relay_ids, (std::vector<std::string>{"x1", "x9", "x5"}));
  EXPECT_EQ(games[0].exit_relay_id, std::nullopt);
}

}  // namespace
}  // namespace quorvan::v1_client_service
