#pragma once

// Certificates of the device identity: the TLS key and certificate signing request made for an
// enrollment, and the checks an issued leaf passes before it is installed or used.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::platform {

struct TlsKeyRequest {
  std::string csr_pem;
  std::string private_key_pem;  // PKCS#8; the holder wipes it
  TlsKeyRequest() = default;
  TlsKeyRequest(TlsKeyRequest&&) noexcept = default;
  TlsKeyRequest& operator=(TlsKeyRequest&&) noexcept = default;
  ~TlsKeyRequest();
};

// The common name of every enrollment request's subject.
inline constexpr std::string_view kEnrollmentRequestSubject = "quorvan-enrollment-request";

// A fresh P-256 key and a signed request for it under the fixed subject, with an empty attribute
// set; both as PEM with 64-column lines ending in CR LF ("CERTIFICATE REQUEST", and "PRIVATE KEY"
// for the PKCS#8 key). Fails with "TLS key generation" or "certificate request".
base::Result<TlsKeyRequest> generate_tls_key_request();

// The leaf's only subject alternative name is the URI `uri` and its validity runs exactly from
// `not_before` to `not_after`, as the first certificate of a text of at most 8 (read as
// `parse_certificate_pem` reads it). Failures: "enrollment leaf DER", "enrollment SAN",
// "enrollment SAN binding", "enrollment lifetime binding".
base::Status check_enrollment_leaf_binding(std::string_view certificate_pem, std::string_view uri,
                                           std::uint64_t not_before, std::uint64_t not_after);

}  // namespace quorvan::platform
