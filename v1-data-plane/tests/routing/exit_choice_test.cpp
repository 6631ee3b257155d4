/*
 * Checks how one exit is chosen for a destination and which exits are worth warming up in advance.
 * Evidence recorded in a routing index becomes latency intervals, pick_best_estimate scores them,
 * and choose_exit_for_destination weighs the result against pinned, preferred and default exits.
 * Each choice carries a reason, so the tests can tell two routes to the same exit apart. The
 * fixture shares its clock with the index, which keeps sample times and availability deadlines on
 * one time line.
 */
#include "v1_data_plane/routing/exit_choice.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "route_set_fixture.hpp"

namespace quorvan::v1_data_plane::routing {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

api_types::IpAddress ip(const char* text) {
  return *api_types::parse_ip_address(text);
}

const api_types::IpAddress kDest = ip("203.0.113.7");

// Places the interval in the combined bounds and sets the flag that goes with them, whereas
// unbounded() below fills the exit's own bounds. The triangulated basis is why a pick from these
// reports best_estimate unless a test changes it.
RouteEstimate bounded(float low, float high, float center) {
  RouteEstimate e;
  e.state = kEstimateBounded;
  e.center_ms = center;
  e.uses_combined = 1;
  e.combined_low_ms = low;
  e.combined_high_ms = high;
  e.basis = EstimateBasis::triangulated;
  return e;
}

RouteEstimate unbounded(float low) {
  RouteEstimate e;
  e.state = kEstimateUnbounded;
  e.own_low_ms = low;
  e.own_high_ms = INFINITY;
  return e;
}

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RoutingIndex index;
  Fixture(RoutingInputs inputs, RoutingPreferences preferences = {}) {
    index = build_routing_index(std::move(inputs), std::move(preferences), {}, clock);
  }
  std::uint64_t unix_now() const { return *clock->unix_; }
  RouteInstant now() const { return clock->now_; }
  // Two probes through `exit` whose summary is (q0 - 3, q0 + spread + 2).
  void measure(const char* exit, float first, float second) {
    // Both samples carry the same time, so only their values shape the interval. For 43 and 58 the
    // spread is 15: low is 43 - 3 = 40 and high is 43 + 15 + 2 = 60.
    record_exit_sample(index.evidence, kDest, exit, first, true, unix_now());
    record_exit_sample(index.evidence, kDest, exit, second, true, unix_now());
  }
  // A null allowed set means no restriction, while an empty set leaves no exit to choose. The two
  // must not be confused.
  std::optional<ExitChoice> choose(const std::set<std::string>& favoured = {},
                                   const std::set<std::string>* allowed = nullptr,
                                   float margin = kDefaultChoiceMargin) {
    return choose_exit_for_destination(index, kDest, favoured, allowed, now(), margin);
  }
};

TEST(PickBestEstimate, ScoresBoundedCandidatesAndHonoursTheFavouredMargin) {
  Fixture f({});
  std::vector<Candidate> c{{"a", bounded(30, 40, 35)}, {"b", bounded(29, 45, 37)},
                           {"c", unbounded(10)}, {"d", bounded(10, INFINITY, 20)}};
  // The call writes each score back into the list, so the score checks below depend on it having
  // run. The values for a and b fit the center plus an eighth of the width: 35 + 10/8 = 36.25 and
  // 37 + 16/8 = 39.
  auto pick = pick_best_estimate(f.index, c, {}, 2);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->exit_id, "a");
  EXPECT_EQ(pick->reason, ChoiceReason::best_estimate);
  EXPECT_FLOAT_EQ(c[0].score, 36.25F);
  EXPECT_FLOAT_EQ(c[1].score, 39);
  EXPECT_FLOAT_EQ(c[2].score, 160);  // unbounded next to bounded ones: low + 150
  EXPECT_FLOAT_EQ(c[3].score, 50);   // no finite high: center + 30
  EXPECT_EQ(pick_best_estimate(f.index, c, {"b"}, 5)->exit_id, "b");  // 39 <= 41.25
  // With a margin of 2 the limit is 38.25, which 39 misses, so the favoured exit no longer
  // displaces the best one.
  EXPECT_EQ(pick_best_estimate(f.index, c, {"b"}, 2)->exit_id, "a");
  EXPECT_EQ(pick_best_estimate(f.index, c, {"a", "b"}, 5)->exit_id, "a");  // best is favoured
  std::vector<Candidate> none;
  EXPECT_FALSE(pick_best_estimate(f.index, none, {}, 2));
}

