// Start reservation and scope enrollment: the pending-start and table limits, live and retiring
// owners, and the driver options that narrow which retiring owner blocks a start.
#include "v1_client_service/scope_enrollment.hpp"

#include <gtest/gtest.h>

#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {
namespace {

ApplicationDigest digest_of(std::uint8_t n) {
  ApplicationDigest d{};
  d[0] = n;
  d[31] = 0xA5;
  return d;
}

// A scope with its stop channel; `stopped` sends true on it.
struct OwnedScope {
  std::shared_ptr<Gen2Scope> scope;
  std::shared_ptr<base::Broadcast<bool>::Sender> stop =
      std::make_shared<base::Broadcast<bool>::Sender>(false);

  OwnedScope(std::uint8_t app, std::uint8_t family) : scope(std::make_shared<Gen2Scope>(app)) {
    scope->application_digest = digest_of(app);
    scope->family_kind = family;
  }
  RegisteredScope entry() const { return RegisteredScope{scope, stop->subscribe()}; }
  void stopped() const { stop->send(true); }
};

TEST(ScopeEnrollment, SixtyFourStartsMayBePendingAndTheDigestIsFreedWhenTheStartEnds) {
  ApplicationEnrollment enrollment;
  for (std::uint8_t n = 0; n < 64; ++n) {
    ASSERT_TRUE(
        reserve_application_start(enrollment, digest_of(n), enrollment_key(digest_of(n), 2)))
        << int(n);
  }
  auto refused =
      reserve_application_start(enrollment, digest_of(64), enrollment_key(digest_of(64), 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "application start pending/capacity");

  release_application_start(enrollment, digest_of(3));
  EXPECT_TRUE(
      reserve_application_start(enrollment, digest_of(64), enrollment_key(digest_of(64), 2)));
  // The same application may not start twice at once, even for the other family.
  auto twice =
      reserve_application_start(enrollment, digest_of(5), enrollment_key(digest_of(5), 23));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "application start pending/capacity");
}

TEST(ScopeEnrollment, ALiveOwnerRefusesTheStartAndARetiringOneAsksForALaterRetry) {
  ApplicationEnrollment enrollment;
  std::atomic<bool> live{true};
  OwnedScope owner(7, 2);
  const auto key = enrollment_key(digest_of(7), 2);
  ASSERT_TRUE(enroll_application_scope(enrollment, live, key, owner.entry()));

  auto enrolled = reserve_application_start(enrollment, digest_of(7), key);
  ASSERT_FALSE(enrolled);
  EXPECT_EQ(enrolled.error().display(), "application family already enrolled");
  EXPECT_EQ(enrolled.error().find_in_chain<PreviousOwnerRetiring>(), nullptr);

  owner.scope->stop_signal.send(1);
  auto retiring = reserve_application_start(enrollment, digest_of(7), key);
  ASSERT_FALSE(retiring);
  EXPECT_NE(retiring.error().find_in_chain<PreviousOwnerRetiring>(), nullptr);
  EXPECT_EQ(retiring.error().display(), "previous owner of this application is still retiring");

  // The other family of the same application has no owner yet.
  EXPECT_TRUE(
      reserve_application_start(enrollment, digest_of(7), enrollment_key(digest_of(7), 23)));
  release_application_start(enrollment, digest_of(7));
  owner.stopped();
  EXPECT_TRUE(reserve_application_start(enrollment, digest_of(7), key));
}

TEST(ScopeEnrollment, WhichRetiringOwnerBlocksDependsOnTheDriverOptions) {
  struct Case {
    const char* name;
    bool options;  // both driver options set
    bool revoke_bound;
    bool native_released;
    std::uint8_t owner_family;
    bool blocked;
  };
  const Case cases[] = {
      {"options, bound elapsed, not released", true, true, false, 2, true},
      {"options, bound never elapsed", true, false, false, 2, false},
      {"options, native state released", true, true, true, 2, false},
      {"no options, bound never elapsed", false, false, false, 2, true},
      {"no options, released", false, true, true, 2, true},
      {"no options, other family", false, false, false, 23, false},
  };
  for (const Case& c : cases) {
    ApplicationEnrollment enrollment;
    enrollment.retiring_owner_detail = c.options;
    enrollment.release_tolerant = c.options;
    OwnedScope owner(9, c.owner_family);
    owner.scope->stop_signal.send(1);
    owner.scope->game_file_revoke_bound.send(c.revoke_bound);
    owner.scope->native_released.send(c.native_released);
    enrollment.retiring_owners.push_back(owner.entry());

    auto reserved =
        reserve_application_start(enrollment, digest_of(9), enrollment_key(digest_of(9), 2));
    if (c.blocked) {
      ASSERT_FALSE(reserved) << c.name;
      EXPECT_NE(reserved.error().find_in_chain<PreviousOwnerRetiring>(), nullptr) << c.name;
      // Once the owner has stopped it leaves the list and no longer blocks.
      owner.stopped();
      EXPECT_TRUE(
          reserve_application_start(enrollment, digest_of(9), enrollment_key(digest_of(9), 2)))
          << c.name;
      EXPECT_TRUE(enrollment.retiring_owners.empty()) << c.name;
    } else {
      EXPECT_TRUE(reserved) << c.name;
    }
  }
}

TEST(ScopeEnrollment, SixtyFourRetiringOwnersRefuseAnyNewStart) {
  ApplicationEnrollment enrollment;
  std::vector<OwnedScope> owners;
  for (std::uint8_t n = 100; n < 164; ++n) {
    owners.emplace_back(n, 2);
    enrollment.retiring_owners.push_back(owners.back().entry());
  }
  auto refused =
      reserve_application_start(enrollment, digest_of(1), enrollment_key(digest_of(1), 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "retiring owner capacity");
  EXPECT_FALSE(enrollment.pending_starts.contains(digest_of(1)));
  owners.front().stopped();
  EXPECT_TRUE(reserve_application_start(enrollment, digest_of(1), enrollment_key(digest_of(1), 2)));
}

TEST(ScopeEnrollment, EnrollmentPrunesStoppedScopesAndRefusesAFullTableOrATakenKey) {
  ApplicationEnrollment enrollment;
  std::atomic<bool> live{true};
  std::vector<OwnedScope> owners;
  for (std::uint8_t n = 0; n < 64; ++n) {
    owners.emplace_back(n, 2);
    ASSERT_TRUE(enroll_application_scope(enrollment, live, enrollment_key(digest_of(n), 2),
                                         owners.back().entry()));
  }
  OwnedScope newcomer(200, 2);
  const auto key = enrollment_key(digest_of(200), 2);
  auto full = enroll_application_scope(enrollment, live, key, newcomer.entry());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "application already enrolled/capacity");
  EXPECT_EQ(failure_step_of(full.error()), Gen2FailureStep::start_conflict);

  owners[10].stopped();
  ASSERT_TRUE(enroll_application_scope(enrollment, live, key, newcomer.entry()));
  EXPECT_EQ(enrollment.scope_table.size(), 64u);
  EXPECT_FALSE(enrollment.scope_table.contains(enrollment_key(digest_of(10), 2)));

  owners[11].stopped();
  auto taken = enroll_application_scope(enrollment, live, key, newcomer.entry());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "application already enrolled/capacity");
}

TEST(ScopeEnrollment, ARetiredAccountOrAClosingServiceEnrollsNothing) {
  ApplicationEnrollment enrollment;
  std::atomic<bool> live{false};
  OwnedScope scope(4, 2);
  const auto key = enrollment_key(digest_of(4), 2);
  auto retired = enroll_application_scope(enrollment, live, key, scope.entry());
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().display(), "account incarnation retired");
  EXPECT_EQ(failure_step_of(retired.error()), Gen2FailureStep::account_session);

  live.store(true);
  close_application_enrollment(enrollment);
  auto closing = enroll_application_scope(enrollment, live, key, scope.entry());
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error().display(), "service manager closing");
  auto start = reserve_application_start(enrollment, digest_of(4), key);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().display(), "application start pending/capacity");
  EXPECT_TRUE(enrollment.scope_table.empty());
}

}  // namespace
}  // namespace quorvan::v1_client_service
