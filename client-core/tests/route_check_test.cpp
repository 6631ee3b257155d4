/*
 * Leads a RouteCheck by hand through its life: started with a baseline status, answered by the
 * service, then evaluated against later statuses until it shows a sentence. The outcome comes from
 * how each exit group's counters differ from the baseline, or from a time limit. Time is passed in
 * as offsets from one fixed start, so limits of up to 150 seconds are tested without waiting.
 */
#include "client_core/routing/route_check.hpp"

#include <gtest/gtest.h>

namespace quorvan::client_core {
namespace {

using std::chrono::seconds;
// Read once and shared by the tests; only distances from it matter.
const auto t0 = RouteCheckClock::now();

// The first two numbers tell whether a check is open: counters(5, 4) has one started and not
// finished, counters(5, 5) has none. The remaining ones count outcomes and default to zero, so a
// row spells out just the outcomes it needs.
api_types::V1MultipathStatus counters(std::uint64_t started, std::uint64_t finished,
                                      std::uint64_t no_better = 0, std::uint64_t measured = 0,
                                      std::uint64_t policy = 0, std::uint64_t failed = 0,
                                      std::uint64_t timed_out = 0, std::uint64_t interrupted = 0) {
  api_types::V1MultipathStatus m;
  m.optimize_checks_started = started;
  m.optimize_checks_finished = finished;
  m.optimize_checks_no_better = no_better;
  m.optimize_measured_promotions = measured;
  m.optimize_policy_promotions = policy;
  m.optimize_checks_failed = failed;
  m.optimize_checks_timed_out = timed_out;
  m.optimize_checks_interrupted = interrupted;
  return m;
}

// A status of exit groups, each with its counters.
api_types::V1ServiceStatus groups(std::vector<std::pair<std::string, api_types::V1MultipathStatus>> list) {
  api_types::V1ServiceStatus status;
  // The route set is optional and has to exist before groups can be added; an empty list still
  // gives a status with a route set.
  status.route_set.emplace();
  for (auto& [exit, m] : list) {
    api_types::V1ExitGroupStatus g;
    g.exit_region_id = exit;
    g.multipath = m;
    status.route_set->groups.push_back(g);
  }
  return status;
}

// Returns the sentence alone, with an empty string when nothing is shown. Tests that care about
// the flag, or about the difference between no text and empty text, call route_check_text
// directly.
std::string text(const RouteCheck& check) {
  auto shown = route_check_text(check);
  return shown ? shown->first : "";
}

// The answer arrives one second after the start, so limits counted from the answer fall at 21 and
// 151 seconds in the tests below, not at 20 and 150.
RouteCheck answered_check(const api_types::V1ServiceStatus& baseline) {
  RouteCheck check;
  // EXPECT and not ASSERT, because GoogleTest's ASSERT macros can be used only in functions that
  // return void.
  EXPECT_TRUE(start_route_check(check, &baseline, t0));
  route_check_answered(check, {}, t0 + seconds(1));
  return check;
}

TEST(RouteCheck, EachCounterChangeEndsInItsSentence) {
  // Rows are read as differences from this. In "two checks, one no better", finished grows by 2 (4
  // to 5 and 1 to 2) but no better by 1 (2 to 3, while sgp stays at 1). One finished check has no
  // known outcome, so the result cannot be confirmed.
  const auto base = groups({{"syd", counters(4, 4, 2)}, {"sgp", counters(1, 1, 1)}});
  struct Case {
    const char* name;
    api_types::V1ServiceStatus after;
    std::string sentence;
  };
  const Case cases[] = {
      {"measured promotion", groups({{"syd", counters(5, 5, 2, 1)}, {"sgp", counters(1, 1, 1)}}),
       "Faster route found. Your game moved to a faster path to the same exit."},
      {"policy promotion", groups({{"syd", counters(5, 5, 2, 0, 1)}, {"sgp", counters(1, 1, 1)}}),
       "Your game moved to a path that follows your routing preferences (same exit). This was not "
       "measured as faster."},
      {"two checks, both no better", groups({{"syd", counters(5, 5, 3)}, {"sgp", counters(2, 2, 2)}}),
       "Already using the best available route."},
      {"two checks, one no better", groups({{"syd", counters(5, 5, 3)}, {"sgp", counters(2, 2, 1)}}),
       "The route check ended, but this Quorvan service cannot confirm its result. Update Quorvan "
       "and try again."},
      {"a failure beside one no better",
       groups({{"syd", counters(5, 5, 3)}, {"sgp", counters(2, 2, 1, 0, 0, 1)}}),
       "Could not check routes. Some routes could not be checked; try again in a minute."},
      {"a failure alone", groups({{"syd", counters(5, 5, 2, 0, 0, 1)}, {"sgp", counters(1, 1, 1)}}),
       "Could not check routes. The check failed; try again in a minute."},
      {"a time-out", groups({{"syd", counters(5, 5, 2, 0, 0, 0, 1)}, {"sgp", counters(1, 1, 1)}}),
       "The route check timed out, so no result is confirmed. Quorvan did not answer in time; your "
       "game keeps its current route."},
      {"an interruption",
       groups({{"syd", counters(5, 5, 2, 0, 0, 0, 0, 1)}, {"sgp", counters(1, 1, 1)}}),
       "The route check stopped before it had a result. Your route changed while it was being "
       "checked; try again in a minute."},
      // The service restarted its counting: its new counts are judged against zero.
      {"counters that went back", groups({{"syd", counters(1, 1, 1)}, {"sgp", counters(1, 1, 1)}}),
       "Already using the best available route."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Evaluating changes the check, so each row begins with a new one.
    RouteCheck check = answered_check(base);
    evaluate_route_check(check, &c.after, t0 + seconds(2));
    EXPECT_EQ(text(check), c.sentence);
  }
}

TEST(RouteCheck, AnUnansweredRequestTimesOutAt20sAndAGoneStatusEndsAtOnce) {
  const auto base = groups({{"syd", counters(0, 0)}});
  RouteCheck check;
  ASSERT_TRUE(start_route_check(check, &base, t0));
  // A check that is still running refuses a second start.
  EXPECT_FALSE(start_route_check(check, &base, t0));
  evaluate_route_check(check, &base, t0 + seconds(19));
  // The flag is true while the check runs and false once it has ended.
  EXPECT_EQ(route_check_text(check), (std::pair<std::string, bool>{"Checking routes...", true}));
  // Without an answer the 20 seconds run from the start itself.
  evaluate_route_check(check, &base, t0 + seconds(20));
  EXPECT_EQ(text(check),
            "The route check timed out, so no result is confirmed. The Quorvan service did not "
            "answer.");
  // A late answer changes nothing; 12 s after finishing the result goes.
  route_check_answered(check, {}, t0 + seconds(21));
  // The check ended at 20 s, so its result still shows at 31 and is gone at 20 + 12 = 32. Had the
  // late answer at 21 s moved the end, it would still show at 32.
  evaluate_route_check(check, &base, t0 + seconds(31));
  EXPECT_FALSE(text(check).empty());
  evaluate_route_check(check, &base, t0 + seconds(32));
  EXPECT_EQ(route_check_text(check), std::nullopt);

  ASSERT_TRUE(start_route_check(check, &base, t0));
  // A null status means there is no connection left to ask, so the check ends after one second
  // instead of waiting for its limit.
  evaluate_route_check(check, nullptr, t0 + seconds(1));
  EXPECT_EQ(text(check), "The route check stopped before it had a result. The connection ended.");
}

TEST(RouteCheck, AnOpenCheckHoldsTheResultUntil150sUnlessAPromotionCounts) {
  const auto base = groups({{"syd", counters(4, 4)}});
  const auto open = groups({{"syd", counters(5, 4)}});
  RouteCheck check = answered_check(base);
  // This is 149 seconds after the answer, one short of the limit; the next evaluation reaches it
  // exactly.
  evaluate_route_check(check, &open, t0 + seconds(150));
  EXPECT_EQ(text(check), "Checking routes...");
  evaluate_route_check(check, &open, t0 + seconds(151));
  EXPECT_EQ(text(check),
            "The route check timed out, so no result is confirmed. The check did not finish; your "
            "game keeps its current route.");

  RouteCheck promoted = answered_check(base);
  // Two checks started since the baseline and one finished, so one is still open. The measured
  // promotion settles the result all the same, five seconds in.
  const auto faster = groups({{"syd", counters(6, 5, 0, 1)}});
  evaluate_route_check(promoted, &faster, t0 + seconds(5));
  EXPECT_EQ(text(promoted), "Faster route found. Your game moved to a faster path to the same exit.");
}

TEST(RouteCheck, AnOpenEntryThatGoesMarksTheRouteChanged) {
  // The syd check is already open when the route check starts, so its entry is one whose result is
  // awaited.
  const auto base = groups({{"syd", counters(3, 2)}, {"sgp", counters(0, 0)}});
  RouteCheck check = answered_check(base);
  const auto gone = groups({{"sgp", counters(1, 0)}});
  // With syd gone, sgp has a check of its own open, which keeps the route check running.
  evaluate_route_check(check, &gone, t0 + seconds(2));
  EXPECT_EQ(text(check), "Checking routes...");
  const auto done = groups({{"sgp", counters(1, 1, 1)}});
  // Taken alone, sgp's counters would read as already using the best route. The lost syd entry
  // outweighs them, since its open check never gave a result.
  evaluate_route_check(check, &done, t0 + seconds(3));
  EXPECT_EQ(text(check),
            "The route check stopped before it had a result. Your route changed while it was being "
            "checked; try again in a minute.");
}

TEST(RouteCheck, NothingStartedFailsAt20sAndARequestErrorEndsTheCheck) {
  const auto base = groups({{"syd", counters(1, 1)}});
  RouteCheck check = answered_check(base);
  // The counters equal the baseline, so no check has started. That is tolerated until 20 seconds
  // after the answer, which is 21 after the start.
  evaluate_route_check(check, &base, t0 + seconds(20));
  EXPECT_EQ(text(check), "Checking routes...");
  evaluate_route_check(check, &base, t0 + seconds(21));
  EXPECT_EQ(text(check),
            "Could not check routes. No route could be checked right now; try again in a minute.");

  RouteCheck refused;
  ASSERT_TRUE(start_route_check(refused, &base, t0));
  route_check_answered(refused, base::fail(RouteCheckRequestFailure{"pipe closed"}), t0);
  EXPECT_EQ(text(refused), "Could not check routes. (pipe closed)");
  // A check that ended in a failure can be started again at once, without waiting for its sentence
  // to go.
  ASSERT_TRUE(start_route_check(refused, &base, t0));
  // A failure without a message gets the advice to reconnect; one with a message shows it in
  // brackets.
  route_check_answered(refused, base::fail(RouteCheckRequestFailure{}), t0);
  EXPECT_EQ(text(refused),
            "Could not check routes. This connection cannot check routes live; reconnect and try "
            "again.");
  EXPECT_EQ(route_check_text(refused)->second, false);
}

// A status without exit groups still yields one entry, keyed "start", from its top-level counters.
// A null status yields an empty snapshot.
TEST(RouteCheck, TheSingleRouteIsTheStartEntry) {
  api_types::V1ServiceStatus status;
  status.multipath = counters(2, 2);
  EXPECT_EQ(optimize_snapshot(&status).count("start"), 1u);
  EXPECT_TRUE(optimize_snapshot(nullptr).empty());
}

}  // namespace
}  // namespace quorvan::client_core
