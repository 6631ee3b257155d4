/*
 * Exercises the choice of an exit group for a destination address, from the first lookup to the
 * attached session. Selection can reuse an existing affinity, use a stored choice or ask the
 * routing fake, and it ends in one of three outcomes: an assignment, a hold while a group is being
 * set up or probed, or a refusal with a reason. The tests prepare state through the fixture or
 * under the route set's lock, run a selection, then read back groups, counters and first contacts.
 * Later tests call the attach, idle and archive steps directly with the locked state. Time moves
 * only when a test advances the fixture's clock.
 */
#include <gtest/gtest.h>

#include "route_set_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

using namespace std::chrono_literals;
using testing::choice;
using testing::ip;
using testing::nth_ipv4;
using testing::RouteSetFixture;

// Runs one selection. The tests let go of their own lock handle before calling this, and take a
// new one to inspect the result.
GroupSelection select(RouteSetFixture& f, const api_types::IpAddress& address) {
  return select_exit_group_for_destination(*f.route_set, address);
}

// Gives an empty string for a hold or an assignment, so comparing it with a message also proves
// that the outcome is a refusal.
std::string refusal(const GroupSelection& outcome) {
  const auto* refused = std::get_if<GroupRefused>(&outcome);
  return refused ? refused->reason : std::string();
}

bool held(const GroupSelection& outcome) { return std::holds_alternative<GroupHold>(outcome); }

// The pointer refers into the outcome passed in, so it is valid only as long as that outcome
// lives.
const ExitAssignment* assigned(const GroupSelection& outcome) {
  return std::get_if<ExitAssignment>(&outcome);
}

TEST(Selection, StoppedRouteSetRefusesWithoutCounting) {
  RouteSetFixture f;
  // The temporary lock handle is released at the end of this statement, before the selection runs.
  f.route_set->lock()->stopped = true;
  EXPECT_EQ(refusal(select(f, ip("198.51.100.7"))), "route set stopped");
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->counters.refused_flows, 0u);
  EXPECT_TRUE(locked->first_contacts.empty());
}

TEST(Selection, ExactAffinityToAReadyGroupReturnsItWithoutAttachOrNotify) {
  RouteSetFixture f;
  auto session = f.ready_group("fra");
  f.bind(ip("198.51.100.7"), "fra");
  // The routing fake would answer with another region, so a result of fra can come only from the
  // affinity.
  f.routing->answer = choice("ams");
  auto version = f.route_set->state_version();
  // The address is given in its IPv4-mapped IPv6 form and still finds the affinity bound to the
  // plain IPv4 address. The first contact below is stored under the IPv4 form too.
  auto outcome = select(f, ip("::ffff:198.51.100.7"));
  ASSERT_NE(assigned(outcome), nullptr);
  EXPECT_EQ(assigned(outcome)->region_key, "fra");
  EXPECT_EQ(assigned(outcome)->session, session);
  EXPECT_EQ(f.route_set->state_version(), version);
  EXPECT_TRUE(f.routing->calls.empty());
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->counters.decisions_by_evidence + locked->counters.decisions_by_default, 0u);
  EXPECT_TRUE(locked->destination_ordinals.empty());
  const auto& contact = locked->first_contacts.at(ip("198.51.100.7"));
  EXPECT_STREQ(contact.group_state, "affinity");
  EXPECT_EQ(contact.route_ready, f.now());
}

