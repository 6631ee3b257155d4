#pragma once

// Certificates and keys in PEM form: counting and reading certificates, and checking an issued
// service identity (certificate chain and private key) against a private certificate authority.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/crypto.hpp"

namespace quorvan::platform {

struct PemSection {
  std::string label;  // the text after "BEGIN ", e.g. "CERTIFICATE" or "PRIVATE KEY"
  std::string der;
};

// Every section of a PEM text, in order; a malformed section is an error.
base::Result<std::vector<PemSection>> read_pem_sections(std::string_view pem);

// The DER bytes of every certificate section of a PEM text, in order.
base::Result<std::vector<std::string>> read_pem_certificates(std::string_view pem);

// Verifies the chain (leaf first) against the certificates of `ca_pem` at the current time and
// that the one private key of `key_pem` belongs to the leaf. Returns the SHA-256 of the leaf's
// DER bytes.
base::Result<Sha256Digest> load_relay_client_identity(std::string_view ca_pem,
                                                      std::string_view chain_pem,
                                                      std::string_view key_pem);

// The roots relay peers are verified against: the product's private CA certificates, in order.
struct RelayPeerRoots {
  std::vector<std::string> certificates_der;
};

// The public web PKI roots that relay peer roots must never contain.
inline constexpr std::string_view kPublicRootBundle = "/etc/ssl/certs/ca-certificates.crt";

// Refuses an empty or unparsable list, and any certificate whose public key is that of a public
// web PKI root of `public_roots_pem`.
base::Result<std::shared_ptr<const RelayPeerRoots>> build_relay_peer_roots(
    const std::vector<std::string>& certificates_der, std::string_view public_roots_pem);

}  // namespace quorvan::platform
