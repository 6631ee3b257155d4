#pragma once

// The route service's TLS client identity as the relay connections present it: the issued
// certificate chain and private key, read from their PEM texts into DER.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::v1_data_plane {

enum class PrivateKeyKind : std::uint8_t { Pkcs1, Sec1, Pkcs8 };

struct ServiceTlsIdentity {
  std::vector<std::string> certificate_chain_der;
  std::string private_key_der;
  PrivateKeyKind kind = PrivateKeyKind::Pkcs8;
};

base::Result<ServiceTlsIdentity> parse_service_tls_identity(std::string_view chain_pem,
                                                            std::string_view key_pem);

}  // namespace quorvan::v1_data_plane