// An affinity names the region, but the state of that region's group decides what happens. Missing
// and lost groups are requested again, a requested one is waited for, and a failed one refuses
// until its block ends.
TEST(Selection, AffinityGroupStatesDecideTheOutcome) {
  struct Case {
    const char* name;
    std::function<void(RouteSetFixture&)> arrange;
    std::string refusal;  // empty: hold
    bool requested_after;
    // Whether the selection must raise the state version. The blocked case does so as well,
    // because it stores an error text.
    bool notifies;
  };
  // The two failed rows sit on either side of the block's end: a block until now + 1s still
  // refuses, while one that ends exactly now is already over.
  const std::vector<Case> cases = {
      {"missing", [](RouteSetFixture&) {}, "", true, true},
      {"lost", [](RouteSetFixture& f) { f.add_group("fra", GroupLost{}, GroupTrigger::destination); },
       "", true, true},
      {"requested",
       [](RouteSetFixture& f) {
         f.add_group("fra", GroupRequested{f.now(), 1, false}, GroupTrigger::destination);
       },
       "", true, false},
      {"failed and blocked",
       [](RouteSetFixture& f) {
         f.add_group("fra", GroupFailed{f.now() + 1s}, GroupTrigger::destination);
       },
       "exit unavailable", false, true},
      {"failed, block over",
       [](RouteSetFixture& f) { f.add_group("fra", GroupFailed{f.now()}, GroupTrigger::destination); },
       "", true, true},
  };
  for (const auto& c : cases) {
    RouteSetFixture f;
    f.bind(ip("198.51.100.7"), "fra");
    c.arrange(f);
    auto version = f.route_set->state_version();
    auto outcome = select(f, ip("198.51.100.7"));
    if (c.refusal.empty()) {
      EXPECT_TRUE(held(outcome)) << c.name;
    } else {
      EXPECT_EQ(refusal(outcome), c.refusal) << c.name;
    }
    EXPECT_EQ(f.route_set->state_version() > version, c.notifies) << c.name;
    auto locked = f.route_set->lock();
    ASSERT_TRUE(locked->groups.contains("fra")) << c.name;
    EXPECT_EQ(locked->groups.at("fra").requested(), c.requested_after) << c.name;
    // A request made by this selection carries the replacement trigger. The group that was already
    // requested is left out, since no new request is made for it.
    if (c.requested_after && c.notifies) {
      EXPECT_EQ(locked->groups.at("fra").trigger, GroupTrigger::replacement) << c.name;
    }
  }
}

TEST(Selection, BlockedAffinityStoresTheErrorOnce) {
  RouteSetFixture f;
  f.bind(ip("198.51.100.7"), "fra");
  f.add_group("fra", GroupFailed{f.now() + 60s}, GroupTrigger::destination);
  f.route_set->lock()->groups.at("fra").exit_relay_id = "relay-fra-2";
  EXPECT_EQ(refusal(select(f, ip("198.51.100.7"))), "exit unavailable");
  // Read after the first refusal, which stored the error. The second refusal produces the same
  // text and must leave the version alone, yet both refusals are counted.
  auto version = f.route_set->state_version();
  EXPECT_EQ(refusal(select(f, ip("198.51.100.7"))), "exit unavailable");
  EXPECT_EQ(f.route_set->state_version(), version);
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->error, "Exit relay-fra-2 is unavailable; its destinations are blocked until "
                           "the game restarts or routes are reset");
  EXPECT_EQ(locked->counters.exit_unavailable, 2u);
  EXPECT_EQ(locked->counters.refused_flows, 2u);
}

TEST(Selection, PrefixAffinityAttachesWithRelatedReasonUnlessExcluded) {
  RouteSetFixture f({}, AffinityMode::related_prefix);
  f.ready_group("fra");
  f.ready_group("ams");
  {
    auto locked = f.route_set->lock();
    // The prefix is bound through .1, and the selection below asks for .9 in the same prefix,
    // which has no exact affinity of its own.
    locked->affinity.prefix_keys[destination_prefix(ip("198.51.100.1"))] = "fra";
  }
  // Routing prefers ams, so the fra result shows that the prefix affinity wins over the routing
  // answer.
  f.routing->answer = choice("ams");
  auto outcome = select(f, ip("198.51.100.9"));
  ASSERT_NE(assigned(outcome), nullptr);
  EXPECT_EQ(assigned(outcome)->region_key, "fra");
  {
    auto locked = f.route_set->lock();
    // Reason 2 marks a choice taken from the prefix, and it is counted among the default
    // decisions.
    EXPECT_EQ(locked->affinity_choices.at(ip("198.51.100.9")).reason, 2);
    EXPECT_EQ(locked->counters.decisions_by_default, 1u);
  }
  // Once the prefix's region is excluded the prefix is ignored and the choice re-binds it.
  f.routing->excluded = {"fra"};
  outcome = select(f, ip("198.51.100.20"));
  ASSERT_NE(assigned(outcome), nullptr);
  EXPECT_EQ(assigned(outcome)->region_key, "ams");
  EXPECT_EQ(f.route_set->lock()->affinity.exact_keys.at(ip("198.51.100.20")), "ams");
}

