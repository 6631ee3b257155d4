/*
 * Tests how PathRecovery asks for paths, one request at a time, and how long it waits after a
 * failure. A request is issued by next_path_request, answered through accept_path_offer and closed
 * by complete_path_request, or it ends in a failure that may start a back-off. Offers must name
 * the current request and must not be older than the newest attached path. The caller supplies the
 * time, so the object moves on only when it is called.
 */
#include <gtest/gtest.h>

#include "v1_data_plane/route_sets/route_set_path_recovery.hpp"

namespace quorvan::v1_data_plane {
namespace {

using namespace std::chrono_literals;

const RouteInstant t0 = RouteInstant{} + 100h;

// Fails `count` requests of `kind` in a row and gives the delay before each next request.
std::vector<RouteDuration> backoffs(PathRecovery& recovery, PathRequestKind kind, int count,
                                    RouteInstant& now) {
  std::vector<RouteDuration> delays;
  for (int i = 0; i < count; ++i) {
    // The caller must let any standby hold run out first, or the first round already gets no
    // request.
    auto request = recovery.next_path_request(kind, now);
    if (!request) {
      // The ASSERT macros need a function that returns void, so the failure is recorded here and
      // the delays gathered so far are returned.
      ADD_FAILURE() << "no request at failure " << i;
      return delays;
    }
    recovery.fail_path_request("refused", now);
    delays.push_back(*recovery.retry_not_before - now);
    // One nanosecond before the end of the delay no request may be given. The next round asks at
    // the very end and must get one.
    EXPECT_FALSE(recovery.next_path_request(kind, *recovery.retry_not_before - 1ns).has_value());
    // The caller's time moves along, so it can go on from the moment the last delay ends.
    now = *recovery.retry_not_before;
  }
  return delays;
}

TEST(PathRecovery, StandbyBackoffDoublesToItsCap) {
  PathRecovery recovery;
  auto now = t0;
  // The first standby call yields nothing and only starts the 3 s hold.
  recovery.next_path_request(PathRequestKind::standby, now);
  now += 3s;
  // The delay doubles from 2 s, and the fifth step of 32 s is cut to the cap of 30 s.
  EXPECT_EQ(backoffs(recovery, PathRequestKind::standby, 6, now),
            (std::vector<RouteDuration>{2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(recovery.failed_requests, 6u);
  EXPECT_EQ(recovery.last_failure, "refused");
}

TEST(PathRecovery, ReplacementBackoffAndResetOnFirstNeed) {
  PathRecovery recovery;
  auto now = t0;
  // A replacement has no hold and a shorter scale: 1 s, 2 s, then 4 s cut to 2 s.
  EXPECT_EQ(backoffs(recovery, PathRequestKind::replacement, 3, now),
            (std::vector<RouteDuration>{1s, 2s, 2s}));
  recovery.next_path_request(PathRequestKind::standby, now);
  now += 3s;
  backoffs(recovery, PathRequestKind::standby, 4, now);
  ASSERT_TRUE(recovery.retry_not_before.has_value());
  // Losing the last path asks at once, whatever the standby back-off.
  auto request = recovery.next_path_request(PathRequestKind::replacement, now - 1s);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->kind, PathRequestKind::replacement);
  // The change of need from standby to replacement starts a new series, so earlier failures do not
  // lengthen its delays.
  EXPECT_EQ(recovery.consecutive_failures, 0u);
}

TEST(PathRecovery, SeventeenthFailureKeepsTheLargestFactor) {
  DataPlanePolicy policy;
  policy.backoff_base = 1ms;
  // The cap is far above every delay here, so it is the limit on the doubling that shows and not
  // the cap.
  policy.backoff_cap = 1h;
  PathRecovery recovery(policy);
  recovery.standby_hold = 0s;
  auto now = t0;
  auto delays = backoffs(recovery, PathRequestKind::standby, 18, now);
  ASSERT_EQ(delays.size(), 18u);
  EXPECT_EQ(delays[15], 32768ms);
  // The factor stops at 2^16: failure 16 gives 2^15 = 32768 ms, failure 17 gives 65536 ms, and
  // failure 18 repeats that.
  EXPECT_EQ(delays[16], 65536ms);
  EXPECT_EQ(delays[17], 65536ms);
}

TEST(PathRecovery, StandbyWaitsForItsHoldThenKeepsOneRequest) {
  PathRecovery recovery;
  EXPECT_FALSE(recovery.next_path_request(PathRequestKind::standby, t0).has_value());
  EXPECT_FALSE(recovery.next_path_request(PathRequestKind::standby, t0 + 2999ms).has_value());
  auto request = recovery.next_path_request(PathRequestKind::standby, t0 + 3s);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->request_id, 1u);
  // Asking again while a request is open returns the same request, so callers can poll without
  // creating a second one.
  EXPECT_EQ(recovery.next_path_request(PathRequestKind::standby, t0 + 22999ms), request);
  // The request was issued at t0 + 3 s, so it is 20 s old here. The call that notices this fails
  // it and returns nothing, because the back-off has begun.
  auto renewed = recovery.next_path_request(PathRequestKind::standby, t0 + 23s);
  EXPECT_FALSE(renewed.has_value());  // timed out: failed, now backing off
  EXPECT_EQ(recovery.last_failure, "control plane did not answer");
}

TEST(PathRecovery, NoBetterPathSetsTheOutcomeWithoutBackoff) {
  struct Case {
    const char* reason;
    std::uint8_t outcome;
  };
  // Reasons are sorted by their text. The first still matches with words in front of it, both
  // wordings for a missing answer share one outcome, and other text such as "refused" gives 3.
  for (auto c : {Case{"relay: no better same-exit path", 1}, Case{"deadline exceeded", 2},
                 Case{"control plane did not answer", 2}, Case{"refused", 3}}) {
    PathRecovery recovery;
    ASSERT_TRUE(recovery.next_path_request(PathRequestKind::better_same_exit, t0).has_value());
    recovery.fail_path_request(c.reason, t0);
    EXPECT_EQ(recovery.better_path_outcome, c.outcome) << c.reason;
    EXPECT_EQ(recovery.failed_requests, 0u);
    EXPECT_FALSE(recovery.retry_not_before.has_value());
    // The recorded outcome itself prevents another request of this kind, so no back-off is needed
    // and the failure count stays 0.
    EXPECT_FALSE(recovery.next_path_request(PathRequestKind::better_same_exit, t0).has_value());
  }
}

TEST(PathRecovery, OffersAndAttachmentsMustBelongToTheCurrentRequest) {
  PathRecovery recovery;
  auto request = recovery.next_path_request(PathRequestKind::replacement, t0);
  ASSERT_TRUE(request.has_value());
  auto old = recovery.accept_path_offer(request->request_id + 1, 5, t0);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message, "path request 2 is no longer current");
  // The id is right, but no offer has been accepted yet, so the request cannot be completed. It
  // stays open, and the accept that follows succeeds.
  auto early = recovery.complete_path_request(1, 5);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message, "path request 1 is no longer current");
  auto accepted = recovery.accept_path_offer(1, 5, t0);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(*accepted, PathRequestKind::replacement);
  // A second offer for the same request is refused without disturbing the first, which can still
  // be completed.
  auto again = recovery.accept_path_offer(1, 5, t0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "path request 1 is already answered");
  ASSERT_TRUE(recovery.complete_path_request(1, 5).ok());
  EXPECT_EQ(recovery.completed_requests, 1u);
  EXPECT_EQ(recovery.latest_attached_sequence, 5u);
  EXPECT_FALSE(recovery.pending.has_value());
}

TEST(PathRecovery, StaleOfferFailsTheRequestAndCountsForBackoff) {
  PathRecovery recovery;
  recovery.latest_attached_sequence = 9;
  auto request = recovery.next_path_request(PathRequestKind::replacement, t0);
  ASSERT_TRUE(request.has_value());
  // Sequence 8 is older than the attached 9. The offer is refused, and the request also fails,
  // which starts the usual 1 s delay for a replacement.
  auto stale = recovery.accept_path_offer(1, 8, t0);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, "offer predates a newer attached path");
  EXPECT_FALSE(recovery.pending.has_value());
  EXPECT_EQ(recovery.consecutive_failures, 1u);
  EXPECT_EQ(recovery.retry_not_before, t0 + 1s);