TEST(PickBestEstimate, TiesGoByMidpointLowFavouredThenId) {
  Fixture f({});
  struct Case {
    std::vector<Candidate> candidates;
    std::set<std::string> favoured;
    const char* expected;
  };
  // Equal scores of 36.25 from different bounds: the smaller midpoint wins, then the low.
  std::vector<Case> cases = {
      {{{"a", bounded(30, 40, 35)}, {"b", bounded(29, 39, 35)}}, {}, "b"},
      {{{"a", bounded(30, 40, 35)}, {"b", bounded(30, 40, 35)}}, {}, "a"},
      {{{"a", bounded(30, 40, 35)}, {"b", bounded(30, 40, 35)}}, {"b"}, "b"},
  };
  // The rows cannot be const, because picking writes scores into their candidates.
  for (auto& c : cases) {
    EXPECT_EQ(pick_best_estimate(f.index, c.candidates, c.favoured, 0)->exit_id, c.expected);
  }
}

TEST(PickBestEstimate, WithoutABoundedCandidateScoresAreRegrets) {
  // The a to b link of 4 is what makes the regrets finite. With no upper bound on either exit, the
  // first term in each minimum is infinite; the second gives a -16, which is clamped to 0.
  Fixture f(RoutingInputs{{}, {{"a", "", 10}, {"b", "", 30}}, {{"a", "b", 4}}});
  std::vector<Candidate> c{{"a", unbounded(10)}, {"b", unbounded(30)}};
  auto pick = pick_best_estimate(f.index, c, {}, 2);
  ASSERT_TRUE(pick);
  // a: min(inf - 30, 4 + 10 - 30) -> 0; b: min(inf - 10, 4 + 30 - 10) = 24.
  EXPECT_FLOAT_EQ(c[0].score, 0);
  EXPECT_FLOAT_EQ(c[1].score, 24);
  EXPECT_EQ(pick->exit_id, "a");
  EXPECT_EQ(pick->reason, ChoiceReason::unmeasured);
  Fixture unlinked(RoutingInputs{{}, {{"a", "", 10}, {"b", "", 30}}, {}});
  // Without a link nothing caps the open upper bound, so the regret is infinite. A candidate on
  // its own has no alternative to regret and scores 0.
  EXPECT_EQ(estimate_regret(unlinked.index, "a", c[0].estimate, c), INFINITY);
  EXPECT_EQ(estimate_regret(unlinked.index, "a", c[0].estimate, std::span(c).first(1)), 0);
}

TEST(PickBestEstimate, TheReasonFollowsTheBasis) {
  Fixture f({});
  struct Case {
    EstimateBasis basis;
    std::uint8_t network_bounded;
    ChoiceReason reason;
  };
  // The network_bounded flag changes the reason for a geographic basis. With one candidate per
  // list the pick is fixed, so only the reason can vary.
  const Case cases[] = {
      {EstimateBasis::unknown, 0, ChoiceReason::unmeasured},
      {EstimateBasis::geographic, 0, ChoiceReason::destination_location},
      {EstimateBasis::geographic, 1, ChoiceReason::network_bounded_location},
      {EstimateBasis::measured, 0, ChoiceReason::best_estimate},
      {EstimateBasis::direct_probe, 0, ChoiceReason::best_estimate},
      {EstimateBasis::passive_reply, 0, ChoiceReason::best_estimate},
  };
  for (const Case& c : cases) {
    RouteEstimate e = bounded(10, 20, 15);
    e.basis = c.basis;
    e.network_bounded = c.network_bounded;
    std::vector<Candidate> list{{"a", e}};
    EXPECT_EQ(pick_best_estimate(f.index, list, {}, 2)->reason, c.reason);
  }
}

TEST(ExitChoice, TheDefaultExitGivesWayOnlyToClearlyBetterEvidence) {
  struct Case {
    float first, second;  // the default exit's two probes
    const char* exit;
    ChoiceReason reason;
  };
  // The default's low is compared with the rival's high, and the 10 ms lead must be exceeded, not
  // just reached.
  const Case cases[] = {
      {83, 88, "other", ChoiceReason::evidence},  // (80, 90): 80 > 60 + 10
      {73, 88, "dflt", ChoiceReason::default_exit},  // (70, 90): 70 is not above 70
  };
  for (const Case& c : cases) {
    // Client-to-exit latencies are zero, so the intervals compared are the measured ones.
    Fixture f(RoutingInputs{"dflt", {{"dflt", "", 0}, {"other", "", 0}}, {}});
    f.measure("dflt", c.first, c.second);
    f.measure("other", 43, 58);  // (40, 60)
    auto choice = f.choose();
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->exit_id, c.exit);
    EXPECT_EQ(choice->reason, c.reason);
  }
}