// With 4096 destinations bound, one more is refused even though routing has an answer ready. The
// refusal counts both under its own counter and under refused flows.
TEST(Selection, TrackingLimitRefusesNewDestinations) {
  RouteSetFixture f;
  for (std::uint32_t i = 1; i <= 4096; ++i) f.bind(nth_ipv4(i), "fra");
  f.routing->answer = choice("fra");
  EXPECT_EQ(refusal(select(f, ip("198.51.100.7"))), "destination tracking limit");
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->counters.tracking_limit, 1u);
  EXPECT_EQ(locked->counters.refused_flows, 1u);
}

// Follows one destination through three selections. The first asks routing, stores the choice and
// requests the group; the second finds the group still requested and holds; the third attaches,
// which removes the stored choice and binds the exact affinity.
TEST(Selection, NewDestinationRequestsItsGroupThenAttachesWhenReady) {
  RouteSetFixture f;
  f.routing->answer = choice("fra", 4);
  auto address = ip("198.51.100.7");
  EXPECT_TRUE(held(select(f, address)));
  {
    auto locked = f.route_set->lock();
    EXPECT_EQ(locked->groups.at("fra").trigger, GroupTrigger::destination);
    EXPECT_EQ(locked->destination_choices.at(address).region_key, "fra");
    EXPECT_STREQ(locked->first_contacts.at(address).group_state, "new_group");
  }
  EXPECT_TRUE(held(select(f, address)));  // still requested
  auto session = std::make_shared<testing::FakeSession>();
  set_group_ready(f.route_set->lock().state, "fra", session, "g", "fra-1", f.now());
  auto outcome = select(f, address);
  ASSERT_NE(assigned(outcome), nullptr);
  EXPECT_EQ(assigned(outcome)->session, session);
  auto locked = f.route_set->lock();
  EXPECT_FALSE(locked->destination_choices.contains(address));
  EXPECT_EQ(locked->counters.decisions_by_evidence, 1u);
  EXPECT_EQ(locked->destination_ordinals.at(address), 1u);
  EXPECT_EQ(locked->affinity.exact_keys.at(address), "fra");
  // Routing was asked once in three selections: the second and third worked from the stored
  // choice.
  EXPECT_EQ(f.routing->calls.size(), 1u);
}

// A stored choice whose group is lost is thrown away and routing is asked again. The new choice is
// then stored as reason 6 in place of 7, while a reason of 0 stays 0. The first contact reads
// fallback in both cases.
TEST(Selection, StaleChoiceIsChosenAgainAsFallbackUnlessItsReasonIsAffinity) {
  for (std::uint8_t reason : {std::uint8_t{7}, std::uint8_t{0}}) {
    RouteSetFixture f;
    f.ready_group("ams");
    auto address = ip("198.51.100.7");
    {
      auto locked = f.route_set->lock();
      locked->destination_choices[address] = choice("fra");
      locked->groups.emplace("fra", ExitGroup{});
      locked->groups.at("fra").state = GroupLost{};
    }
    f.routing->answer = choice("ams", reason);
    auto outcome = select(f, address);
    ASSERT_NE(assigned(outcome), nullptr);
    auto locked = f.route_set->lock();
    auto stored = locked->affinity_choices.at(address).reason;
    EXPECT_EQ(stored, reason == 0 ? 0 : 6) << int(reason);
    EXPECT_STREQ(locked->first_contacts.at(address).group_state, "fallback");
  }
}

TEST(Selection, FirstContactsStopAt4096ButPlacementGoesOn) {
  RouteSetFixture f;
  auto session = f.ready_group("fra");
  f.routing->answer = choice("fra");
  {
    auto locked = f.route_set->lock();
    // Placeholder contacts fill the table to its limit. The destination is still assigned
    // afterwards; just its contact record is left out.
    for (std::uint32_t i = 1; i <= 4096; ++i) locked->first_contacts[nth_ipv4(i)] = FirstContact{};
  }
  auto outcome = select(f, ip("198.51.100.7"));
  ASSERT_NE(assigned(outcome), nullptr);
  EXPECT_EQ(assigned(outcome)->session, session);
  EXPECT_FALSE(f.route_set->lock()->first_contacts.contains(ip("198.51.100.7")));
}

// While a probe for the address is under way the selection holds before it gets as far as asking
// routing.
TEST(Selection, ProbeInFlightHolds) {
  RouteSetFixture f;
  f.route_set->lock()->probes_in_flight.insert(ip("198.51.100.7"));
  f.routing->answer = choice("fra");
  EXPECT_TRUE(held(select(f, ip("198.51.100.7"))));
  EXPECT_TRUE(f.routing->calls.empty());
}

