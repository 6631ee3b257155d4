#pragma once

// The backend's relay permit for one relayed TCP endpoint: 640 bytes embedding the driver's
// 448-byte endpoint record, the service's and the exit relay's certificate digests, the exit's
// incarnation, a validity window of at most 10 s, a sequence, the relay ingress and an Ed25519
// signature. Here: its shape, its signature and window, the open receipt the exit relay binds to
// it, and the endpoint deadline an opening may take from it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "api_types/net_address.hpp"
#include "base/result.hpp"
#include "driver/endpoint_records.hpp"
#include "v1_data_plane/configuration/ticket_time.hpp"

namespace quorvan::v1_gen2_tcp {

inline constexpr std::size_t kRelayPermitBytes = 640;
inline constexpr std::size_t kPermitSignedBytes = 576;
inline constexpr std::size_t kReceiptBindingBytes = 144;
inline constexpr std::uint64_t kPermitLongestWindowMs = 10'000;
inline constexpr std::chrono::seconds kEndpointLongestDeadline{10};

using Digest = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;
using PermitBytes = std::array<std::uint8_t, kRelayPermitBytes>;
using ReceiptBinding = std::array<std::uint8_t, kReceiptBindingBytes>;

// The 32 bytes (31 characters and a zero byte) the signature is taken over before the permit's
// bytes 0..575; the backend signs with the same.
std::span<const std::uint8_t, 32> permit_context();

struct RelayPermit {
  PermitBytes bytes{};  // as received; the fields below are read from them
  driver::Epb1 endpoint;
  Digest service_certificate{};
  Digest exit_certificate{};
  Id16 exit_incarnation{};
  std::uint64_t issued_unix_ms = 0;
  std::uint64_t expires_unix_ms = 0;
  std::uint64_t sequence = 0;
  api_types::SocketAddress ingress;

  std::span<const std::uint8_t> endpoint_record() const {
    return std::span<const std::uint8_t>(bytes).first(driver::kEpb1Bytes);
  }
};

// The signer's key and a stopped mark, shared by every endpoint of the service.
class PermitVerifier {
 public:
  explicit PermitVerifier(std::array<std::uint8_t, 32> key) : key_(key) {}
  const std::array<std::uint8_t, 32>& key() const { return key_; }
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }

 private:
  std::array<std::uint8_t, 32> key_;
  std::atomic<bool> stopped_{false};
};

base::Result<RelayPermit> check_relay_permit_shape(std::span<const std::uint8_t> bytes);

base::Status verify_permit_signature(const PermitVerifier& verifier,
                                     std::span<const std::uint8_t> context,
                                     std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t> signature);

// Signature, validity window against the estimate, then both certificate digests.
base::Status check_relay_permit(const RelayPermit& permit, const PermitVerifier& verifier,
                                const Digest& expected_service_certificate,
                                const Digest& expected_exit_certificate,
                                const v1_data_plane::TicketClockEstimate& estimate);

// The tolerance a window is judged with: 2 s on control-plane time, none on this PC's clock.
std::uint64_t permit_tolerance_ms(const v1_data_plane::TicketClockEstimate& estimate);

base::Result<std::chrono::milliseconds> permit_remaining(
    const RelayPermit& permit, const v1_data_plane::TicketClockEstimate& estimate);

base::Status check_receipt_binding(std::span<const std::uint8_t> receipt,
                                   const RelayPermit& permit);

// The pin the exit relay's certificate must hash to.
inline const Digest& endpoint_binding_digest(const RelayPermit& permit) {
  return permit.exit_certificate;
}
inline const api_types::SocketAddress& endpoint_socket_address(const RelayPermit& permit) {
  return permit.ingress;
}
// The embedded endpoint record, validated again: one that passed once and fails now is a
// programming fault and ends the process.
driver::Epb1 expect_validated_epb(const RelayPermit& permit);

Digest sha256_bytes(std::span<const std::uint8_t> bytes);

// The endpoint deadline an opening takes: the earlier of now + the permit's remaining validity
// and the native lease's deadline; it must lie after now and at most 10 s ahead.
base::Result<std::chrono::steady_clock::time_point> endpoint_deadline(
    std::chrono::steady_clock::time_point now, std::chrono::milliseconds permit_remaining,
    std::chrono::steady_clock::time_point native_deadline);

// The open message a relay connection starts with once the exit's pin matched.
inline constexpr std::array<std::uint8_t, 8> kEndpointOpenMessage = {'Q', 'V', '2', 'B',
                                                                     1,   1,   0,   0};

}  // namespace quorvan::v1_gen2_tcp
