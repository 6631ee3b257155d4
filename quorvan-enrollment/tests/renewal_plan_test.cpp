#include "quorvan_enrollment/enrollment/renewal_plan.hpp"

#include <gtest/gtest.h>

#include "support/enrollment_fixture.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Variant = MigrationError::Variant;

Issued window(std::uint64_t not_before, std::uint64_t expires_at) {
  Issued issued;
  issued.schema = 1;
  issued.binding = test::good_binding();
  issued.leaf_sha256[0] = 1;
  issued.not_before = not_before;
  issued.expires_at = expires_at;
  return issued;
}

const MonotonicInstant m = MonotonicInstant() + seconds(1'000'000);

TEST(RenewalPlan, TwoThirdsThroughTheLifetime) {
  auto plan = plan_identity_renewal_at(window(1'000, 87'700), 1'000, 0, m);
  ASSERT_TRUE(plan) << plan.error().debug();
  EXPECT_EQ(plan->renewal_point, 58'800u);
  EXPECT_EQ(plan->renew_at, m + seconds(57'800));
  EXPECT_EQ(plan->expires, m + seconds(86'700));
  EXPECT_EQ(plan->planned, m);
  EXPECT_EQ(plan->leaf_sha256[0], 1);

  auto short_lived = plan_identity_renewal_at(window(10, 13), 10, 0, m);
  ASSERT_TRUE(short_lived);
  EXPECT_EQ(short_lived->renewal_point, 12u);
  auto one_second = plan_identity_renewal_at(window(10, 11), 10, 0, m);
  ASSERT_TRUE(one_second);
  EXPECT_EQ(one_second->renewal_point, 10u);
  EXPECT_EQ(one_second->renew_at, m);
}

TEST(RenewalPlan, WaitsAreExactToTheNanosecond) {
  auto last = plan_identity_renewal_at(window(1'000, 2'000), 1'999, 999'999'999, m);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->expires, m + nanoseconds(1));
  EXPECT_EQ(last->renew_at, m);  // past the renewal point: due at once
  auto mid = plan_identity_renewal_at(window(1'000, 1'900), 1'000, 250'000'000, m);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->renew_at, m + seconds(599) + nanoseconds(750'000'000));
}

TEST(RenewalPlan, Refusals) {
  struct Case {
    const char* what;
    Issued issued;
    std::uint64_t now;
    std::uint32_t nanos;
    Variant expected;
  };
  Issued zero_leaf = window(1'000, 2'000);
  zero_leaf.leaf_sha256 = {};
  Issued bad_schema = window(1'000, 2'000);
  bad_schema.schema = 2;
  Issued bad_binding = window(1'000, 2'000);
  bad_binding.binding.generation = 0;
  const std::vector<Case> cases = {
      {"lifetime 86,701", window(1'000, 87'701), 1'000, 0, Variant::Evidence},
      {"zero lifetime", window(1'000, 1'000), 999, 0, Variant::Evidence},
      {"reversed window", window(2'000, 1'000), 1'000, 0, Variant::Evidence},
      {"now at expiry", window(1'000, 2'000), 2'000, 0, Variant::Evidence},
      {"too early", window(1'000, 2'000), 699, 0, Variant::Evidence},
      {"zero leaf", zero_leaf, 1'000, 0, Variant::Evidence},
      {"schema", bad_schema, 1'000, 0, Variant::Evidence},
      {"binding", bad_binding, 1'000, 0, Variant::Binding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = plan_identity_renewal_at(c.issued, c.now, c.nanos, m);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().variant(), c.expected);
  }
  EXPECT_TRUE(plan_identity_renewal_at(window(1'000, 2'000), 700, 0, m));
}

TEST(RenewalPlan, UnrepresentableInstantIsOverflow) {
  auto plan = plan_identity_renewal_at(window(1'000, 2'000), 1'000, 0,
                                       MonotonicInstant::max() - seconds(10));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().variant(), Variant::Overflow);
}

TEST(RenewalPlan, PlansTheLoadedIdentity) {
  test::EnrollmentFixture f;
  auto pending = stage_enrollment_request(f.store(), f.context());
  ASSERT_TRUE(pending);
  ASSERT_TRUE(install_issued_identity(
      f.store(), *pending, f.enrollment(f.issue(*pending, -60, 3'000)), f.ca.certificate_pem()));
  auto identity = load_verified_identity_credential(f.binding.installation, f.ca.certificate_pem());
  ASSERT_TRUE(identity);
  auto before = std::chrono::steady_clock::now();
  auto plan = plan_identity_renewal(*identity);
  ASSERT_TRUE(plan) << plan.error().debug();
  EXPECT_EQ(plan->renewal_point, identity->issued.not_before + 2'040);
  EXPECT_GE(plan->planned, before);
  EXPECT_LE(plan->renew_at, plan->planned + seconds(1'980));
  EXPECT_GT(plan->renew_at, plan->planned + seconds(1'970));
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
