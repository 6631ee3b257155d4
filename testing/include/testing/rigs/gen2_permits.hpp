#pragma once

// What the backend signs for a relayed TCP endpoint, made at test time: a valid endpoint record
// "EPB1" and relay permits over it, signed with a fresh Ed25519 key under the permit context
// the service checks.

#include <array>
#include <cstdint>
#include <vector>

#include "api_types/net_address.hpp"
#include "driver/endpoint_records.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::testing {

// An endpoint record that passes the record rules, forwarding authority, family 4.
driver::Epb1 good_endpoint_record();

struct PermitFields {
  driver::Epb1 endpoint = good_endpoint_record();
  std::array<std::uint8_t, 32> service_certificate{};
  std::array<std::uint8_t, 32> exit_certificate{};
  std::array<std::uint8_t, 16> exit_incarnation{};
  std::uint64_t issued_unix_ms = 0;
  std::uint64_t expires_unix_ms = 0;
  std::uint64_t sequence = 1;
  api_types::SocketAddress ingress = api_types::SocketAddress::ipv4({127, 0, 0, 1}, 443);
  std::array<std::uint8_t, 5> reserved{};
};

// Fields that pass the shape check, valid from now by the wall clock for `window_ms`.
PermitFields good_permit_fields(std::uint64_t window_ms = 8000);
std::uint64_t wall_unix_ms();

class PermitSigner {
 public:
  PermitSigner();
  // The signer of a kept seed (the demo build's permit key); throws when the seed makes no key.
  explicit PermitSigner(const std::array<std::uint8_t, 32>& seed);
  const platform::Ed25519PublicKey& public_key() const { return key_.public_key(); }
  // The 640 bytes, signed; `unsigned_bytes` lets a test change bytes 0..575 first.
  std::vector<std::uint8_t> sign(const PermitFields& fields) const;
  std::vector<std::uint8_t> sign_bytes(std::vector<std::uint8_t> unsigned_bytes) const;

 private:
  platform::Ed25519KeyPair key_;
};

// The 640 bytes of `fields` with a zero signature.
std::vector<std::uint8_t> permit_bytes(const PermitFields& fields);

}  // namespace quorvan::testing
