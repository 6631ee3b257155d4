/*
 * Exercises the game router set against test doubles: plans go in through refresh_game_router,
 * which starts, keeps or retires routers, and the tests then read the tables, permits, holds and
 * published events that result. No real game task runs; the start callback records each start and
 * returns a task whose end the test signals, after which reap_ended_game_routers can be driven.
 * Later tests fill the router and outcome tables by hand to check the sweeps by owner and the
 * notice built from them. Retirement is a separate stage throughout: a replaced router leaves the
 * table but keeps its permit and application holds until those are given up.
 */
#include "host_game_routers.hpp"

#include "host_dispatcher.hpp"

#include <gtest/gtest.h>

#include "platform/model/event_log.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/scope_registry_double.hpp"
#include "v1_client_service/service_event_log.hpp"
#include "v1_client_service/stop_origin.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

using Signal = base::Broadcast<bool>;

// Puts the number in the first byte and leaves the rest zero, so different numbers give different
// keys and equal numbers give equal ones.
ApplicationKey app(std::uint8_t n) {
  ApplicationKey key{};
  key[0] = n;
  return key;
}

// Each call allocates a new session too, so two owners differ both as pointers and in the session
// that asked_to_stop compares.
RoutingOwner new_owner() {
  auto owner = std::make_shared<Gen2AccountBackend>();
  owner->session = std::make_shared<LockedAccountSession>();
  return owner;
}

// The game_id is the key number as text, not the game's name: key 1 gives "1". That is why the
// tests expect `started` to hold "1" and "2" for alpha and beta.
GameStartRecord start_record(std::uint8_t key) {
  DispatchRecord record;
  record.game_id = std::to_string(key);
  return std::make_shared<const DispatchRecord>(std::move(record));
}

// Two entries built with the same arguments carry separate start and deadline objects. A refresh
// must therefore recognise an unchanged game by its values, not by those pointers.
GamePlanEntry entry(const std::string& game, const std::string& identity, std::uint8_t key) {
  GamePlanEntry e;
  e.game = game;
  e.identity = identity;
  e.first_texts = {game + "-first"};
  e.second_texts = {game + "-second"};
  e.text = game + "-text";
  e.start = start_record(key);
  // An hour ahead is far beyond a test's run, so a router is replaced for its deadline only where
  // a test clears it.
  e.deadline->deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  e.applications = {app(key)};
  return e;
}

// The plans of two games: alpha under application 1, beta under `beta_key`.
std::vector<GamePlanEntry> alpha_and_beta(std::uint8_t beta_key = 2) {
  std::vector<GamePlanEntry> plans;
  plans.push_back(entry("alpha", "id-a", 1));
  plans.push_back(entry("beta", "id-b", beta_key));
  return plans;
}

// A router set whose started tasks and events the test sees.
struct Routers {
  std::shared_ptr<TaskPermits> permits = std::make_shared<TaskPermits>(kGameTaskPermits);
  std::shared_ptr<ScopeRegistryDouble> registry = std::make_shared<ScopeRegistryDouble>();
  std::vector<std::string> started;  // the game of each task started, by its start record
  std::vector<std::shared_ptr<GameRouterLink>> links;  // the link each task was started with
  // Holds what the set sends through publish_event. Warnings about omitted retirements do not
  // arrive here; they are read back from the machine's event log.
  std::vector<std::pair<std::uint32_t, std::string>> events;
  // One sender per started task, in start order. A task counts as running until its sender sends
  // true, so the tests decide when each one ends.
  std::vector<std::unique_ptr<Signal::Sender>> task_ends;
  // Must stay below the members above it: make() reads permits and registry, and members are
  // initialised in declaration order. It is also destroyed before the recorders its callbacks
  // write to.
  GameRouterSet set = make();
  AccountRouteKey account{};

  // Takes the current permits and registry but new application holds. The callbacks capture
  // `this`, so a Routers must stay at one address while its set is in use.
  GameRouterSet make() {
    auto s = new_game_router_set(permits, std::make_shared<ApplicationHolds>(), registry,
                                 [this](GameRouterStart start) {
                                   started.push_back(start.start->game_id);
                                   links.push_back(start.link);
                                   task_ends.push_back(std::make_unique<Signal::Sender>(false));
                                   // The signal starts false, which is the state of a task still
                                   // running.
                                   return ControllerTask{task_ends.back()->subscribe(), {}};
                                 });
    s.publish_event = [this](std::uint32_t id, std::string text) {
      events.emplace_back(id, std::move(text));
    };
    return s;
  }
  // Whether the registry was asked to stop `owner`'s scopes of exactly `key`.
  bool asked_to_stop(const RoutingOwner& owner, const ApplicationKey& key) const {
    const ScopeRegistryDouble::Call asked{"stop_session_scopes_for_keys", owner->session, {key}};
    return std::find(registry->calls.begin(), registry->calls.end(), asked) !=
           registry->calls.end();
  }
  // Returns a borrowed pointer, or null when the game has no router. Retirement moves the router
  // object rather than copying it, so a pointer taken earlier can still be compared with the
  // retired one while that record lives.
  GameRouter* router(const std::string& game) {
    // Indexing adds an empty table for an account not seen before, so this lookup cannot be const.
    auto& table = set.routers[account];
    auto found = table.find(game);
    return found == table.end() ? nullptr : found->second.get();
  }
};

