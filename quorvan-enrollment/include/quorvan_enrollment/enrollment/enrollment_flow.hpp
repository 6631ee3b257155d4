#pragma once

// The checks the identity enrollment flow makes of what it is given and what the backend
// returns, before and after its exchanges: the installation key's identifier, the form of a
// registered device identifier, the binding the backend must echo, and whether an issued
// identity may still be committed.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_enrollment/enrollment/credential_records.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

// The versioned domain of the installation key identifier's digest.
inline constexpr std::string_view kInstallationKeyDomain = "Quorvan-installation-key/1";

// The 64 lower-case hexadecimal digits of SHA-256 over the domain, a zero byte and the public
// key text; Binding unless the text is the canonical padded base64 of 32 bytes, not all zero.
base::Result<std::string, MigrationError> installation_key_id(std::string_view public_key_text);

// A lower-case canonical UUID other than the nil one.
bool is_canonical_device_uuid(std::string_view text);

// A copy of the context's binding: what the backend must echo.
Binding clone_enrollment_binding(const EnrollmentContext& context);

// True while the flow's deadline has not been reached and the wall clock (whole seconds since
// 1970) is before the identity's `expires_at`.
bool issued_enrollment_is_fresh(const IssuedEnrollment& enrollment);

}  // namespace quorvan::quorvan_enrollment
