#include "v1_data_plane/relays/service_tls_identity.hpp"

#include "platform/security/tls_identity.hpp"

namespace quorvan::v1_data_plane {

namespace {

using base::fail;

constexpr std::size_t kServiceChainLimit = 8;

}  // namespace

base::Result<ServiceTlsIdentity> parse_service_tls_identity(std::string_view chain_pem,
                                                            std::string_view key_pem) {
  auto chain = platform::read_pem_certificates(chain_pem);
  if (!chain) return fail(chain.error());
  if (chain->empty() || chain->size() > kServiceChainLimit) {
    return fail("service certificate count");
  }
  auto sections = platform::read_pem_sections(key_pem);
  if (!sections) return fail(sections.error());
  if (sections->size() != 1) return fail("one service TLS private key required");
  ServiceTlsIdentity out;
  const auto& label = sections->front().label;
  if (label == "RSA PRIVATE KEY") {
    out.kind = PrivateKeyKind::Pkcs1;
  } else if (label == "EC PRIVATE KEY") {
    out.kind = PrivateKeyKind::Sec1;
  } else if (label == "PRIVATE KEY") {
    out.kind = PrivateKeyKind::Pkcs8;
  } else {
    return fail("service TLS private key required");
  }
  out.certificate_chain_der = std::move(*chain);
  out.private_key_der = std::move(sections->front().der);
  return out;
}

}  // namespace quorvan::v1_data_plane