  request = recovery.next_path_request(PathRequestKind::replacement, t0 + 1s);
  ASSERT_TRUE(recovery.accept_path_offer(2, 10, t0 + 1s).ok());
  // Age is checked again on completion, since the sequence given there may differ from the
  // accepted one. The refusal counts as a failure, but the answered request stays pending.
  auto attach = recovery.complete_path_request(2, 8);
  ASSERT_FALSE(attach.ok());
  EXPECT_EQ(attach.error().message, "offer predates a newer attached path");
  EXPECT_EQ(recovery.failed_requests, 2u);
  EXPECT_TRUE(recovery.pending->answered);
}

TEST(PathRecovery, FailIfCurrentOnlyForTheCurrentId) {
  PathRecovery recovery;
  recovery.next_path_request(PathRequestKind::replacement, t0);
  // An id that is not current changes nothing, so a late failure report cannot end a newer
  // request.
  EXPECT_FALSE(recovery.fail_path_request_if_current(5, "x", t0));
  EXPECT_TRUE(recovery.pending.has_value());
  EXPECT_TRUE(recovery.fail_path_request_if_current(1, std::string(200, 'r'), t0));
  // The stored reason is cut to 160 characters.
  EXPECT_EQ(recovery.last_failure, std::string(160, 'r'));
}

TEST(PathRecovery, NoNeedForgetsEverything) {
  PathRecovery recovery;
  recovery.next_path_request(PathRequestKind::replacement, t0);
  recovery.fail_path_request("x", t0);
  // Passing no need ends the series: delay and consecutive failures are cleared, while the total
  // in failed_requests is kept.
  EXPECT_FALSE(recovery.next_path_request(std::nullopt, t0).has_value());
  EXPECT_FALSE(recovery.retry_not_before.has_value());
  EXPECT_EQ(recovery.consecutive_failures, 0u);
  EXPECT_EQ(recovery.failed_requests, 1u);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