TEST(GameRouters, ANewPlanCreatesAndStartsOneRouterPerGameWithOnePermitEach) {
  Routers r;
  auto owner = new_owner();
  auto plans = alpha_and_beta();
  ASSERT_TRUE(refresh_game_router(r.set, r.account, owner, std::move(plans)).ok());
  EXPECT_EQ(r.permits->available(), kGameTaskPermits - 2);
  EXPECT_EQ(r.started, (std::vector<std::string>{"1", "2"}));
  ASSERT_NE(r.router("alpha"), nullptr);
  // The start record is handed over when the task starts. An empty `start` with a task present
  // means started; a filled one means still waiting.
  EXPECT_FALSE(r.router("alpha")->start.has_value());
  EXPECT_TRUE(r.router("alpha")->task.has_value());
  EXPECT_EQ(r.router("alpha")->owner, owner);
  EXPECT_EQ(r.router("alpha")->text, "alpha-text");
  EXPECT_FALSE(game_routers_idle(r.set));

  // The same plans again: nothing taken, stopped or created.
  auto same = alpha_and_beta();
  // Kept to compare addresses: the router must be the very same object after the second refresh,
  // not an equal replacement.
  auto* alpha = r.router("alpha");
  ASSERT_TRUE(refresh_game_router(r.set, r.account, owner, std::move(same)).ok());
  EXPECT_EQ(r.router("alpha"), alpha);
  EXPECT_FALSE(alpha->stop.borrow());
  // Still two permits out, so an unchanged game does not take a second one.
  EXPECT_EQ(r.permits->available(), kGameTaskPermits - 2);
  EXPECT_EQ(r.started.size(), 2u);
  EXPECT_TRUE(r.set.retired.empty());
}

TEST(GameRouters, EachRouterTaskHoldsItsRoutersLinkWhichTheRoutersRetirementStops) {
  Routers r;
  auto owner = new_owner();
  auto plans = alpha_and_beta();
  ASSERT_TRUE(refresh_game_router(r.set, r.account, owner, std::move(plans)).ok());
  ASSERT_EQ(r.links.size(), 2u);
  EXPECT_EQ(r.links[0], r.router("alpha")->link);
  EXPECT_EQ(r.links[1], r.router("beta")->link);
  EXPECT_NE(r.links[0]->route_identity, r.links[1]->route_identity);

  // An empty plan keeps no game, so both routers retire.
  ASSERT_TRUE(refresh_game_router(r.set, r.account, owner, {}).ok());
  for (const auto& link : r.links) {
    // The task shares this link with the router, so `stopped` is read on the link's lane rather
    // than directly.
    link->lane.call([&] { EXPECT_TRUE(link->stopped); });
  }
}

