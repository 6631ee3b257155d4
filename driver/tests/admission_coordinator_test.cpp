#include "admission_coordinator.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/crypto.hpp"

namespace quorvan::driver {
namespace {

using namespace result;

// The one-account descriptor S-1-5-21-11-22-33-<rid>.
Bytes descriptor(std::uint32_t rid) {
  Bytes d(64, 0);
  d[0] = 1;
  base::store_le<std::uint16_t>(&d[2], 0x8004);
  d[16] = 20;
  d[20] = 2;
  d[22] = 44;
  d[24] = 1;
  d[30] = 36;
  d[32] = 1;
  d[36] = 1;
  d[37] = 5;
  d[43] = 5;
  const std::uint32_t subs[] = {21, 11, 22, 33, rid};
  for (int s = 0; s < 5; ++s) base::store_le<std::uint32_t>(&d[44 + 4 * s], subs[s]);
  return d;
}

const Bytes kApp{'g', 0, 'a', 0, 'm', 0, 'e', 0};
const Id16 kAccount{5, 5, 5};

struct Request {
  std::uint32_t action = 1;
  std::uint64_t floor = 11;
  std::uint64_t selection = 0;
  std::uint64_t authorization = 0;
  std::uint32_t ms = 0;
  std::uint32_t rid = 1001;
};

Bytes gai1(const Request& q) {
  const bool select = q.action == 1;
  const Bytes sd = descriptor(q.rid);
  Bytes r(192, 0);
  std::copy_n("GAI1", 4, r.begin());
  base::store_le<std::uint16_t>(&r[4], 1);
  base::store_le<std::uint16_t>(&r[6],
                                static_cast<std::uint16_t>(select ? 192 + kApp.size() + 64 : 192));
  base::store_le<std::uint64_t>(&r[8], 77);
  base::store_le<std::uint32_t>(&r[16], q.action);
  base::store_le<std::uint32_t>(&r[20], q.ms);
  base::store_le<std::uint64_t>(&r[24], q.authorization);
  base::store_le<std::uint64_t>(&r[32], q.selection);
  base::store_le<std::uint64_t>(&r[40], q.floor);
  std::fill(r.begin() + 56, r.begin() + 72, 1);
  std::fill(r.begin() + 72, r.begin() + 104, 2);
  std::copy(kAccount.begin(), kAccount.end(), r.begin() + 104);
  const auto a = platform::sha256(kApp);
  const auto d = platform::sha256(sd);
  std::copy(a.begin(), a.end(), r.begin() + 120);
  std::copy(d.begin(), d.end(), r.begin() + 152);
  if (select) {
    base::store_le<std::uint32_t>(&r[184], static_cast<std::uint32_t>(kApp.size()));
    base::store_le<std::uint32_t>(&r[188], 64);
    r.insert(r.end(), kApp.begin(), kApp.end());
    r.insert(r.end(), sd.begin(), sd.end());
  }
  return r;
}

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(admission_.initialize(), G2_OK);
    admission_.attach(&coordinator_);
  }
  std::uint32_t run(const Request& q, AdmissionCoordinator::Control& out,
                    std::uint64_t ceiling = 0) {
    return admission_.control(gai1(q), ceiling, kNow, out);
  }
  std::uint32_t route(std::uint64_t scope, std::uint64_t selection, std::uint32_t family,
                      std::uint64_t until = kNow + 20000, std::uint32_t rid = 1001) {
    return admission_.route_published(scope, platform::sha256(kApp),
                                      platform::sha256(descriptor(rid)), kAccount, selection,
                                      until, family, kNow);
  }
  static constexpr std::uint64_t kNow = 100000;
  AdmissionCoordinator admission_;
  int coordinator_ = 0;
  int other_coordinator_ = 0;
};

