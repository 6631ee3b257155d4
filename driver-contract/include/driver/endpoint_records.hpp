#pragma once

// The endpoint binding records of one relayed TCP connection: the candidate "EPC1" the driver
// attaches as the redirect context, the binding "EPB1" it issues when it accepts a redemption,
// the policy window "EPW1" derived from the two, and the service's check of an "ERA1" answer.
// One layout serves the driver (which writes them) and the service (which checks them).

#include <chrono>
#include <optional>
#include <span>

#include "api_types/net_address.hpp"
#include "base/result.hpp"
#include "driver/native_records.hpp"

namespace quorvan::driver {

// EPB1, 448 bytes.
struct Epb1 {
  std::uint8_t authority = 2;
  std::uint8_t family = 0;
  Id16 driver{};
  Id16 service{};
  Bytes32 app{};
  Bytes32 descriptor{};
  Id16 account{};
  Id16 account_session{};
  std::uint64_t scope = 0;
  std::uint64_t policy = 0;
  std::uint64_t policy_value_2 = 0;
  std::uint64_t listener = 0;
  std::uint64_t policy_value_4 = 0;
  std::uint64_t policy_value_5 = 0;
  std::uint64_t flow = 0;
  std::uint64_t receipt = 0;
  std::array<std::uint8_t, 8> unused{};  // not checked, but part of the digest
  Address source_address{};
  Address destination_address{};
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t compartment = 0;
  Id16 redemption_value_a{};
  Id16 redemption_value_b{};
  Id16 redemption_value_c{};
  Bytes32 candidate_digest{};
  Id16 target_key{};
  Address target_address{};
  std::uint64_t lease_until = 0;
  Id16 candidate_nonce{};
  Bytes32 target_binding{};
  std::uint64_t session_value = 0;
};
inline constexpr std::size_t kEpb1Bytes = 448;
Bytes encode(const Epb1& record);
// validate_epb: the record when every rule holds.
base::Result<Epb1> validate_epb(ByteView bytes);
Bytes32 epb_record_digest(const Epb1& record);

// EPC1, 256 bytes.
struct Epc1 {
  std::uint8_t family = 0;
  Id16 driver{};
  Id16 service{};
  Bytes32 policy_window_digest{};
  std::uint64_t scope = 0;
  std::uint64_t policy = 0;
  std::uint64_t listener = 0;
  std::uint64_t flow = 0;
  std::uint64_t receipt = 0;
  std::uint64_t listener_endpoint = 0;
  Id16 nonce{};
  Address destination_address{};
  std::uint16_t destination_port = 0;
  std::uint16_t listener_port = 0;
  std::uint32_t compartment = 0;
  std::uint64_t expiry = 0;
  Address listener_address{};
  Address local_address{};
  std::uint16_t local_port = 0;
};
inline constexpr std::size_t kEpc1Bytes = 256;
Bytes encode(const Epc1& record);
// validate_candidate: the record when every rule holds.
base::Result<Epc1> validate_candidate(ByteView bytes);
Bytes32 candidate_digest(const Epc1& record);

// The source address rule of EPB1's source and target addresses.
bool is_source_address(std::uint32_t family, const Address& address);

// derive_policy_window: the EPW1 the binding and candidate imply for an ingress address. The
// records carry a family, a 16-byte address and a port, with no IPv6 scope: an address with a
// zone is refused.
base::Result<Epw1> derive_policy_window(const Epb1& binding, const Epc1& candidate,
                                        const api_types::SocketAddress& ingress);
Bytes32 policy_window_digest(const Epw1& window);

// What the service recorded when it sent a redemption, query or renewal.
struct RedemptionExpectations {
  std::uint64_t request_id = 0;
  std::uint64_t renewal = 0;
  std::uint64_t proxy_endpoint = 0;
  std::uint64_t peer_endpoint = 0;
  Id16 redemption_value_a{};
  Id16 redemption_value_b{};
  Id16 redemption_value_c{};
  api_types::SocketAddress ingress;
  api_types::SocketAddress listener;
  api_types::SocketAddress source;
};

struct AcceptedRedemption {
  Epb1 binding;
  std::uint64_t renewal = 0;
  std::chrono::nanoseconds lease{};
};

// accept_redemption: the ERA1 answer checked against the candidate, the expectations and the
// scope's policy window when the service holds it, with the scope's extra targets (EPT1) that a
// binding may name instead of the policy's default target.
base::Result<AcceptedRedemption> accept_redemption(ByteView reply, const Epc1& candidate,
                                                   const RedemptionExpectations& expected,
                                                   const std::optional<Epw1>& policy,
                                                   std::span<const NativeTarget> targets = {});

// lease_remaining: time left of an accepted lease after `elapsed`, or none.
std::optional<std::chrono::nanoseconds> lease_remaining(std::chrono::nanoseconds lease,
                                                        std::chrono::nanoseconds elapsed);

}  // namespace quorvan::driver