// Each case changes one property and leaves the other two alone, which shows that any one of them
// is enough to force a replacement.
TEST(GameRouters, ARouterIsReplacedWhenItsIdentityOwnerOrDeadlineChanges) {
  struct Case {
    const char* name;
    std::string identity;
    bool new_owner;
    bool expire_old;
  };
  const std::vector<Case> cases = {
      {"identity", "id-other", false, false},
      {"owner", "id-a", true, false},
      {"deadline", "id-a", false, true},
  };
  for (const auto& c : cases) {
    Routers r;
    auto owner = new_owner();
    std::vector<GamePlanEntry> first;
    first.push_back(entry("alpha", "id-a", 1));
    ASSERT_TRUE(refresh_game_router(r.set, r.account, owner, std::move(first)).ok());
    auto* old = r.router("alpha");
    // The first refresh has no earlier router to retire, so the one call counted below comes from
    // the replacement alone.
    EXPECT_TRUE(r.registry->calls.empty()) << c.name;

    std::vector<GamePlanEntry> second;
    second.push_back(entry("alpha", c.identity, 1));
    // The old router's deadline is cleared after it was started; a deadline without a value counts
    // as no longer usable, though identity and owner still match.
    if (c.expire_old) old->deadline->deadline.reset();
    auto next_owner = c.new_owner ? new_owner() : owner;
    ASSERT_TRUE(refresh_game_router(r.set, r.account, next_owner, std::move(second)).ok())
        << c.name;
    // The old router is stopped, its owner's scope of its application asked to stop, and it is
    // kept as retired with its application held; the new one waits for that application.
    ASSERT_EQ(r.set.retired.size(), 1u) << c.name;
    EXPECT_EQ(r.set.retired[0].router.get(), old) << c.name;
    EXPECT_TRUE(old->stop.borrow()) << c.name;
    EXPECT_EQ(r.set.retired[0].slot, RetiredSlot::own_task) << c.name;
    // One request, made for the old owner even in the case where the next plan belongs to a new
    // one.
    EXPECT_EQ(r.registry->calls.size(), 1u) << c.name;
    EXPECT_TRUE(r.asked_to_stop(owner, app(1))) << c.name;
    EXPECT_TRUE(any_application_held(*r.set.application_holds, {app(1)})) << c.name;
    auto* fresh = r.router("alpha");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    // The new router is already in the table but keeps its start record, because application 1 is
    // still held by the retired one.
    EXPECT_TRUE(fresh->start.has_value()) << c.name;
    EXPECT_EQ(r.started.size(), 1u) << c.name;
    ASSERT_EQ(r.events.size(), 1u) << c.name;
    EXPECT_EQ(r.events[0].first, 18228u);
    // rfind with position 0 matches only at the start of the text, so this is a prefix check that
    // leaves out the process id.
    EXPECT_EQ(r.events[0].second.rfind("Gen2 game setup waiting game=alpha "
                                       "reason=previous_owner_retiring pid=",
                                       0),
              0u);
    // Reported once; started once the retirement's keys are released.
    review_game_setup_progress(r.set);
    EXPECT_EQ(r.events.size(), 1u) << c.name;
    // Drops the retired router's single hold, taking the count for application 1 from one to zero.
    // The next review then finds the key free and starts the waiting router.
    release_shared_key_refs(*r.set.application_holds, r.set.retired[0].applications);
    review_game_setup_progress(r.set);
    EXPECT_EQ(r.started.size(), 2u) << c.name;
    EXPECT_FALSE(fresh->start.has_value()) << c.name;
  }
}

// The permits for a whole plan are secured before anything is touched. With 3 permits, the first
// router takes 1 and leaves 2; the second plan needs 3, for the changed alpha, beta and gamma,
// since the old alpha would keep its own while retiring.
TEST(GameRouters, TooFewPermitsRefuseTheRefreshAndChangeNothing) {
  Routers r;
  r.permits = std::make_shared<TaskPermits>(3);
  // The set built with the fixture still uses the old permits, so it is rebuilt after the swap.
  r.set = r.make();
  auto owner = new_owner();
  std::vector<GamePlanEntry> first;
  first.push_back(entry("alpha", "id-a", 1));
  ASSERT_TRUE(refresh_game_router(r.set, r.account, owner, std::move(first)).ok());
  auto* alpha = r.router("alpha");

  std::vector<GamePlanEntry> more;
  more.push_back(entry("alpha", "id-changed", 1));
  more.push_back(entry("beta", "id-b", 2));
  more.push_back(entry("gamma", "id-c", 3));
  auto refused = refresh_game_router(r.set, r.account, owner, std::move(more));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "service game task capacity");
  EXPECT_EQ(r.router("alpha"), alpha);
  // Alpha's changed identity would have replaced it had the plan been accepted; after a refusal it
  // keeps running unstopped.
  EXPECT_FALSE(alpha->stop.borrow());
  EXPECT_EQ(r.router("beta"), nullptr);
  EXPECT_TRUE(r.set.retired.empty());
  // The same 2 as before the refused plan, so no permit was taken for part of it.
  EXPECT_EQ(r.permits->available(), 2u);
}