// A window allows four probes, and a prefix that was probed already gets no second one here.
// Whenever a probe is not started, the destination goes on to the routing choice without waiting.
TEST(Selection, DirectProbesAreBudgetedByWindowAndPrefix) {
  RouteSetSettings settings;
  settings.direct_probes = true;
  RouteSetFixture f(settings, AffinityMode::per_destination, true);
  f.routing->needs_probe = true;
  f.routing->answer = choice("fra");
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Steps of 256 addresses put each destination in a different /24, so the prefix rule does not
    // interfere with filling the window.
    EXPECT_TRUE(held(select(f, nth_ipv4(i * 256))));
  }
  EXPECT_EQ(f.prober->started.size(), 4u);
  EXPECT_EQ(f.prober->last_limit, 120ms);
  // A fifth probe within the window is not started: the destination goes on to the choice.
  select(f, nth_ipv4(9 * 256));
  EXPECT_EQ(f.prober->started.size(), 4u);
  // The four held destinations never reached routing, so this single call belongs to the fifth.
  EXPECT_EQ(f.routing->calls.size(), 1u);
  // The new window has budget again, which leaves the prefix rule as the one reason why the next
  // probe is not started.
  f.clock->advance(1s);
  select(f, nth_ipv4(1));  // same /24 as the first probe
  EXPECT_EQ(f.prober->started.size(), 4u);
  EXPECT_TRUE(held(select(f, nth_ipv4(10 * 256))));
  EXPECT_EQ(f.prober->started.size(), 5u);
  EXPECT_EQ(f.route_set->lock()->counters.direct_probes_sent, 5u);

  // Finishing a probe takes the address out of the in-flight set, so it no longer holds, and
  // passes the measured value on to routing.
  finish_direct_probe(f.route_set, nth_ipv4(10 * 256), 42.0);
  EXPECT_FALSE(f.route_set->lock()->probes_in_flight.contains(nth_ipv4(10 * 256)));
  EXPECT_EQ(f.routing->measurements, std::vector<double>{42.0});
}

TEST(Selection, NoChoiceRefusesWithNoExit) {
  // The routing fake is given no answer, so there is no region to place the destination in.
  RouteSetFixture f;
  EXPECT_EQ(refusal(select(f, ip("198.51.100.7"))), "no exit available");
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->counters.no_exit, 1u);
  EXPECT_EQ(locked->counters.refused_flows, 1u);
}

TEST(Selection, FailedChosenGroupRefusesAsPinnedUnavailable) {
  RouteSetFixture f;
  f.add_group("fra", GroupFailed{f.now() + 60s}, GroupTrigger::destination);
  // Reason 1 turns the failed group into a pinned refusal with its own counter. The same failed
  // group reached through an affinity gives "exit unavailable" instead.
  f.routing->answer = choice("fra", 1);
  EXPECT_EQ(refusal(select(f, ip("198.51.100.7"))), "pinned exit unavailable");
  auto locked = f.route_set->lock();
  EXPECT_EQ(locked->counters.pinned_unavailable, 1u);
  EXPECT_STREQ(locked->first_contacts.at(ip("198.51.100.7")).group_state, "new_group");
}

// The factor passed to routing depends on how many groups are active: 2.0 for the first
// destination, when no group exists yet, and 12.0 once two groups fill the limit of two.
TEST(Selection, FactorGrowsWithActiveGroups) {
  RouteSetSettings settings;
  settings.max_exit_groups = 2;
  RouteSetFixture f(settings);
  f.routing->answer = choice("fra");
  select(f, nth_ipv4(1));
  ASSERT_EQ(f.routing->calls.size(), 1u);
  EXPECT_FLOAT_EQ(f.routing->calls[0].factor, 2.0f);
  EXPECT_FALSE(f.routing->calls[0].allowed.has_value());

  f.ready_group("fra");
  f.ready_group("ams");
  f.bind(nth_ipv4(2), "ams");
  // Earlier calls are dropped so that calls[0] is the one made with both groups active.
  f.routing->calls.clear();
  select(f, nth_ipv4(3));
  ASSERT_FALSE(f.routing->calls.empty());
  EXPECT_FLOAT_EQ(f.routing->calls[0].factor, 12.0f);
}

