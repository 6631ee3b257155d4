#pragma once

// Certificates and keys in PEM form: counting and reading certificates, and checking an issued
// service identity (certificate chain and private key) against a private certificate authority.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::platform {

struct PemSection {
  std::string label;  // the text after "BEGIN ", e.g. "CERTIFICATE" or "PRIVATE KEY"
  std::string der;
};

// Every section of a PEM text, in order; a malformed section is an error.
base::Result<std::vector<PemSection>> read_pem_sections(std::string_view pem);

// The DER bytes of every certificate section of a PEM text, in order.
base::Result<std::vector<std::string>> read_pem_certificates(std::string_view pem);

// The DER bytes of the certificates of a PEM text of 1 to `most` objects, every one of them a
// certificate: "issued certificate count", "certificate input contains another PEM object".
// Sections of no certificate or key kind are skipped.
base::Result<std::vector<std::string>> parse_certificate_pem(std::string_view pem,
                                                             std::size_t most);

// An issued identity checked before anything relies on it, first failure returned: the inputs'
// bounds ("issued identity input bounds": CA and chain 1 to 262,144 bytes, key 1 to 65,536), up
// to 16 CA and 8 chain certificates (leaf first), each whole and valid at the check time
// ("issued identity certificate DER", "issued identity CA/chain time"), exactly one private key
// ("exactly one private key required", "private key PEM required") that is the leaf's ("issued
// identity key mismatch"), and the leaf verified as a TLS client certificate under the CA at the
// check time ("issued identity chain"). The SHA-256 of the leaf's DER bytes.
base::Result<Sha256Digest> load_relay_client_identity(std::string_view ca_pem,
                                                      std::string_view chain_pem,
                                                      std::string_view key_pem);
// The same at `unix_time`; "issued identity check time" for a time no certificate can express.
base::Result<Sha256Digest> load_relay_client_identity_at(std::string_view ca_pem,
                                                         std::string_view chain_pem,
                                                         std::string_view key_pem,
                                                         std::uint64_t unix_time);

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