TEST(GameRouters, AnEmptyPlanRetiresEveryRouterAndDroppedRoutersGiveTheirPermitsBack) {
  Routers r;
  auto owner = new_owner();
  auto plans = alpha_and_beta(1);  // both hold application 1
  ASSERT_TRUE(refresh_game_router(r.set, r.account, owner, std::move(plans)).ok());
  ASSERT_TRUE(refresh_game_router(r.set, r.account, owner, {}).ok());
  EXPECT_TRUE(r.set.routers[r.account].empty());
  ASSERT_EQ(r.set.retired.size(), 2u);
  // Holds are counted per key: two retired routers sharing application 1 give a count of 2, not a
  // single mark.
  r.set.application_holds->lane.call(
      [&] { EXPECT_EQ(r.set.application_holds->counts.at(app(1)), 2u); });
  EXPECT_FALSE(game_routers_idle(r.set));
  // Goes from 2 to 1, so the application is still held; only the second release below brings it to
  // 0.
  release_shared_key_refs(*r.set.application_holds, {app(1)});
  EXPECT_TRUE(any_application_held(*r.set.application_holds, {app(1)}));
  release_shared_key_refs(*r.set.application_holds, {app(1)});
  EXPECT_FALSE(any_application_held(*r.set.application_holds, {app(1)}));
  // Releasing the holds does not return permits. Those stay with the retired routers until the
  // records are cleared.
  EXPECT_EQ(r.permits->available(), kGameTaskPermits - 2);
  r.set.retired.clear();
  EXPECT_EQ(r.permits->available(), kGameTaskPermits);

  // An omitted retirement keeps the set busy until it completes or its sender goes.
  EXPECT_TRUE(game_routers_idle(r.set));
  auto omitted = std::make_unique<Signal::Sender>(false);
  r.set.omitted_retirements.push_back(omitted->subscribe());
  EXPECT_FALSE(game_routers_idle(r.set));
  // The sender goes without having sent true, and that alone is enough to end the wait.
  omitted.reset();
  EXPECT_TRUE(game_routers_idle(r.set));
}

TEST(GameRouters, AnOmittedRetirementThatEndsIncompleteIsReported) {
  // Supplies the machine root whose event log is read back below.
  test::TemporaryMachine machine;
  Routers r;
  auto completed = std::make_unique<Signal::Sender>(false);
  auto abandoned = std::make_unique<Signal::Sender>(false);
  Signal::Sender running(false);
  r.set.omitted_retirements.push_back(completed->subscribe());
  r.set.omitted_retirements.push_back(abandoned->subscribe());
  r.set.omitted_retirements.push_back(running.subscribe());
  completed->send(true);
  // The value true was sent before the sender goes, so the subscriber still sees a completed
  // retirement.
  completed.reset();
  // This sender goes with its value still false, which is what marks the retirement as ended but
  // incomplete.
  abandoned.reset();
  prune_omitted_retirements(r.set);
  // The running one stays; of the two that ended, only the incomplete one is told.
  EXPECT_EQ(r.set.omitted_retirements.size(), 1u);
  auto written = platform::read_event_records(machine.root(), kRouteServiceName);
  ASSERT_TRUE(written.ok());
  ASSERT_EQ(written->size(), 1u);
  EXPECT_EQ((*written)[0].event_id, 18229u);
  EXPECT_EQ((*written)[0].event_type, platform::event_type::kWarning);
  EXPECT_EQ((*written)[0].strings,
            std::vector<std::string>{"Gen2 omitted game retirement incomplete pid=" +
                                     std::to_string(platform::current_process_id())});
  // Nor is the game-setup budget asked.
  EXPECT_TRUE(r.events.empty());
  running.send(true);
  prune_omitted_retirements(r.set);
  EXPECT_TRUE(r.set.omitted_retirements.empty());
  // Read again to show that a retirement which completes normally is dropped without adding a
  // second record.
  written = platform::read_event_records(machine.root(), kRouteServiceName);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->size(), 1u);
}

// Retiring everything yields a plan request that can bring the games back: one selection per
// owner, filled from the routers' own texts and joined to what an earlier request still asked for.
TEST(GameRouters, RetiringAllHandsBackEachOwnersGamesMergedWithThePreviousRequest) {
  Routers r;
  auto first = new_owner();
  auto second = new_owner();
  AccountRouteKey other{};
  other.logon_id = 9;
  auto a = alpha_and_beta();
  ASSERT_TRUE(refresh_game_router(r.set, r.account, first, std::move(a)).ok());
  std::vector<GamePlanEntry> b;
  b.push_back(entry("gamma", "id-c", 3));
  ASSERT_TRUE(refresh_game_router(r.set, other, second, std::move(b)).ok());

  PendingPlanRequest previous;
  previous.mode = PlanRequestMode::after_retirements;
  // Alpha is also running under this owner, so its stale entry must give way to the router's;
  // delta has no router and must survive the merge.
  previous.owners.push_back(
      OwnerSelection{first, {OwnerGame{"alpha", "stale", {}, {}}, OwnerGame{"delta", {}, {}, {}}}});
  LocalSessionTable accounts;
  auto request = retire_all_game_routers(r.set, accounts, nullptr, std::move(previous));

  // The result asks for the next plan, although the previous request was set to wait for
  // retirements.
  EXPECT_EQ(request.mode, PlanRequestMode::next);
  ASSERT_EQ(request.owners.size(), 2u);
  EXPECT_EQ(request.owners[0].owner, first);
  std::vector<std::string> games;
  for (const auto& g : request.owners[0].games) games.push_back(g.game);
  // The stale alpha is removed from [alpha, delta], leaving delta, and then the running alpha and
  // beta are appended. Alpha thus lands at index 1.
  EXPECT_EQ(games, (std::vector<std::string>{"delta", "alpha", "beta"}));
  EXPECT_EQ(request.owners[0].games[1].text, "alpha-text");
  EXPECT_EQ(request.owners[0].games[1].first_texts, (std::vector<std::string>{"alpha-first"}));
  EXPECT_EQ(request.owners[1].owner, second);
  ASSERT_EQ(request.owners[1].games.size(), 1u);
  EXPECT_EQ(request.owners[1].games[0].game, "gamma");
  EXPECT_EQ(r.set.retired.size(), 3u);
  for (const auto& retired : r.set.retired) EXPECT_TRUE(retired.router->stop.borrow());
  EXPECT_TRUE(r.set.routers[r.account].empty());
  EXPECT_TRUE(r.set.routers[other].empty());
}

