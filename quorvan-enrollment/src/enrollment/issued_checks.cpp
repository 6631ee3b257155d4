/*
 * Checks that an issued identity is the one that was asked for and is usable at a given time.
 * verify_issued_identity compares the reply with the request, binding, CA and time first, then
 * loads the certificate with its key, and last checks the leaf against the URN that
 * binding_identity_urn derives from the binding. The time is a parameter, so one reading serves
 * the whole check.
 */
#include "quorvan_enrollment/enrollment/issued_checks.hpp"

#include <chrono>
#include <limits>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/security/enrollment_certificates.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_enrollment/enrollment/binding.hpp"

namespace quorvan::quorvan_enrollment {

using base::fail;

base::Result<std::string> binding_identity_urn(const Binding& binding) {
  if (auto valid = validate_enrollment_binding(binding); !valid) return fail(valid.error());
  // The digest covers the binding's JSON under the enrollment domain, so a change in any written
  // field gives another URN.
  auto digest = platform::sha256_with_domain(kEnrollmentDomain, base::json::write_json(binding));
  return "urn:quorvan:gen2:identity:1:" + base::hex_encode(digest);
}

base::Result<std::uint64_t> unix_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count would wrap to a huge unsigned time in the cast below.
  if (seconds < 0) return fail("wall clock before 1970");
  return static_cast<std::uint64_t>(seconds);
}

base::Status verify_issued_identity(const Issued& issued, const Begin& begin,
                                    const Binding& binding, std::string_view ca_pem,
                                    std::string_view key_pem, std::uint64_t now) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // With now at 1000, a not_before of 1300 passes and 1301 fails, while expires_at must be at
  // least 1001. Near the top of the range the sum is capped instead of wrapping.
  std::uint64_t horizon = now > kMax - 300 ? kMax : now + 300;
  auto ca_digest = platform::sha256(ca_pem);
  if (issued.schema != 1 || !same_binding(issued.binding, binding) ||
      issued.request != begin.request || issued.not_before > horizon ||
      issued.not_before >= issued.expires_at || issued.expires_at <= now ||
      !std::equal(ca_digest.begin(), ca_digest.end(), issued.ca_sha256.begin())) {
    return fail("issued identity binding/time/CA");
  }
  auto leaf = platform::load_relay_client_identity_at(ca_pem, issued.certificate_pem, key_pem, now);
  if (!leaf) return fail(leaf.error());
  if (!std::equal(leaf->begin(), leaf->end(), issued.leaf_sha256.begin())) {
    return fail("issued leaf mismatch");
  }
  auto urn = binding_identity_urn(binding);
  if (!urn) return fail(urn.error());
  return platform::check_enrollment_leaf_binding(issued.certificate_pem, *urn, issued.not_before,
                                                 issued.expires_at);
}

}  // namespace quorvan::quorvan_enrollment
