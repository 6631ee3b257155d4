#pragma once

// Certificates of the device identity: the TLS key and certificate signing request made for an
// enrollment, and the checks an issued leaf passes before it is installed or used.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/crypto.hpp"

namespace quorvan::platform {

struct TlsKeyRequest {
  std::string csr_pem;
  std::string private_key_pem;  // PKCS#8; the holder wipes it
  TlsKeyRequest() = default;
  TlsKeyRequest(TlsKeyRequest&&) noexcept = default;
  TlsKeyRequest& operator=(TlsKeyRequest&&) noexcept = default;
  ~TlsKeyRequest();
};

// A fresh P-256 key and a signed request for it naming the installation. Fails with the key
// generator's error text.
base::Result<TlsKeyRequest> generate_tls_key_request(
    const std::array<std::uint8_t, 16>& installation);

// Verifies `certificate_pem` (leaf first, then intermediates) to the authorities in `ca_pem` for
// client authentication at `unix_time`, and `key_pem` as the leaf's key. Returns the SHA-256 of
// the leaf's DER. Failures: "issued identity input bounds", "private key PEM required",
// "exactly one private key required", "issued identity CA/chain time", "issued identity chain".
base::Result<Sha256Digest> verify_issued_chain_at(std::string_view ca_pem,
                                                  std::string_view certificate_pem,
                                                  std::string_view key_pem,
                                                  std::uint64_t unix_time);

// The leaf's only subject alternative name is the URI `uri` and its validity runs exactly from
// `not_before` to `not_after`. Failures: "enrollment leaf DER", "enrollment SAN",
// "enrollment SAN binding", "enrollment lifetime binding".
base::Status check_enrollment_leaf_binding(std::string_view certificate_pem, std::string_view uri,
                                           std::uint64_t not_before, std::uint64_t not_after);

}  // namespace quorvan::platform