// The attempt number grows while the game's identity and owner stay the same, and starts again at
// 1 when either changes.
TEST(GameSetupOutcomes, AttemptsCountPerOwnerAndIdentityAndTheTableKeepsSixtyFourNames) {
  std::map<AccountRouteKey, SetupOutcomeTable> outcomes;
  const AccountRouteKey account{};
  auto owner = new_owner();
  const std::optional<std::string> identity = "id";
  EXPECT_EQ(next_named_entry_revision(outcomes, account, "g", identity, owner, {}, false, false),
            1u);
  EXPECT_EQ(next_named_entry_revision(outcomes, account, "g", identity, owner, {}, false, false),
            2u);
  // Set just below the 16-bit maximum: the next attempt reaches 65535, and the one after stays
  // there instead of wrapping to 0.
  outcomes[account]["g"].attempt = 65534;
  EXPECT_EQ(next_named_entry_revision(outcomes, account, "g", identity, owner, {}, true, false),
            65535u);
  EXPECT_EQ(next_named_entry_revision(outcomes, account, "g", identity, owner, {}, false, true),
            65535u);
  // The last two arguments replace the stored flags on every call. The earlier call set the first
  // flag, and the later one cleared it while setting the second.
  EXPECT_FALSE(outcomes[account]["g"].first_flag);
  EXPECT_TRUE(outcomes[account]["g"].second_flag);
  EXPECT_EQ(next_named_entry_revision(outcomes, account, "g", std::string("new"), owner, {}, false,
                                      false),
            1u);
  // Having no identity counts as a change from "new", so the count restarts here as well.
  EXPECT_EQ(
      next_named_entry_revision(outcomes, account, "g", std::nullopt, owner, {}, false, false), 1u);
  // Both calls lack an identity, so the different owner alone causes this restart.
  EXPECT_EQ(next_named_entry_revision(outcomes, account, "g", std::nullopt, new_owner(), {}, false,
                                      false),
            1u);

  outcomes.clear();
  // 10 to 73 gives exactly 64 names, each with two digits so that text order matches number order.
  for (int i = 10; i < 74; ++i) {
    next_named_entry_revision(outcomes, account, "n" + std::to_string(i), identity, owner, {},
                              false, false);
  }
  ASSERT_EQ(outcomes[account].size(), 64u);
  // A name already in the full table is updated in place, so nothing is pushed out.
  next_named_entry_revision(outcomes, account, "n50", identity, owner, {}, false, false);
  EXPECT_EQ(outcomes[account].size(), 64u);
  EXPECT_TRUE(outcomes[account].contains("n10"));
  // A new name in a full table makes room by dropping one entry: n10, the first added and the
  // lowest by name.
  next_named_entry_revision(outcomes, account, "n99", identity, owner, {}, false, false);
  EXPECT_EQ(outcomes[account].size(), 64u);
  EXPECT_FALSE(outcomes[account].contains("n10"));
  EXPECT_TRUE(outcomes[account].contains("n99"));
}

// ---- sweeps by owner ----

struct Swept {
  Routers r;
  // The owner a sweep acts for, another owner, and one whose session a test lets go.
  RoutingOwner mine = new_owner();
  RoutingOwner theirs = new_owner();
  // Used only for outcomes, which do not keep their owner alive. Passing it to add() would store
  // strong references in the router and in `added`, and resetting it would no longer end the
  // owner.
  RoutingOwner gone = new_owner();
  // The owner and key of each router added, in order.
  std::vector<std::pair<RoutingOwner, std::uint8_t>> added;

