#include "support/enrollment_fixture.hpp"

#include <chrono>

#include "platform/security/crypto.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_enrollment/enrollment/issued_checks.hpp"

namespace quorvan::quorvan_enrollment::test {

Binding good_binding() {
  Binding binding;
  binding.account = "acct_" + std::string(31, 'a') + "9";
  binding.device = std::string(63, 'f') + "0";
  binding.registered_device = "01234567-89ab-cdef-0123-456789abcdef";
  binding.installation = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  binding.generation = 3;
  return binding;
}

InstallStoreView EnrollmentFixture::store() const {
  return {[this]() -> base::Result<StoreCheckpoint, MigrationError> { return checkpoint; }};
}

EnrollmentContext EnrollmentFixture::context() const {
  return {std::chrono::steady_clock::now() + std::chrono::minutes(5), binding.installation, binding,
          std::nullopt};
}

Issued EnrollmentFixture::issue(const PendingEnrollmentRequest& pending, long long from,
                                long long to) const {
  auto now = static_cast<long long>(*unix_now_seconds());
  Issued issued;
  issued.schema = 1;
  issued.binding = pending.sealed.binding;
  issued.request = pending.sealed.request.request;
  issued.not_before = static_cast<std::uint64_t>(now + from);
  issued.expires_at = static_cast<std::uint64_t>(now + to);
  issued.certificate_pem =
      ca.issue_for_request(pending.sealed.request.csr_pem,
                           *binding_identity_urn(pending.sealed.binding), now + from, now + to);
  auto der = platform::read_pem_certificates(issued.certificate_pem);
  auto leaf = platform::sha256(der->front());
  std::copy(leaf.begin(), leaf.end(), issued.leaf_sha256.begin());
  auto ca_digest = platform::sha256(ca.certificate_pem());
  std::copy(ca_digest.begin(), ca_digest.end(), issued.ca_sha256.begin());
  return issued;
}

IssuedEnrollment EnrollmentFixture::enrollment(Issued issued) const {
  return {std::move(issued), std::chrono::steady_clock::now() + std::chrono::minutes(5)};
}

}  // namespace quorvan::quorvan_enrollment::test
