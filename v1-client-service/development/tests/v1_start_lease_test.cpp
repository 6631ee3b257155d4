/*
 * Takes start leases through reservation, consumption and stops on a plain lifecycle record, with
 * the current counter value passed in as a number. Reserving for a generation and attempt yields a
 * lease, consuming it marks the route as started, and a stop bars the generations it covers from
 * reserving again. The calls change the record in place, so their order within a test matters.
 */
#include "v1_start_lease.hpp"

#include <gtest/gtest.h>

namespace quorvan::v1_client_service {
namespace {

// The values are ordered on purpose: a generation must lie above kStartCounter and not above the
// current counter. So 200 is accepted, while 100 and 1001 are refused.
constexpr std::uint64_t kInstance = 0x1234;
constexpr std::uint64_t kStartCounter = 100;
constexpr std::uint64_t kNow = 1000;

V1LifecycleRecord fresh() {
  return new_lifecycle_record(kInstance, kStartCounter);
}

TEST(V1StartLease, FreshServiceRefusesEveryLease) {
  auto record = fresh();
  // A new record has lease_seq 0, so a lease with sequence 0 and the right instance must not pass
  // for a reserved one.
  EXPECT_FALSE(consume_start_lease(record, api_types::V1StartLease{kInstance, 0}));
  EXPECT_FALSE(consume_start_lease(record, api_types::V1StartLease{kInstance, 1}));
  EXPECT_FALSE(consume_start_lease(record, std::nullopt));
}

TEST(V1StartLease, ReservationsAreRefusedByTheirRules) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::uint64_t attempt;
  };
  const Case cases[] = {
      {"attempt 0", 200, 0},
      {"from the future", kNow + 1, 1},
      {"predates the service", kStartCounter, 1},
  };
  for (const auto& c : cases) {
    auto record = fresh();
    EXPECT_FALSE(reserve_start_lease(record, c.generation, c.attempt, kNow)) << c.name;
    // A refused reservation must not use up a sequence number.
    EXPECT_EQ(record.lease_seq, 0u) << c.name;
  }
}

TEST(V1StartLease, RetryGetsTheSameLeaseUntilConsumed) {
  auto record = fresh();
  auto first = reserve_start_lease(record, 200, 1, kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (api_types::V1StartLease{kInstance, 1}));
  // Repeating the same generation and attempt returns the pending lease, so a caller that lost the
  // first answer can ask again. Once the lease is consumed, the pair is spent.
  EXPECT_EQ(reserve_start_lease(record, 200, 1, kNow), first);
  EXPECT_TRUE(consume_start_lease(record, first));
  EXPECT_TRUE(record.started);
  EXPECT_TRUE(record.started_intent);
  EXPECT_EQ(record.started_generation, 200u);
  EXPECT_FALSE(reserve_start_lease(record, 200, 1, kNow));
  EXPECT_FALSE(consume_start_lease(record, first));
}

TEST(V1StartLease, NewerIntentInvalidatesOlderLeases) {
  auto record = fresh();
  auto older = reserve_start_lease(record, 200, 1, kNow);
  // Within one generation the attempt decides which intent is newer: (200, 2) displaces (200, 1).
  auto newer = reserve_start_lease(record, 200, 2, kNow);
  ASSERT_TRUE(older);
  ASSERT_TRUE(newer);
  EXPECT_NE(*older, *newer);
  EXPECT_FALSE(reserve_start_lease(record, 200, 1, kNow)) << "older than the pending intent";
  EXPECT_FALSE(consume_start_lease(record, older));
  // The right sequence under another instance is refused and leaves the pending lease usable, as
  // the next line shows.
  EXPECT_FALSE(consume_start_lease(record, api_types::V1StartLease{kInstance + 1, newer->seq}));
  EXPECT_TRUE(consume_start_lease(record, newer));
}

TEST(V1StartLease, StopAllCutsEveryEarlierIntent) {
  auto record = fresh();
  auto lease = reserve_start_lease(record, 200, 1, kNow);
  ASSERT_TRUE(lease);
  apply_stop_all(record, kNow);
  EXPECT_FALSE(consume_start_lease(record, lease));
  // The stop at 1000 includes generation 1000 itself; 1001 is the first that may start, once the
  // counter has reached it.
  EXPECT_FALSE(reserve_start_lease(record, kNow, 1, kNow));
  EXPECT_TRUE(reserve_start_lease(record, kNow + 1, 1, kNow + 1));
  // Without a counter reading the stop covers every generation for the rest of the run.
  apply_stop_all(record, UINT64_MAX);
  EXPECT_FALSE(reserve_start_lease(record, UINT64_MAX, 1, UINT64_MAX));
}

TEST(V1StartLease, StopIntentOutcomes) {
  auto record = fresh();
  EXPECT_EQ(apply_stop_intent(record, kNow + 1, kNow), StopIntentOutcome::from_the_future);
  EXPECT_EQ(apply_stop_intent(record, kStartCounter, kNow), StopIntentOutcome::ignore);
  // Neither outcome may raise the floor. Had the stop for 1001 done so, the start with generation
  // 300 below would be refused.
  EXPECT_EQ(record.stop_generation_floor, 0u);

  auto lease = reserve_start_lease(record, 300, 1, kNow);
  ASSERT_TRUE(consume_start_lease(record, lease));
  // A stop older than the running route's intent leaves it running.
  EXPECT_EQ(apply_stop_intent(record, 250, kNow), StopIntentOutcome::ignore);
  EXPECT_TRUE(record.started);
  EXPECT_EQ(apply_stop_intent(record, 300, kNow), StopIntentOutcome::stop);
  EXPECT_FALSE(record.started);
  // The stop covers the whole generation, so a higher attempt of 300 does not get round it.
  EXPECT_FALSE(reserve_start_lease(record, 300, 2, kNow));
}

TEST(V1StartLease, StopThroughLeaseCoversOnlyItsInstanceAndSequence) {
  auto record = fresh();
  auto first = reserve_start_lease(record, 200, 1, kNow);
  ASSERT_TRUE(consume_start_lease(record, first));
  EXPECT_FALSE(apply_stop_through_lease(record, kInstance + 1, first->seq));
  EXPECT_TRUE(record.started);
  auto second = reserve_start_lease(record, 210, 1, kNow);
  ASSERT_TRUE(consume_start_lease(record, second));
  // The running route holds sequence 2, so a late stop for sequence 1 must not end it.
  EXPECT_FALSE(apply_stop_through_lease(record, kInstance, first->seq))
      << "the running route holds a newer lease";
  EXPECT_TRUE(record.started);
  EXPECT_TRUE(apply_stop_through_lease(record, kInstance, second->seq));
  EXPECT_FALSE(record.started);
  // Stopping by lease also bars that lease's generation, here 210, for later attempts.
  EXPECT_FALSE(reserve_start_lease(record, 210, 2, kNow));
}

TEST(V1StartLease, IntentCounterGrows) {
  auto first = read_intent_counter();
  auto second = read_intent_counter();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_GT(first.value(), 2u);
  // Two quick readings may be equal, so only a step backwards is an error.
  EXPECT_GE(second.value(), first.value());
}

}  // namespace
}  // namespace quorvan::v1_client_service