TEST_F(Admission, ASelectionIsRoutedOnlyByAPublicationOfItsOwnGenerationAndUser) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  EXPECT_EQ(out.selection, 12u);
  EXPECT_EQ(route(3, 11, 4), G2_NOT_VERIFIED) << "another generation";
  EXPECT_EQ(route(3, 12, 4, kNow + 20000, 1002), G2_NOT_VERIFIED) << "another user";
  EXPECT_EQ(route(3, 12, 5), G2_NOT_VERIFIED) << "no such family";
  EXPECT_EQ(route(3, 12, 4, kNow + 30001), G2_NOT_VERIFIED) << "beyond the longest grant";
  EXPECT_EQ(admission_.ready(3, kNow), G2_NOT_VERIFIED);
  ASSERT_EQ(route(3, 12, 4), G2_OK);
  EXPECT_EQ(admission_.ready(3, kNow + 19999), G2_OK);
  EXPECT_EQ(admission_.ready(3, kNow + 20000), G2_NOT_VERIFIED) << "no grace after the route's end";
  // The same scope cannot also hold the other family; another scope can, keeping the first.
  EXPECT_EQ(route(3, 12, 6), G2_NOT_VERIFIED);
  ASSERT_EQ(route(4, 12, 6), G2_OK);
  EXPECT_EQ(admission_.ready(3, kNow), G2_OK);
  // Action 2 never grants a route, whatever it names.
  EXPECT_EQ(run({.action = 2, .selection = 12}, out), G2_NOT_VERIFIED);
}

TEST_F(Admission, ARevokedRouteHoldsItsBarrierUntilItsScopeHasDrained) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  ASSERT_EQ(route(3, 12, 4), G2_OK);
  admission_.revoke_scope(3);
  EXPECT_EQ(admission_.ready(3, kNow), G2_NOT_VERIFIED);
  EXPECT_EQ(run({.floor = 12}, out), G2A_BARRIER_PENDING);
  ASSERT_EQ(run({.action = 5, .selection = 12}, out), G2_OK);
  EXPECT_EQ(run({.action = 3, .selection = 12, .authorization = out.authorization, .ms = 1000},
                out, kNow + 1000),
            G2A_BARRIER_PENDING);
  // Another coordinator cannot route the row while the first one's barrier lives.
  admission_.detach(&coordinator_);
  admission_.attach(&other_coordinator_);
  admission_.scope_drained(99);
  ASSERT_EQ(run({.floor = 12}, out), G2A_BARRIER_PENDING);
  admission_.scope_drained(3);
  ASSERT_EQ(run({.floor = 12}, out), G2_OK);
  EXPECT_EQ(out.selection, 13u);
  EXPECT_EQ(route(5, 13, 4), G2_OK);
}

TEST_F(Admission, ADirectLeaseNeedsItsCeilingWithinItsLengthAndTheCurrentAuthorization) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  const std::uint64_t authorization = out.authorization;
  const Request lease{.action = 3, .selection = 12, .authorization = authorization, .ms = 30000};
  EXPECT_EQ(run(lease, out, kNow + 30001), G2_NOT_VERIFIED);
  EXPECT_EQ(run(lease, out, kNow), G2_NOT_VERIFIED) << "arrived after its ceiling";
  Request stale = lease;
  stale.authorization = authorization + 5;
  EXPECT_EQ(run(stale, out, kNow + 30000), G2_NOT_VERIFIED);
  ASSERT_EQ(run(lease, out, kNow + 30000), G2_OK);
  EXPECT_EQ(out.remaining, 30000u);
  EXPECT_EQ(out.authorization, authorization + 1);
  // Revoke needs the current authorization, then the row is no longer verified.
  EXPECT_EQ(run({.action = 4, .selection = 12, .authorization = authorization}, out),
            G2_NOT_VERIFIED);
  ASSERT_EQ(run({.action = 4, .selection = 12, .authorization = authorization + 1}, out), G2_OK);
  EXPECT_EQ(run({.action = 3, .selection = 12, .authorization = out.authorization, .ms = 1000},
                out, kNow + 1000),
            G2_NOT_VERIFIED);
  EXPECT_EQ(route(3, 12, 4), G2_NOT_VERIFIED);
}

TEST_F(Admission, AnOlderFloorNeverReplacesANewerSelectionAndOtherActionsAreNotServed) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({.floor = 20}, out), G2_OK);
  EXPECT_EQ(run({.floor = 11}, out), G2_NOT_VERIFIED);
  ASSERT_EQ(run({.floor = 21}, out), G2_OK);
  EXPECT_EQ(out.selection, 22u);
  EXPECT_EQ(run({.action = 6, .selection = 22}, out), kUnsupported);
  EXPECT_EQ(run({.action = 8, .selection = 22}, out), kUnsupported);
}

}  // namespace
}  // namespace quorvan::driver
