#pragma once

// A machine root with an install store checkpoint, a test certificate authority that issues for
// staged requests, and a valid binding.

#include <optional>
#include <string>

#include "quorvan_enrollment/enrollment/installed_identity.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/fixtures/test_ca.hpp"

namespace quorvan::quorvan_enrollment::test {

Binding good_binding();

struct EnrollmentFixture {
  quorvan::test::TemporaryMachine root;
  testing::TestCertificateAuthority ca;
  Binding binding = good_binding();
  StoreCheckpoint checkpoint{binding.installation, 4, false, false};

  InstallStoreView store() const;
  EnrollmentContext context() const;
  // The identity the backend issues for the staged request, valid over [now + from, now + to].
  Issued issue(const PendingEnrollmentRequest& pending, long long from = -60,
               long long to = 3'600) const;
  IssuedEnrollment enrollment(Issued issued) const;
};

}  // namespace quorvan::quorvan_enrollment::test
