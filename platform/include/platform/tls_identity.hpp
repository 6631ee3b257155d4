#pragma once

// Certificates and keys in PEM form: counting and reading certificates, and checking an issued
// service identity (certificate chain and private key) against a private certificate authority.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/crypto.hpp"

namespace quorvan::platform {

// The DER bytes of every certificate section of a PEM text, in order.
base::Result<std::vector<std::string>> read_pem_certificates(std::string_view pem);

// Verifies the chain (leaf first) against the certificates of `ca_pem` at the current time and
// that the one private key of `key_pem` belongs to the leaf. Returns the SHA-256 of the leaf's
// DER bytes.
base::Result<Sha256Digest> load_relay_client_identity(std::string_view ca_pem,
                                                      std::string_view chain_pem,
                                                      std::string_view key_pem);

}  // namespace quorvan::platform