// One ready group and one prewarmed request use up the budget of two, so routing is asked twice:
// once within the budget and once freely. A free answer of lon, outside the active groups, makes
// the destination wait and not settle for the restricted answer.
TEST(Selection, AtTheBudgetAWarmGroupHoldsADestinationThatWantsAnotherRegion) {
  RouteSetSettings settings;
  settings.max_exit_groups = 2;
  RouteSetFixture f(settings);
  f.ready_group("fra");
  f.bind(nth_ipv4(1), "fra");
  f.add_group("ams", GroupRequested{f.now(), 9, false}, GroupTrigger::prewarm);
  f.routing->restricted_answer = choice("fra");
  f.routing->answer = choice("lon");
  EXPECT_TRUE(held(select(f, nth_ipv4(2))));
  ASSERT_EQ(f.routing->calls.size(), 2u);
  // The second call is the free one: it has no allowed set and the factor is 2.0.
  EXPECT_FLOAT_EQ(f.routing->calls[1].factor, 2.0f);
  EXPECT_FALSE(f.routing->calls[1].allowed.has_value());
  // When the free choice stays inside the budget, the restricted choice is placed.
  f.routing->answer = choice("ams");
  auto outcome = select(f, nth_ipv4(2));
  ASSERT_NE(assigned(outcome), nullptr);
  // The free answer ams merely confirms that the budget suffices; the restricted answer fra is the
  // one that is placed and bound.
  EXPECT_EQ(assigned(outcome)->region_key, "fra");
  EXPECT_EQ(f.route_set->lock()->affinity.exact_keys.at(nth_ipv4(2)), "fra");
}

// With a budget of one, the group in fra fills it only if fra is also the default region. The
// first routing call then carries an allowed set; without a default region it is unrestricted.
TEST(Selection, StartGroupCountsAgainstTheBudgetOnlyWithADefaultExit) {
  for (bool with_default : {false, true}) {
    RouteSetSettings settings;
    settings.max_exit_groups = 1;
    RouteSetFixture f(settings);
    if (with_default) f.routing->default_region = "fra";
    f.ready_group("fra", true);
    f.routing->answer = choice("ams");
    select(f, nth_ipv4(1));
    ASSERT_FALSE(f.routing->calls.empty());
    EXPECT_EQ(f.routing->calls[0].allowed.has_value(), with_default) << with_default;
  }
}

TEST(Selection, WarmGroupUsedFirstIsLabelledAndCounted) {
  RouteSetFixture f;
  auto session = std::make_shared<testing::FakeSession>();
  {
    auto locked = f.route_set->lock();
    // The group has to be requested with the prewarm trigger before it becomes ready, since that
    // trigger is what makes its first destination count as a use of a prewarmed group.
    request_exit_group(locked.state, "fra", std::nullopt, f.now(), GroupTrigger::prewarm, *f.clock);
    set_group_ready(locked.state, "fra", session, "g", "fra-1", f.now());
  }
  f.routing->answer = choice("fra");
  ASSERT_NE(assigned(select(f, ip("198.51.100.7"))), nullptr);
  auto locked = f.route_set->lock();
  EXPECT_STREQ(locked->first_contacts.at(ip("198.51.100.7")).group_state, "prewarmed_group");
  EXPECT_EQ(locked->counters.prewarmed_groups_used, 1u);
  // Cleared by the first assignment, so later destinations do not count the group as prewarmed
  // again.
  EXPECT_FALSE(locked->groups.at("fra").awaiting_first_destination);
}

// A full budget of two with one idle group: ams became ready 5 s before fra and has no
// destination, while fra has one bound. Routing wants lon, which is neither. The session of ams is
// kept so that a test can see it being closed.
struct ReclaimFixture : RouteSetFixture {
  std::shared_ptr<testing::FakeSession> old_session;
  ReclaimFixture() : RouteSetFixture(settings()) {
    old_session = ready_group("ams");
    clock->advance(5s);
    ready_group("fra");
    bind(nth_ipv4(1), "fra");
    routing->answer = choice("lon");
  }
  // Static because it supplies the base constructor's argument, before the derived object's own
  // members exist.
  static RouteSetSettings settings() {
    RouteSetSettings s;
    s.max_exit_groups = 2;
    return s;
  }
};

