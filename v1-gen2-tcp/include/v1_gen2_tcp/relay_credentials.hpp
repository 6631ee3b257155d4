#pragma once

// What the service shows relays and checks permits with, built once from its protected inputs:
// a TLS client configuration that trusts only the relay certificate authority and presents the
// service's chain and key, the permit verifier, and the digest of the service's leaf that every
// permit must name.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"

namespace quorvan::v1_data_plane {
struct TransportClientContext;
}

namespace quorvan::v1_gen2_tcp {

struct RelayCredentials {
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<const PermitVerifier> verifier;
  Digest service_certificate{};
};

// `roots_der`: the relay CA certificates; `chain_der`: leaf first; `key_pem`: the leaf's key.
// Built as the running service's are, over a transport client context of these inputs. Fails
// with "service certificate" for an empty chain, "relay peer CA is empty" without roots, "service
// key" unless the key text is one PEM section, and otherwise as that context or
// `relay_credentials_from_transport` fails.
base::Result<RelayCredentials> build_relay_credentials(const std::vector<std::string>& roots_der,
                                                       const std::vector<std::string>& chain_der,
                                                       const std::string& key_pem,
                                                       const std::array<std::uint8_t, 32>& permit_key);

// The credentials of the running service, over its transport client context: the context's TLS
// configuration itself (shared, not copied), its permit key, and the digest of the leaf it
// presents. Fails with "service TLS configuration" without a configuration or a leaf, and
// "empty public key" for an all-zero permit key.
base::Result<RelayCredentials> relay_credentials_from_transport(
    const v1_data_plane::TransportClientContext& transport);

}  // namespace quorvan::v1_gen2_tcp
