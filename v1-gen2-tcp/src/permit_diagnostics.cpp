/*
 * Flattens a relay permit, or the receipt that answers one, into a plain record for diagnostics.
 * Both functions only copy, hash or cut out fields: nothing is validated here, so the input should
 * already have passed the checks in relay_permit.cpp.
 */
#include "v1_gen2_tcp/permit_diagnostics.hpp"

#include <algorithm>

namespace quorvan::v1_gen2_tcp {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> slice(std::span<const std::uint8_t> bytes, std::size_t at) {
  // There is no bounds check, so the caller must ensure that at + N stays within bytes.
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

}  // namespace

EndpointPermitDiagnostics summarize_endpoint_permit(const RelayPermit& permit) {
  const auto& e = permit.endpoint;
  EndpointPermitDiagnostics d;
  d.ticket_digest = driver::epb_record_digest(e);
  d.driver_epoch = e.driver;
  d.service_epoch = e.service;
  // Account and session go into the summary only as SHA-256 digests, so the raw values stay out of
  // it.
  d.account_digest = sha256_bytes(e.account);
  d.session_digest = sha256_bytes(e.account_session);
  d.endpoint_sequence = e.policy;
  d.physical_exit = e.target_key;
  d.source_binding = e.target_binding;
  d.source_address = e.target_address;
  d.family = e.family;
  // Family 4 uses just the first four bytes of the address field. Any other value takes the IPv6
  // branch with the whole field.
  if (e.family == 4) {
    d.destination = api_types::SocketAddress::ipv4(
        {e.destination_address[0], e.destination_address[1], e.destination_address[2],
         e.destination_address[3]},
        e.destination_port);
  } else {
    d.destination = api_types::SocketAddress::ipv6(e.destination_address, e.destination_port);
  }
  d.service_certificate = permit.service_certificate;
  d.exit_certificate = permit.exit_certificate;
  d.exit_incarnation = permit.exit_incarnation;
  d.issued_unix_ms = permit.issued_unix_ms;
  d.expires_unix_ms = permit.expires_unix_ms;
  d.sequence = permit.sequence;
  d.ingress = permit.ingress;
  return d;
}

EndpointReceiptDiagnostics summarize_endpoint_receipt(const ReceiptBinding& receipt) {
  EndpointReceiptDiagnostics d;
  d.ticket_digest = slice<32>(receipt, 0);
  d.physical_exit = slice<16>(receipt, 32);
  // In a receipt accepted by check_receipt_binding this address and the next one are equal, since
  // both are compared with the same 16 bytes of the permit's record.
  d.claimed_source_address = slice<16>(receipt, 48);
  d.observed_exit_address = slice<16>(receipt, 64);
  d.exit_incarnation = slice<16>(receipt, 80);
  d.destination_socket_nonce = slice<16>(receipt, 96);
  d.service_certificate = slice<32>(receipt, 112);
  return d;
}

}  // namespace quorvan::v1_gen2_tcp
