#pragma once

// Checks of an issued identity against the request it was issued for and the binding it names.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_enrollment/enrollment/credential_records.hpp"

namespace quorvan::quorvan_enrollment {

// The domain text under which binding digests are taken (followed by one zero byte).
inline constexpr std::string_view kEnrollmentDomain = "quorvan-gen2-enrollment/1";

// "urn:quorvan:gen2:identity:1:" and the lowercase hexadecimal SHA-256 of the domain text, a zero
// byte and the binding's compact JSON. Fails with "enrollment binding" for an invalid binding.
base::Result<std::string> binding_identity_urn(const Binding& binding);

// The wall clock in whole seconds since 1970; fails before 1970.
base::Result<std::uint64_t> unix_now_seconds();

// The issued record belongs to the staged request and binding, is inside its window at `now`,
// names this authority bundle, and its leaf chains to it for `key_pem`, carries the binding's
// identity name and exactly the recorded lifetime.
base::Status verify_issued_identity(const Issued& issued, const Begin& begin,
                                    const Binding& binding, std::string_view ca_pem,
                                    std::string_view key_pem, std::uint64_t now);

}  // namespace quorvan::quorvan_enrollment