  // A router of `owner` for `game` under `account`, of one key.
  void add(const AccountRouteKey& account, const std::string& game, const RoutingOwner& owner,
           std::uint8_t key) {
    // Bypasses refresh_game_router, so such a router has no task, permit or start record unless
    // the test sets one.
    auto router = std::make_unique<GameRouter>();
    router->owner = owner;
    router->applications = {app(key)};
    r.set.routers[account][game] = std::move(router);
    added.emplace_back(owner, key);
  }
  // Whether the registry was asked to stop the scopes of the `i`th router's owner and key.
  bool stop_asked(std::size_t i) const {
    return r.asked_to_stop(added[i].first, app(added[i].second));
  }
  void outcome(const AccountRouteKey& account, const std::string& game,
               const RoutingOwner& owner) {
    // Creates the outcome if it is missing and sets only its owner; the flags keep their defaults
    // until a test changes them.
    r.set.setup_outcomes[account][game].owner = owner;
  }
  std::vector<std::string> games(const AccountRouteKey& account) {
    std::vector<std::string> names;
    for (const auto& [name, router] : r.set.routers[account]) names.push_back(name);
    return names;
  }
  std::vector<std::string> outcomes(const AccountRouteKey& account) {
    std::vector<std::string> names;
    for (const auto& [name, outcome] : r.set.setup_outcomes[account]) names.push_back(name);
    return names;
  }
};

// Differs from the all-default account key for any nonzero number, and from other numbers by the
// first digest byte.
AccountRouteKey account_key(std::uint8_t n) {
  AccountRouteKey key{};
  key.digest[0] = n;
  return key;
}

// The sweep goes by owner and not by account: alpha, beta and gamma retire from accounts 1 and 2,
// while the other owner's alpha in account 3 stays.
TEST(RouterSweeps, DetachingASessionRetiresItsRoutersUnderEveryAccount) {
  Swept s;
  s.add(account_key(1), "alpha", s.mine, 1);
  s.add(account_key(1), "beta", s.mine, 2);
  s.add(account_key(2), "gamma", s.mine, 3);
  s.add(account_key(3), "alpha", s.theirs, 4);
  s.outcome(account_key(1), "alpha", s.mine);
  s.outcome(account_key(1), "beta", s.theirs);
  s.outcome(account_key(2), "gamma", s.gone);
  s.outcome(account_key(3), "delta", s.theirs);
  s.gone.reset();

  detach_session_from_host(s.r.set, s.mine);
  EXPECT_TRUE(s.games(account_key(1)).empty());
  EXPECT_TRUE(s.games(account_key(2)).empty());
  EXPECT_EQ(s.games(account_key(3)), (std::vector<std::string>{"alpha"}));
  ASSERT_EQ(s.r.set.retired.size(), 3u);
  for (const auto& record : s.r.set.retired) EXPECT_TRUE(record.router->stop.borrow());
  // The detached owner's scopes were asked to stop; the other owner's were not.
  EXPECT_TRUE(s.stop_asked(0));
  EXPECT_TRUE(s.stop_asked(1));
  EXPECT_TRUE(s.stop_asked(2));
  EXPECT_FALSE(s.stop_asked(3));
  // Its outcomes and those of an owner that is s.gone are dropped; the others stay.
  EXPECT_EQ(s.outcomes(account_key(1)), (std::vector<std::string>{"beta"}));
  EXPECT_TRUE(s.outcomes(account_key(2)).empty());
  EXPECT_EQ(s.outcomes(account_key(3)), (std::vector<std::string>{"delta"}));
}