TEST(Selection, AtTheBudgetAnIdleReadyGroupIsReclaimedAtMostEvery30s) {
  ReclaimFixture f;
  EXPECT_TRUE(held(select(f, nth_ipv4(2))));
  {
    auto locked = f.route_set->lock();
    EXPECT_FALSE(locked->groups.contains("ams"));
    EXPECT_TRUE(locked->groups.at("lon").requested());
    EXPECT_EQ(locked->counters.groups_reclaimed, 1u);
    EXPECT_EQ(locked->last_reclaim_at, f.now());
    EXPECT_FALSE(locked->group_request_hold_until.has_value());  // fewer than 5 groups left
  }
  EXPECT_EQ(f.old_session->closes, 1);

  // 29 s later the budget is full again and no reclaim is made: the choice is restricted.
  {
    auto locked = f.route_set->lock();
    // Makes lon ready, so that fra and lon fill the budget of two again.
    set_group_ready(locked.state, "lon", std::make_shared<testing::FakeSession>(), "g", "lon-1",
                    f.now());
    // Drops the choice stored for the held destination, which leaves none pointing at lon.
    locked->destination_choices.clear();
  }
  f.clock->advance(29s);
  f.routing->calls.clear();
  f.routing->answer = choice("par");
  f.routing->restricted_answer = choice("lon");
  select(f, nth_ipv4(3));
  ASSERT_FALSE(f.routing->calls.empty());
  ASSERT_TRUE(f.routing->calls[0].allowed.has_value());
  // Since 29 s is short of the 30 s spacing, the first routing call is limited to the groups that
  // exist, and the decision is counted as limited by the cap.
  EXPECT_EQ(*f.routing->calls[0].allowed, (std::set<std::string>{"fra", "lon"}));
  EXPECT_EQ(f.route_set->lock()->counters.groups_reclaimed, 1u);
  EXPECT_EQ(f.route_set->lock()->counters.decisions_cap_limited, 1u);
}

TEST(Selection, AGroupCarryingAFlowIsNotReclaimed) {
  ReclaimFixture f;
  // An observed flow on ams is enough to keep that group, although no destination is bound to it.
  // With nothing to reclaim, the restricted answer fra is placed.
  record_destination_observation(*f.route_set, 1, "ams", nth_ipv4(50), 1);
  f.routing->restricted_answer = choice("fra");
  auto outcome = select(f, nth_ipv4(2));
  ASSERT_NE(assigned(outcome), nullptr);
  EXPECT_EQ(assigned(outcome)->region_key, "fra");
  auto locked = f.route_set->lock();
  EXPECT_TRUE(locked->groups.contains("ams"));
  EXPECT_EQ(locked->counters.groups_reclaimed, 0u);
}

// Six groups fill the budget and the idle one is reclaimed. As five remain, further group requests
// are held for 21 s, and the request for g carries the same time as its earliest start.
TEST(Selection, ReclaimLeavingFiveGroupsHoldsFurtherRequests) {
  RouteSetSettings settings;
  settings.max_exit_groups = 6;
  RouteSetFixture f(settings);
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "f"};
  for (const auto& key : keys) {
    f.ready_group(key);
    f.clock->advance(1s);
  }
  // Starts at 1, so that "a" alone has no destination and is the group to be reclaimed.
  for (std::uint32_t i = 1; i < keys.size(); ++i) f.bind(nth_ipv4(i), keys[i]);
  f.routing->answer = choice("g");
  EXPECT_TRUE(held(select(f, nth_ipv4(100))));
  auto locked = f.route_set->lock();
  EXPECT_FALSE(locked->groups.contains("a"));
  EXPECT_EQ(locked->group_request_hold_until, f.now() + 21s);
  EXPECT_EQ(std::get<GroupRequested>(locked->groups.at("g").state).not_before, f.now() + 21s);
}

// Calls the attach step directly while holding the lock. An exact affinity to another region is
// neither overwritten nor ignored: the outcome is a hold, with no decision counted.
TEST(Attach, ConflictingExactAffinityHoldsWithoutCounting) {
  RouteSetFixture f;
  f.ready_group("fra");
  f.bind(ip("198.51.100.7"), "ams");
  auto locked = f.route_set->lock();
  auto outcome = attach_destination(locked.state, ip("198.51.100.7"), choice("fra"), f.now());
  EXPECT_TRUE(held(outcome));
  EXPECT_EQ(locked->affinity.exact_keys.at(ip("198.51.100.7")), "ams");
  EXPECT_EQ(locked->counters.decisions_by_evidence, 0u);
}

