#pragma once

// TLS client configurations for relay connections: the one builder of them, and the route sets'
// configurations, one per set of relay root certificates, kept in a small process-wide cache so
// that many connections with the same roots share one.

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "v1_data_plane/relays/service_tls_identity.hpp"

struct ssl_ctx_st;

namespace quorvan::v1_data_plane {

// An immutable client configuration: TLS 1.3 and 1.2, the server's chain verified against exactly
// the given roots, no application protocols, as `RelayTlsSettings` asks. The connection code names
// the expected server per connection.
class RelayTlsConfig {
 public:
  RelayTlsConfig(ssl_ctx_st* context, std::string presented_leaf_der)
      : context_(context), presented_leaf_der_(std::move(presented_leaf_der)) {}
  ~RelayTlsConfig();
  RelayTlsConfig(const RelayTlsConfig&) = delete;
  RelayTlsConfig& operator=(const RelayTlsConfig&) = delete;

  // Borrowed; a holder that outlives this object takes its own reference first.
  ssl_ctx_st* native_handle() const { return context_; }
  // The handle with a reference of its own, for a holder that frees what it holds (an Asio
  // context adopting it).
  ssl_ctx_st* new_reference() const;
  // The DER of the client certificate it presents; empty when it presents none.
  const std::string& presented_leaf_der() const { return presented_leaf_der_; }

 private:
  ssl_ctx_st* context_;
  std::string presented_leaf_der_;
};

struct RelayTlsSettings {
  // DER certificates, the only trust anchors (no system roots, no revocation lists).
  std::span<const std::string> roots_der;
  // The relay cipher suites, key-exchange groups and signature schemes in the relays' order and a
  // client session cache of 256; without them the TLS library's defaults and no session cache.
  bool relay_suites = true;
  // The client certificate chain and its key, presented when set; no client certificate else.
  const ServiceTlsIdentity* identity = nullptr;
};

// Fails with "invalid relay root certificate" for a root that is no usable trust anchor, "service
// TLS configuration" for a chain or key the TLS library refuses (a key that does not belong to
// the leaf among them) and "relay TLS configuration" otherwise, each with the TLS library's
// reason when it gives one.
base::Result<std::shared_ptr<const RelayTlsConfig>> build_relay_tls_config(
    const RelayTlsSettings& settings);

// The route sets' configuration for these DER roots (the relay suites, no client certificate),
// built on a miss (the oldest of 4 entries then goes).
base::Result<std::shared_ptr<const RelayTlsConfig>> cached_relay_tls_config(
    const std::vector<std::string>& roots_der);

}  // namespace quorvan::v1_data_plane
