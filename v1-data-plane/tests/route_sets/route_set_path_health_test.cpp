/*
 * Tests the bookkeeping of path probes and the choice between a primary and a standby path. Sent
 * probes wait as pending until a reply or expiry turns them into outcomes, and a summary of those
 * outcomes feeds the failover decision. Every call is given its time as an argument, so no clock
 * is involved. PathHealth and FailoverTracker carry the state from one call to the next, so the
 * order of calls matters.
 */
#include <gtest/gtest.h>

#include "v1_data_plane/route_sets/route_set_path_health.hpp"

namespace quorvan::v1_data_plane {
namespace {

using namespace std::chrono_literals;

// Lies well above the clock's epoch, so tests can subtract seconds from it and still get a time
// later than a default one.
const RouteInstant t0 = RouteInstant{} + 100h;

PathHealth with_outcomes(std::size_t replies, std::size_t lost, const DataPlanePolicy& policy) {
  PathHealth health;
  // Without a reply nothing else sets this time, and the path would be judged silent instead of by
  // its losses.
  health.last_sample_at = t0;
  std::uint64_t seq = 0;
  // Losses are entered and expired before the replies, which makes them the oldest outcomes and
  // the first to leave a full window.
  for (std::size_t i = 0; i < lost; ++i) {
    record_probe_sent(health, ++seq, t0 - 10s);
  }
  expire_pending_probes(health, t0, policy);
  for (std::size_t i = 0; i < replies; ++i) {
    record_probe_sent(health, ++seq, t0);
    record_probe_reply(health, seq, t0 + 5ms, policy);
  }
  return health;
}

TEST(PathHealth, SmoothedRttAndJitterOfTwoReplies) {
  DataPlanePolicy policy;
  PathHealth health;
  record_probe_sent(health, 1, t0);
  record_probe_sent(health, 2, t0 + 1s);
  EXPECT_EQ(record_probe_reply(health, 1, t0 + 10ms, policy), 10.0);
  EXPECT_EQ(health.jitter_ms, 0.0);
  EXPECT_EQ(record_probe_reply(health, 2, t0 + 1s + 30ms, policy), 30.0);
  // Each new reply moves both values by an eighth of the difference: 10 + (30 - 10) / 8 = 12.5 for
  // the round trip, and 0 + 20 / 8 = 2.5 for the jitter.
  EXPECT_DOUBLE_EQ(health.smoothed_rtt_ms, 12.5);
  EXPECT_DOUBLE_EQ(health.jitter_ms, 2.5);
  EXPECT_EQ(health.last_sample_at, t0 + 1s + 30ms);
}

TEST(PathHealth, LossRatioVerdicts) {
  DataPlanePolicy policy;
  struct Case {
    std::size_t replies, lost;
    bool healthy;
  };
  // A loss of one half is unhealthy and 9 of 20 is not. The loss verdict also needs at least 4
  // samples, so 3 lost out of 3 still passes while 4 out of 4 does not.
  for (auto c : {Case{10, 10, false}, Case{11, 9, true}, Case{0, 3, true}, Case{0, 4, false},
                 Case{0, 0, true}}) {
    auto health = with_outcomes(c.replies, c.lost, policy);
    auto summary = summarize_path_health(health, t0 + 1s, policy);
    EXPECT_EQ(summary.samples, c.replies + c.lost);
    EXPECT_EQ(summary.healthy, c.healthy) << c.replies << "/" << c.lost;
  }
  auto empty = with_outcomes(0, 0, policy);
  // With no outcomes the ratio is 0 rather than the result of a division by zero.
  EXPECT_EQ(summarize_path_health(empty, t0, policy).loss_ratio, 0.0);
  // Silence alone makes a path unhealthy once the last sample is 3500 ms old, with that instant
  // included.
  EXPECT_FALSE(summarize_path_health(empty, t0 + 3500ms, policy).healthy);
  EXPECT_TRUE(summarize_path_health(empty, t0 + 3499ms, policy).healthy);
}

TEST(PathHealth, WindowKeepsTheNewestOutcomes) {
  DataPlanePolicy policy;
  auto health = with_outcomes(25, 5, policy);
  // Of the 30 outcomes the newest 20 stay. All 5 losses and the first 5 replies drop out, so the
  // ratio is 0.
  EXPECT_EQ(health.outcomes.size(), 20u);
  EXPECT_EQ(summarize_path_health(health, t0, policy).loss_ratio, 0.0);
  // A window of 0 is treated as 1, so the latest outcome is still kept.
  policy.health_window = 0;
  auto one = with_outcomes(2, 3, policy);
  EXPECT_EQ(one.outcomes.size(), 1u);
}

TEST(PathHealth, LateReplyAfterExpiryChangesNothing) {
  DataPlanePolicy policy;
  PathHealth health;
  record_probe_sent(health, 7, t0);
  expire_pending_probes(health, t0 + 1999ms, policy);
  EXPECT_TRUE(health.outcomes.empty());
  // A probe counts as lost at exactly 2 s. It then leaves the pending set, so its late reply finds
  // nothing to match and cannot turn the loss into a reply.
  expire_pending_probes(health, t0 + 2s, policy);
  ASSERT_EQ(health.outcomes.size(), 1u);
  EXPECT_FALSE(record_probe_reply(health, 7, t0 + 3s, policy).has_value());
  EXPECT_EQ(health.outcomes.size(), 1u);
  EXPECT_FALSE(health.has_smoothed_rtt);
}

// A negative round trip stands for a path that was never measured. The defaults describe a healthy
// path with enough recent samples, so each test names only what differs.
PathHealthSummary summary(double rtt, double loss = 0, std::uint64_t samples = 20,
                          RouteDuration age = 100ms, bool healthy = true) {
  PathHealthSummary s;
  s.has_rtt = rtt >= 0;
  s.rtt_ms = rtt < 0 ? 0 : rtt;
  s.loss_ratio = loss;
  s.samples = samples;
  s.sample_age = age;
  s.healthy = healthy;
  return s;
}

std::string reason_of(const FailoverDecision& decision) {
  if (auto* over = std::get_if<FailOver>(&decision)) return "over: " + over->reason;
  if (auto* prefer = std::get_if<PreferStandby>(&decision)) return "prefer: " + prefer->reason;
  return "stay";
}

TEST(Failover, BetterStandbyIsPreferredAfterSustainAndCooldown) {
  DataPlanePolicy policy;
  FailoverTracker tracker;
  auto primary = summary(40);
  auto standby = summary(25);
  EXPECT_EQ(reason_of(decide_path_failover(policy, primary, standby, tracker, t0)), "stay");
  // The first call that finds the standby clearly better only starts the timer. The lead must then
  // last 20 s.
  EXPECT_EQ(tracker.better_since, t0);
  EXPECT_EQ(reason_of(decide_path_failover(policy, primary, standby, tracker, t0 + 19s)), "stay");
  EXPECT_EQ(reason_of(decide_path_failover(policy, primary, standby, tracker, t0 + 20s)),
            "prefer: standby 25 beats primary 40 for 20s");
  // After a switch 60 s must pass, so the preference returns at t0 + 70 s. The reason still says
  // 20 s because it names the required time, not the elapsed one.
  tracker.last_switch = t0 + 10s;
  EXPECT_EQ(reason_of(decide_path_failover(policy, primary, standby, tracker, t0 + 69s)), "stay");
  EXPECT_EQ(reason_of(decide_path_failover(policy, primary, standby, tracker, t0 + 70s)),
            "prefer: standby 25 beats primary 40 for 20s");
  // A standby no longer clearly better clears the tracker.
  EXPECT_EQ(reason_of(decide_path_failover(policy, summary(34), standby, tracker, t0 + 71s)), "stay");
  // A lead of 34 - 25 = 9 is too small, while 15 was enough. A later lead has to last its full 20
  // s again.
  EXPECT_FALSE(tracker.better_since.has_value());
}

TEST(Failover, LossCountsFourHundredPerWholeRatio) {
  DataPlanePolicy policy;
  // The standby has already been better for 30 s and no switch is recorded, so neither waiting
  // time holds the decision back.
  FailoverTracker tracker{t0 - 30s, std::nullopt};
  // The primary scores 30 + 400 * 0.1 = 70, so loss alone makes it worse than a standby with the
  // same round trip.
  EXPECT_EQ(reason_of(decide_path_failover(policy, summary(30, 0.1), summary(30), tracker, t0)),
            "prefer: standby 30 beats primary 70 for 20s");
}

TEST(Failover, PrimaryWithoutRttLosesToAnyMeasuredStandby) {
  DataPlanePolicy policy;
  FailoverTracker tracker{t0 - 30s, std::nullopt};
  EXPECT_EQ(reason_of(decide_path_failover(policy, summary(-1), summary(300), tracker, t0)),
            "prefer: standby 300 beats primary inf for 20s");
  // An unmeasured standby is not preferred, even over a primary that has no measurement either.
  EXPECT_EQ(reason_of(decide_path_failover(policy, summary(-1), summary(-1), tracker, t0)), "stay");
}

TEST(Failover, UnhealthyPrimaryFailsOverWithItsReason) {
  DataPlanePolicy policy;
  FailoverTracker tracker;
  // An unhealthy primary is left at once: the tracker is empty, so the 20 s lead is not required.
  EXPECT_EQ(reason_of(decide_path_failover(policy, summary(20, 0, 20, 5s, false), summary(30),
                                           tracker, t0)),
            "over: primary silent for 5000 ms");
  EXPECT_EQ(reason_of(decide_path_failover(policy, summary(20, 0.6, 20, 1s, false), summary(30),
                                           tracker, t0)),
            "over: primary loss 60%");
  // With no standby to move to, the decision is to stay however bad the primary is.
  EXPECT_EQ(reason_of(decide_path_failover(policy, summary(20, 0.6, 20, 1s, false), std::nullopt,
                                           tracker, t0)),
            "stay");
}

TEST(Failover, StandbyNeedsEnoughSamples) {
  DataPlanePolicy policy;
  FailoverTracker tracker{t0 - 30s, std::nullopt};
  // Nine samples are too few for the standby to be considered, even at 1 against 300. The timer
  // that was already running is cleared too.
  EXPECT_EQ(reason_of(decide_path_failover(policy, summary(300), summary(1, 0, 9), tracker, t0)),
            "stay");
  EXPECT_FALSE(tracker.better_since.has_value());
}

}  // namespace
}  // namespace quorvan::v1_data_plane