TEST(Attach, CountsDecisionsByReason) {
  struct Case {
    std::uint8_t reason;
    // Points at the counter that must read 1 after a single attach with this reason.
    std::uint64_t RouteSetCounters::*counter;
  };
  const std::vector<Case> cases = {
      {0, &RouteSetCounters::decisions_by_default},   {2, &RouteSetCounters::decisions_by_default},
      {4, &RouteSetCounters::decisions_by_evidence},  {5, &RouteSetCounters::decisions_by_default},
      {6, &RouteSetCounters::decisions_by_fallback},  {7, &RouteSetCounters::decisions_by_evidence},
      {8, &RouteSetCounters::decisions_unmeasured},   {9, &RouteSetCounters::decisions_by_location},
      {10, &RouteSetCounters::decisions_by_bounded_location},
      {11, &RouteSetCounters::decisions_by_default},
  };
  for (const auto& c : cases) {
    // A new fixture for each reason starts its counters from zero.
    RouteSetFixture f;
    f.ready_group("fra");
    auto locked = f.route_set->lock();
    ASSERT_NE(assigned(attach_destination(locked.state, ip("198.51.100.7"), choice("fra", c.reason),
                                          f.now())),
              nullptr);
    EXPECT_EQ(locked->counters.*c.counter, 1u) << int(c.reason);
  }
}

// The attach step does not apply the tracking limit that selection does, so destination 4097 is
// assigned as well. It just gets no ordinal and no stored choice, because both tables stop at
// 4096.
TEST(Attach, TheDestinationAfterTheTableIsFullGetsNoOrdinal) {
  RouteSetFixture f;
  f.ready_group("fra");
  auto locked = f.route_set->lock();
  for (std::uint32_t i = 1; i <= 4097; ++i) {
    ASSERT_NE(assigned(attach_destination(locked.state, nth_ipv4(i), choice("fra"), f.now())),
              nullptr);
  }
  EXPECT_EQ(locked->destination_ordinals.size(), 4096u);
  EXPECT_FALSE(locked->destination_ordinals.contains(nth_ipv4(4097)));
  EXPECT_EQ(locked->destination_ordinals.at(nth_ipv4(1)), 1u);
  EXPECT_EQ(locked->affinity_choices.size(), 4096u);
}

TEST(IdleDestinations, AQuietPrefixIsIdleAndGameWideNeverIs) {
  RouteSetFixture f;
  auto locked = f.route_set->lock();
  locked->affinity.exact_keys[ip("198.51.100.7")] = "fra";
  // The bound address is .7 but the recent activity belongs to .8 in the same prefix, so activity
  // 10 s ago keeps .7 from being idle.
  locked->tracked_destinations[ip("198.51.100.8")] = f.now() - 10s;
  EXPECT_TRUE(collect_idle_destinations(locked.state, f.now(), 300s).empty());
  // An age equal to the limit already counts as idle.
  locked->tracked_destinations[ip("198.51.100.8")] = f.now() - 300s;
  EXPECT_EQ(collect_idle_destinations(locked.state, f.now(), 300s),
            AddressSet{ip("198.51.100.7")});
  locked->affinity.mode = AffinityMode::game_wide;
  EXPECT_TRUE(collect_idle_destinations(locked.state, f.now(), 300s).empty());
}

TEST(RetiredDestinations, KeepTheNewest64WithoutFlows) {
  RouteSetFixture f;
  auto locked = f.route_set->lock();
  std::vector<api_types::V1DestinationStatus> records(70);
  for (std::uint32_t i = 0; i < 70; ++i) {
    records[i].ordinal = i;
    records[i].tcp_flows = 3;
  }
  // Of ordinals 0 to 69 the oldest six are dropped, which leaves 6 to 69 in order. The flow counts
  // are reset to 0, as a retired destination carries none.
  archive_retired_destinations(locked.state, records);
  ASSERT_EQ(locked->retired_destinations_list.size(), 64u);
  EXPECT_EQ(locked->retired_destinations_list.front().ordinal, 6u);
  EXPECT_EQ(locked->retired_destinations_list.back().ordinal, 69u);
  EXPECT_EQ(locked->retired_destinations_list.front().tcp_flows, 0u);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
