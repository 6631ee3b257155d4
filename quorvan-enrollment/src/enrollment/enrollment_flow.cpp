#include "quorvan_enrollment/enrollment/enrollment_flow.hpp"

#include <algorithm>
#include <chrono>

#include "api_types/identifier_forms.hpp"
#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_enrollment/enrollment/issued_checks.hpp"

namespace quorvan::quorvan_enrollment {

base::Result<std::string, MigrationError> installation_key_id(std::string_view public_key_text) {
  auto key = base::base64_decode(public_key_text);
  if (!key.ok() || key->size() != 32 ||
      std::all_of(key->begin(), key->end(), [](std::uint8_t b) { return b == 0; }) ||
      base::base64_encode(*key) != public_key_text) {
    return base::fail(MigrationError::Binding);
  }
  return base::hex_encode(platform::sha256_with_domain(kInstallationKeyDomain, public_key_text));
}

bool is_canonical_device_uuid(std::string_view text) {
  return api_types::is_canonical_nonnil_uuid(text);
}

Binding clone_enrollment_binding(const EnrollmentContext& context) {
  return context.binding;
}

bool issued_enrollment_is_fresh(const IssuedEnrollment& enrollment) {
  if (!(std::chrono::steady_clock::now() < enrollment.deadline)) return false;
  auto now = unix_now_seconds();
  return now.ok() && *now < enrollment.issued.expires_at;
}

}  // namespace quorvan::quorvan_enrollment
