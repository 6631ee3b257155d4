#include "v1_data_plane/relays/transport_client_context.hpp"

#include <algorithm>

namespace quorvan::v1_data_plane {

using base::fail;

base::Result<std::shared_ptr<const TransportClientContext>> build_transport_client_context(
    std::shared_ptr<const platform::RelayPeerRoots> roots, const ServiceTlsIdentity& identity,
    std::string_view permit_key) {
  if (identity.certificate_chain_der.empty()) return fail("service certificate");
  if (permit_key.size() != 32) return fail("permit key size");
  if (std::all_of(permit_key.begin(), permit_key.end(), [](char c) { return c == 0; })) {
    return fail("empty public key");
  }
  if (!roots || roots->certificates_der.empty()) return fail("service TLS configuration");
  auto tls = build_relay_tls_config(
      {.roots_der = roots->certificates_der, .relay_suites = false, .identity = &identity});
  if (!tls) return fail(std::move(tls).error());

  auto out = std::make_shared<TransportClientContext>();
  out->roots = std::move(roots);
  out->tls = std::move(tls).value();
  for (std::size_t i = 0; i < out->permit_key.size(); ++i) {
    out->permit_key[i] = static_cast<std::uint8_t>(permit_key[i]);
  }
  return std::shared_ptr<const TransportClientContext>(std::move(out));
}

}  // namespace quorvan::v1_data_plane
