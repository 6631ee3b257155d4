#pragma once

// What an endpoint holds, for diagnostics: the current permit and the open receipt retained from
// the endpoint's opening, as plain values (digests and identities, never the signature).

#include <array>
#include <cstdint>

#include "api_types/net_address.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"

namespace quorvan::v1_gen2_tcp {

struct EndpointPermitDiagnostics {
  Digest ticket_digest{};  // SHA-256 of the endpoint record
  Id16 driver_epoch{};
  Id16 service_epoch{};
  Digest account_digest{};
  Digest session_digest{};
  std::uint64_t endpoint_sequence = 0;  // the record's policy value
  Id16 physical_exit{};                 // the record's target key
  Digest source_binding{};              // the record's target binding
  Id16 source_address{};                // the record's target address
  std::uint8_t family = 0;
  api_types::SocketAddress destination;
  Digest service_certificate{};
  Digest exit_certificate{};
  Id16 exit_incarnation{};
  std::uint64_t issued_unix_ms = 0;
  std::uint64_t expires_unix_ms = 0;
  std::uint64_t sequence = 0;
  api_types::SocketAddress ingress;
};

struct EndpointReceiptDiagnostics {
  Digest ticket_digest{};
  Id16 physical_exit{};
  Id16 claimed_source_address{};
  Id16 observed_exit_address{};
  Id16 exit_incarnation{};
  Id16 destination_socket_nonce{};
  Digest service_certificate{};
};

EndpointPermitDiagnostics summarize_endpoint_permit(const RelayPermit& permit);
EndpointReceiptDiagnostics summarize_endpoint_receipt(const ReceiptBinding& receipt);

}  // namespace quorvan::v1_gen2_tcp