// Under account 1, alpha is kept by name and gamma by its owner, so beta is the only router to
// retire. The outcome table follows a different rule from the routers, so gamma's outcome goes
// although its router stays.
TEST(RouterSweeps, ASelectionRetiresOnlyTheOwnersRoutersOutsideTheKeptGames) {
  Swept s;
  s.add(account_key(1), "alpha", s.mine, 1);
  s.add(account_key(1), "beta", s.mine, 2);
  s.add(account_key(1), "gamma", s.theirs, 3);
  s.outcome(account_key(1), "alpha", s.mine);
  s.outcome(account_key(1), "gamma", s.theirs);
  s.outcome(account_key(2), "delta", s.gone);
  s.outcome(account_key(2), "epsilon", s.theirs);
  s.gone.reset();

  retire_routers_outside_selection(s.r.set, account_key(1), {"alpha"}, s.mine);
  EXPECT_EQ(s.games(account_key(1)), (std::vector<std::string>{"alpha", "gamma"}));
  ASSERT_EQ(s.r.set.retired.size(), 1u);
  EXPECT_FALSE(s.stop_asked(0));
  EXPECT_TRUE(s.stop_asked(1));
  EXPECT_FALSE(s.stop_asked(2));
  // Outcomes of games not kept go whoever owns them; elsewhere only a s.gone owner's go.
  EXPECT_EQ(s.outcomes(account_key(1)), (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(s.outcomes(account_key(2)), (std::vector<std::string>{"epsilon"}));
}

// Each game is set up to meet one rule of the notice, and some to meet two, so the expected lists
// also show which reason wins and what is left out.
TEST(RouterSweeps, TheNoticeTemplateListsEachGameOnceByItsFirstReason) {
  Swept s;
  const auto account = account_key(1);
  for (const auto& [game, key] : std::vector<std::pair<std::string, std::uint8_t>>{
           {"alpha", 1}, {"beta", 2}, {"delta", 4}, {"gamma", 3}}) {
    s.add(account, game, s.mine, key);
  }
  s.add(account, "eps", s.theirs, 5);
  auto& routers = s.r.set.routers[account];
  // Files changing wins over a wait reason; another owner's waits say nothing to this one.
  routers["alpha"]->flags.game_files_waiting->store(true);
  routers["alpha"]->state->send("grant_expired");
  // A state text with no stronger reason beside it puts the game under direct play, with that text
  // as its reason.
  routers["beta"]->state->send("udp_breaker");
  routers["gamma"]->flags.previous_owner_waiting->store(true);
  // Delta has an unstarted record and its application 4 is held, so it is reported as waiting for
  // a game to close even without the waiting flag that gamma has.
  routers["delta"]->start = start_record(4);
  s.r.set.application_holds->counts[app(4)] = 1;
  routers["eps"]->state->send("status_refused");
  routers["eps"]->flags.game_files_waiting->store(true);
  // Zeta has no router; its stored first flag alone puts it in the list of games to close.
  s.outcome(account, "zeta", s.mine);
  s.r.set.setup_outcomes[account]["zeta"].first_flag = true;
  // Both get the same flag, but alpha has a router, so only eta is listed as missing files.
  for (const auto* game : {"eta", "alpha"}) {
    s.outcome(account, game, s.mine);
    s.r.set.setup_outcomes[account][game].second_flag = true;
  }
  s.outcome(account, "theta", s.theirs);
  s.r.set.setup_outcomes[account]["theta"].second_flag = true;
  Signal::Sender omitted(false);
  s.r.set.omitted_retirements.push_back(omitted.subscribe());

  auto notice = index_entries_by_digest(s.r.set, account, s.mine);
  EXPECT_EQ(notice.game_files_changing, (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(notice.playing_direct, (std::vector<std::string>{"beta"}));
  EXPECT_EQ(notice.direct_reasons, (std::map<std::string, std::string>{{"beta", "udp_breaker"}}));
  EXPECT_EQ(notice.close_game_to_resume, (std::vector<std::string>{"delta", "gamma", "zeta"}));
  // Missing files are reported only for a game without a router, owned by this owner.
  EXPECT_EQ(notice.game_files_missing, (std::vector<std::string>{"eta"}));
  EXPECT_TRUE(notice.stopping_in_background);
  EXPECT_FALSE(notice.routing_paused);
  EXPECT_FALSE(notice.direct_pending);

  omitted.send(true);
  // With the omitted retirement complete and nothing retired yet, no background work is left to
  // report.
  EXPECT_FALSE(index_entries_by_digest(s.r.set, account, s.mine).stopping_in_background);
  // One retired router still draining makes every account's notice say so.
  retire_routers_outside_selection(s.r.set, account, {}, s.theirs);
  EXPECT_TRUE(index_entries_by_digest(s.r.set, account_key(9), s.mine).stopping_in_background);
}

// Covers four ways for a task to end: with a recorded failure, with none, with missing files and
// after a requested stop. Only the last is silent, yet all four routers retire.
TEST(GameRouters, AnEndedRouterReportsItsFailureOnceAndIsRetired) {
  Routers r;
  auto owner = new_owner();
  auto plans = alpha_and_beta();
  plans.push_back(entry("gamma", "id-c", 3));
  plans.push_back(entry("delta", "id-d", 4));
  ASSERT_TRUE(refresh_game_router(r.set, r.account, owner, std::move(plans)).ok());
  {
    GameSetupFailure failure;
    // These four values form the code in the event: step 14, native 00000005, driver step 0003 and
    // driver status 00000001 give 14-00000005-0003/00000001.
    failure.step = 14;
    failure.native = 5;
    failure.driver_step = 3;
    failure.driver_status = 1;
    r.router("alpha")->failure->failure = failure;
  }
  r.router("gamma")->flags.files_missing->store(true);
  // The stop is sent before the task ends, so reaping sees an expected end and records neither an
  // event nor an outcome.
  r.router("delta")->stop.send(true);
  // alpha failed, beta ended without a failure, gamma found its files missing, delta was asked
  // to stop: each task ends.
  for (auto& ended : r.task_ends) ended->send(true);
  reap_ended_game_routers(r.set);

  const auto pid = std::to_string(platform::current_process_id());
  const std::vector<std::pair<std::uint32_t, std::string>> expected{
      {18227,
       "Gen2 game setup failed game=alpha code=14-00000005-0003/00000001 "
       "step=publication_publish native=0x00000005 ntstatus=none driver_step=0x0003 "
       "driver_status=0x00000001 attempt=1 pid=" +
           pid},
      {18227,
       "Gen2 game setup failed game=beta code=21 step=worker_panic native=none "
       "ntstatus=none driver_step=none driver_status=none attempt=1 pid=" +
           pid},
      {18228, "Gen2 game setup ended game=gamma reason=game_files_missing pid=" + pid},
  };
  // Beta ended with no failure recorded, so it is reported under code 21 as worker_panic rather
  // than passed over.
  EXPECT_EQ(r.events, expected);
  EXPECT_TRUE(r.set.routers[r.account].empty());
  EXPECT_EQ(r.set.retired.size(), 4u);
  ASSERT_TRUE(r.set.setup_outcomes[r.account].contains("alpha"));
  EXPECT_EQ(r.set.setup_outcomes[r.account].at("alpha").failure->step, 14);
  EXPECT_FALSE(r.set.setup_outcomes[r.account].contains("delta"));

  // Reported once: nothing is left to reap.
  reap_ended_game_routers(r.set);
  EXPECT_EQ(r.events.size(), 3u);
}

// All four routers fail at the same step, so only the recorded stop origin decides. A direct or
// requested stop is expected and stays silent; an expired grant, or no recorded origin, is still
// reported.
TEST(GameRouters, ARouterWhoseScopesWereAskedToStopReportsNoSetupFailure) {
  struct Case {
    const char* game;
    std::optional<StopOriginKind> origin;  // the stop the run's scope recorded
    bool reported;
  };
  const std::vector<Case> cases = {
      {"alpha", StopOriginKind::direct, false},
      {"beta", StopOriginKind::requested, false},
      {"delta", StopOriginKind::grant_expired, true},
      {"gamma", std::nullopt, true},
  };
  Routers r;
  auto plans = alpha_and_beta();
  plans.push_back(entry("gamma", "id-c", 3));
  plans.push_back(entry("delta", "id-d", 4));
  ASSERT_TRUE(refresh_game_router(r.set, r.account, new_owner(), std::move(plans)).ok());
  for (const auto& c : cases) {
    GameSetupFailure failure;
    failure.step = static_cast<std::uint8_t>(Gen2FailureStep::scope_stopped);
    // Leaves `stop` empty for gamma, which is different from a stop recorded with some origin.
    if (c.origin) {
      failure.stop.emplace();
      failure.stop->origin = static_cast<std::uint8_t>(*c.origin);
    }
    r.router(c.game)->failure->failure = failure;
  }
  for (auto& ended : r.task_ends) ended->send(true);
  reap_ended_game_routers(r.set);

  const auto pid = std::to_string(platform::current_process_id());
  std::vector<std::pair<std::uint32_t, std::string>> expected;
  // Delta comes before gamma although gamma was planned first: reaping reports in the order of the
  // game names.
  for (const auto* game : {"delta", "gamma"}) {
    expected.emplace_back(18227, std::string("Gen2 game setup failed game=") + game +
                                     " code=20 step=scope_stopped native=none ntstatus=none "
                                     "driver_step=none driver_status=none attempt=1 pid=" +
                                     pid);
  }
  EXPECT_EQ(r.events, expected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game);
    // A silent end also leaves no setup outcome, so the outcome table and the events agree game by
    // game.
    EXPECT_EQ(r.set.setup_outcomes[r.account].contains(c.game), c.reported);
  }
  EXPECT_TRUE(r.set.routers[r.account].empty());
  // Silence affects only reporting; the unreported routers are retired like the others.
  EXPECT_EQ(r.set.retired.size(), cases.size());
}

TEST(GameRouters, ARunningRouterIsNotReaped) {
  Routers r;
  std::vector<GamePlanEntry> plans;
  plans.push_back(entry("alpha", "id-a", 1));
  ASSERT_TRUE(refresh_game_router(r.set, r.account, new_owner(), std::move(plans)).ok());
  // The task's signal is still false here, so reaping must leave the router in the table and
  // publish nothing.
  reap_ended_game_routers(r.set);
  EXPECT_NE(r.router("alpha"), nullptr);
  EXPECT_TRUE(r.events.empty());
}

}  // namespace
}  // namespace quorvan::v1_client_service
