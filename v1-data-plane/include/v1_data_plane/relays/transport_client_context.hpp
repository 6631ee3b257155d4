#pragma once

// What the Gen2 TCP transport connects to relays with: a TLS client configuration that trusts
// only the relay peer roots and presents the installation's issued identity, and the key that
// verifies relay permits. Built once from the protected inputs and shared by every connection.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "platform/security/tls_identity.hpp"
#include "v1_data_plane/relays/service_tls_identity.hpp"
#include "v1_data_plane/route_sets/route_set_relay_tls.hpp"

namespace quorvan::v1_data_plane {

struct TransportClientContext {
  std::shared_ptr<const platform::RelayPeerRoots> roots;
  // TLS 1.3 and 1.2, the relay's chain verified against exactly `roots`, the issued
  // certificate chain and its key presented to the relay.
  std::shared_ptr<const RelayTlsConfig> tls;
  std::array<std::uint8_t, 32> permit_key{};
};

// Fails with "service certificate" for an empty chain, "empty public key" for an all-zero
// permit key, "permit key size" for one that is not 32 bytes, "service TLS configuration" without
// roots, and otherwise as `build_relay_tls_config` fails (the TLS library's defaults, the chain
// and key presented).
base::Result<std::shared_ptr<const TransportClientContext>> build_transport_client_context(
    std::shared_ptr<const platform::RelayPeerRoots> roots, const ServiceTlsIdentity& identity,
    std::string_view permit_key);

}  // namespace quorvan::v1_data_plane
