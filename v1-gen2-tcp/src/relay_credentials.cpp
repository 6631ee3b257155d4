/*
 * Turns certificates, a service key and a permit key into what opening a relayed endpoint needs: a
 * digest of the service's own certificate, a permit verifier and a TLS context.
 * build_relay_credentials first makes a transport context from the raw material, then hands it to
 * relay_credentials_from_transport, which also serves callers that already hold such a context.
 */
#include "v1_gen2_tcp/relay_credentials.hpp"

#include <algorithm>

#include "platform/security/crypto.hpp"
#include "platform/security/tls_identity.hpp"
#include "v1_data_plane/relays/transport_client_context.hpp"

namespace quorvan::v1_gen2_tcp {

namespace asio = boost::asio;

base::Result<RelayCredentials> build_relay_credentials(
    const std::vector<std::string>& roots_der, const std::vector<std::string>& chain_der,
    const std::string& key_pem, const std::array<std::uint8_t, 32>& permit_key) {
  if (chain_der.empty()) return base::fail("service certificate");
  if (roots_der.empty()) return base::fail("relay peer CA is empty");
  auto key = platform::read_pem_sections(key_pem);
  // The PEM text must hold exactly one section. A file that bundles the key with a certificate has
  // two and is refused.
  if (!key || key->size() != 1) return base::fail("service key");
  const v1_data_plane::ServiceTlsIdentity identity{.certificate_chain_der = chain_der,
                                                    .private_key_der = std::move(key->front().der)};
  auto roots =
      std::make_shared<const platform::RelayPeerRoots>(platform::RelayPeerRoots{roots_der});
  // The key travels as raw bytes with an explicit length, so a zero byte inside it does not cut it
  // short.
  auto context = v1_data_plane::build_transport_client_context(
      std::move(roots), identity,
      std::string_view(reinterpret_cast<const char*>(permit_key.data()), permit_key.size()));
  if (!context) return base::fail(std::move(context).error());
  return relay_credentials_from_transport(**context);
}

base::Result<RelayCredentials> relay_credentials_from_transport(
    const v1_data_plane::TransportClientContext& transport) {
  // The leaf must be present because its digest below becomes the identity that permits are
  // matched against.
  if (!transport.tls || transport.tls->presented_leaf_der().empty()) {
    return base::fail("service TLS configuration");
  }
  const auto& key = transport.permit_key;
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; })) {
    return base::fail("empty public key");
  }
  RelayCredentials credentials;
  // The hash covers the DER bytes of the leaf alone, not the chain. check_relay_permit compares it
  // with bytes 448 to 479 of the permit.
  credentials.service_certificate = platform::sha256(transport.tls->presented_leaf_der());
  credentials.verifier = std::make_shared<PermitVerifier>(key);
  // The Asio context frees what it holds, so it adopts a reference of its own.
  credentials.tls = std::make_shared<asio::ssl::context>(transport.tls->new_reference());
  return credentials;
}

}  // namespace quorvan::v1_gen2_tcp
