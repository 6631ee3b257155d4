#pragma once

// TLS client configurations for relay connections, one per set of relay root certificates, kept
// in a small process-wide cache so that many connections with the same roots share one.

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

struct ssl_ctx_st;

namespace quorvan::v1_data_plane {

// An immutable client configuration: TLS 1.3 and 1.2 with the relay cipher suites, groups and
// signature schemes, the server's chain verified against exactly the given roots, no client
// certificate, no application protocols, a client session cache of 256. The connection code names the expected server per
// connection.
class RelayTlsConfig {
 public:
  explicit RelayTlsConfig(ssl_ctx_st* context) : context_(context) {}
  ~RelayTlsConfig();
  RelayTlsConfig(const RelayTlsConfig&) = delete;
  RelayTlsConfig& operator=(const RelayTlsConfig&) = delete;

  // Borrowed; a holder that outlives this object takes its own reference first.
  ssl_ctx_st* native_handle() const { return context_; }

 private:
  ssl_ctx_st* context_;
};

// The configuration for these DER roots, built on a miss (the oldest of 4 entries then goes).
base::Result<std::shared_ptr<const RelayTlsConfig>> cached_relay_tls_config(
    const std::vector<std::string>& roots_der);

}  // namespace quorvan::v1_data_plane