TEST(ExitChoice, TheFixedExitFollowsPreferencesAndTheRegionMap) {
  const RouteInstant later = RouteInstant{} + std::chrono::hours(2000);
  struct Case {
    const char* name;
    RoutingInputs inputs;
    RoutingPreferences preferences;
    std::function<void(Fixture&)> setup;
    std::optional<std::string> exit;
    ChoiceReason reason;
  };
  const RoutingInputs regions{"", {{"a1", "r1", 30}, {"a2", "r1", 20}, {"b1", "r2", 10}}, {}};
  const RoutingInputs plain{"", {{"a", "", 30}, {"b", "", 10}}, {}};
  // A region stands for its quickest exit, so r1 means a2 at 20, not a1 at 30. A preference
  // outranks the default, and one that names no known exit falls through to it. When a2 is
  // unavailable the choice does not move to a1 in the same region: the fallback looks at every
  // exit and takes b1 at 10.
  const Case cases[] = {
      {"preferred region", regions, {{}, {}, "r1"}, {}, "a2", ChoiceReason::default_exit},
      {"default as region", {"r2", regions.exits, {}}, {}, {}, "b1", ChoiceReason::default_exit},
      {"preferred exit", plain, {{}, {}, "a"}, {}, "a", ChoiceReason::default_exit},
      {"default exit", {"a", plain.exits, {}}, {}, {}, "a", ChoiceReason::default_exit},
      {"unusable preferred falls to default",
       {"b", plain.exits, {}}, {{}, {}, "zz"}, {}, "b", ChoiceReason::default_exit},
      // Only unbounded candidates: the fallback goes by client-to-exit latency.
      {"preferred unavailable", regions, {{}, {}, "r1"},
       [later](Fixture& f) { f.index.unavailable_until["a2"] = later; }, "b1",
       ChoiceReason::fallback},
      {"no preference, no evidence", plain, {}, {}, "b", ChoiceReason::unmeasured},
      {"nothing at all", RoutingInputs{}, {}, {}, std::nullopt, ChoiceReason::unmeasured},
  };
  for (const Case& c : cases) {
    Fixture f(c.inputs, c.preferences);
    // Most rows have no setup, and calling an empty std::function would throw.
    if (c.setup) c.setup(f);
    auto choice = f.choose();
    ASSERT_EQ(choice.has_value(), c.exit.has_value()) << c.name;
    // For the row that expects no exit there is nothing further to compare, so its reason is not
    // looked at.
    if (!choice) continue;
    EXPECT_EQ(choice->exit_id, *c.exit) << c.name;
    EXPECT_EQ(choice->reason, c.reason) << c.name;
  }
}

TEST(ExitChoice, AnUnusableFixedExitFallsBackToTheBestBoundedFrontRunner) {
  Fixture f(RoutingInputs{"", {{"a1", "r1", 0}, {"b1", "r2", 0}, {"c1", "r2", 0}}, {}},
            {{}, {}, "r1"});
  f.measure("b1", 43, 58);  // (40, 60)
  f.measure("c1", 33, 58);  // (30, 60): same high, lower low: the front-runner
  // a1 is the only exit in the preferred region r1, so closing it leaves the preference with
  // nothing usable and forces the fallback.
  f.index.unavailable_until["a1"] = f.now() + 1s;
  auto choice = f.choose();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->exit_id, "c1");
  EXPECT_EQ(choice->reason, ChoiceReason::fallback);
  // Allowed exits leave the preferred exit out as well.
  f.index.unavailable_until.clear();
  // a1 is available again here, so only its absence from this set rules it out. b1 then wins
  // although c1 has the better interval.
  const std::set<std::string> allowed{"b1"};
  choice = f.choose({}, &allowed);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->exit_id, "b1");
  EXPECT_EQ(choice->reason, ChoiceReason::fallback);
  const std::set<std::string> nothing;
  EXPECT_FALSE(f.choose({}, &nothing));
}

TEST(ExitChoice, AFallbackWithoutBoundsPrefersFavouredThenQuickerThenEarlier) {
  struct Case {
    std::set<std::string> favoured;
    const char* exit;
  };
  // b and c tie at 10, so the earlier b wins when none is favoured. Favouring c reverses that.
  // With a and c both favoured, c's 10 beats a's 30.
  const Case cases[] = {{{}, "b"}, {{"c"}, "c"}, {{"a", "c"}, "c"}};
  for (const Case& c : cases) {
    Fixture f(RoutingInputs{"zz", {{"a", "", 30}, {"b", "", 10}, {"c", "", 10}}, {}});
    // "zz" is usable by name as the default but has no latency, so it cannot be used now.
    auto choice = f.choose(c.favoured);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->exit_id, c.exit);
    EXPECT_EQ(choice->reason, ChoiceReason::fallback);
  }
}

TEST(ExitChoice, PinnedRegions) {
  // No region map: the pinned text is the exit, known or not.
  Fixture bare(RoutingInputs{"", {{"a", "", 10}}, {}}, {{}, "elsewhere", {}});
  auto choice = bare.choose();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->exit_id, "elsewhere");
  EXPECT_EQ(choice->reason, ChoiceReason::pinned);
  // The pinned name is not among the known exits, so it comes back without an estimate.
  EXPECT_EQ(choice->estimate.state, kEstimateNone);

  const RoutingInputs regions{"", {{"a1", "r1", 30}, {"a2", "r1", 20}, {"b1", "r2", 5}}, {}};
  // A pin confines the search to its region: b1 at 5 is the quickest exit of all, but it belongs
  // to r2 and is not considered.
  Fixture f(regions, {{}, "r1", {}});
  f.measure("a1", 13, 13);  // (10, 18) beats a2's unbounded estimate
  choice = f.choose();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->exit_id, "a1");
  EXPECT_EQ(choice->reason, ChoiceReason::pinned);
  // Every exit of the region unavailable: the quickest of them all the same.
  f.index.unavailable_until["a1"] = f.now() + 1s;
  f.index.unavailable_until["a2"] = f.now() + 1s;
  choice = f.choose();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->exit_id, "a2");
  EXPECT_EQ(choice->reason, ChoiceReason::pinned);
  // Once there is a region map, a pin to a region with no exits gives no choice, unlike the bare
  // case above, where the text itself was returned.
  Fixture empty(regions, {{}, "r9", {}});
  EXPECT_FALSE(empty.choose());
}

TEST(ExitChoice, ANegativeMarginCountsAsZero) {
  Fixture f(RoutingInputs{"", {{"a", "", 0}, {"b", "", 0}}, {}});
  f.measure("a", 33, 38);  // (30, 40) center 33
  f.measure("b", 34, 39);  // (31, 41) center 34
  // The scores are 33 + 10/8 = 34.25 for a and 35.25 for b. At margin 0 the favoured b is out of
  // reach; at 2 the limit becomes 36.25 and b wins.
  EXPECT_EQ(f.choose({"b"}, nullptr, -5)->exit_id, "a");
  EXPECT_EQ(f.choose({"b"}, nullptr, 2)->exit_id, "b");
}

TEST(PrewarmExits, AddsTheExitThatHelpsAnImaginedDestinationMost) {
  const RoutingInputs spread{"", {{"fra", "", 10}, {"lax", "", 10}, {"syd", "", 10}}, {}};
  const RouteInstant now = RouteInstant{} + 10s;
  {
    Fixture f(spread);
    // Nothing warm: every gain is infinite and the smallest id goes first; Sydney is the
    // farthest from Frankfurt, so it helps more than Los Angeles next.
    EXPECT_EQ(choose_prewarm_exits(f.index, {}, 5, now),
              (std::vector<std::string>{"fra", "syd", "lax"}));
    // The limit cuts the same ranking short: 1 keeps its head and 0 yields nothing, while the 5
    // above exceeded the three exits and returned them all.
    EXPECT_EQ(choose_prewarm_exits(f.index, {}, 1, now), (std::vector<std::string>{"fra"}));
    EXPECT_TRUE(choose_prewarm_exits(f.index, {}, 0, now).empty());
  }
  {
    Fixture f(spread);
    // A warm exit is left out of the answer, so at most the other two come back. Their order is
    // not checked here.
    const auto chosen = choose_prewarm_exits(f.index, {"syd"}, 5, now);
    EXPECT_EQ(chosen.size(), 2u);
    EXPECT_EQ(std::count(chosen.begin(), chosen.end(), "syd"), 0);
    EXPECT_TRUE(choose_prewarm_exits(f.index, {"fra", "lax", "syd"}, 3, now).empty());
  }
  // A default exit, or a pin as in the next case, leaves nothing to prewarm even though no exit is
  // warm.
  Fixture with_default({"fra", spread.exits, {}});
  EXPECT_TRUE(choose_prewarm_exits(with_default.index, {}, 3, now).empty());
  Fixture pinned(spread, {{}, "fra", {}});
  EXPECT_TRUE(choose_prewarm_exits(pinned.index, {}, 3, now).empty());
  Fixture closed(spread);
  // An exit unavailable at the given instant is skipped, and the ranking starts over with the
  // smallest remaining id, lax.
  closed.index.unavailable_until["fra"] = now + 1s;
  EXPECT_EQ(choose_prewarm_exits(closed.index, {}, 5, now),
            (std::vector<std::string>{"lax", "syd"}));
}

}  // namespace
}  // namespace quorvan::v1_data_plane::routing
