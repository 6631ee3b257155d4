#pragma once

// One captured game datagram as the scope's UDP worker sees it: the driver's read record with
// the scope's identity, the flow's bindings, both endpoints and a validity deadline; how it is
// admitted, and the usability test every later step repeats before relying on it.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "api_types/net_address.hpp"
#include "base/result.hpp"

namespace quorvan::v1_client_service {

using UdpInstant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kUdpRouteIdentityBytes = 184;
// 128 bytes of route and selection data followed by seven 64-bit scope words.
using UdpRouteIdentity = std::array<std::uint8_t, kUdpRouteIdentityBytes>;
using UdpExitTag = std::array<std::uint8_t, 16>;

struct UdpScopeBinding {
  std::uint64_t key_a = 0;
  std::uint64_t key_b = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const UdpScopeBinding&, const UdpScopeBinding&) = default;
};

struct UdpFlowBinding {
  std::uint64_t key_a = 0;
  std::uint64_t key_b = 0;
  std::uint32_t generation = 0;
  std::uint32_t word_a = 0;
  std::uint32_t word_b = 0;
  friend bool operator==(const UdpFlowBinding&, const UdpFlowBinding&) = default;
};

// The datagram's binding: what the flow table keeps beside each peer to match replies.
struct UdpCaptureBinding {
  std::array<std::uint8_t, 16> local_address{};
  std::array<std::uint8_t, 16> remote_address{};
  UdpFlowBinding flow;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint8_t family = 0;
  friend bool operator==(const UdpCaptureBinding&, const UdpCaptureBinding&) = default;
};

struct UdpCapture {
  std::optional<std::vector<std::uint8_t>> native_record;
  std::shared_ptr<const void> native_owner;  // compared by identity
  UdpInstant capture_bound{};
  UdpInstant validity_deadline{};
  UdpRouteIdentity route_identity{};
  UdpScopeBinding scope;
  UdpFlowBinding flow;
  std::array<std::uint8_t, 16> local_address{};
  std::array<std::uint8_t, 16> remote_address{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint8_t family = 0;
  UdpExitTag exit_tag{};

  UdpCaptureBinding binding() const {
    return {local_address, remote_address, flow, local_port, remote_port, family};
  }
};

// Where the exit tag and the disposition sit in the driver's UDP read record.
inline constexpr std::size_t kCaptureExitTagOffset = 200;
inline constexpr std::size_t kCaptureDispositionOffset = 216;
inline constexpr std::size_t kLeastNativeUdpRecord = 256;

// What the scope supplies to admission: the native side's verification and lease, and the
// scope's identity words.
class UdpCaptureScope {
 public:
  virtual ~UdpCaptureScope() = default;
  virtual base::Status verify_native_udp_capture(std::span<const std::uint8_t> record) = 0;
  // The live native lease's deadline, or the native refusal when the lease is not live.
  virtual base::Result<UdpInstant> live_native_lease_deadline() = 0;
  virtual std::shared_ptr<const void> native_owner() const = 0;
  virtual const UdpRouteIdentity& route_identity() const = 0;
  virtual UdpScopeBinding scope_binding() const = 0;
};

// The datagram as the driver's read delivered it.
struct CapturedDatagram {
  std::vector<std::uint8_t> native_record;
  UdpInstant capture_bound{};
  UdpFlowBinding flow;
  std::array<std::uint8_t, 16> local_address{};
  std::array<std::uint8_t, 16> remote_address{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint8_t family = 0;
};

// The accepted capture, or nothing when it was built but is not usable ("capture_unusable_drop").
base::Result<std::optional<UdpCapture>> accept_native_udp_capture(UdpCaptureScope& scope,
                                                                  CapturedDatagram datagram,
                                                                  UdpInstant now);
bool udp_capture_usable(const UdpCapture& capture, UdpInstant now);
bool capture_relayable(const UdpCapture& capture);
bool same_capture_binding(const UdpCapture& a, const UdpCapture& b);
bool same_route_identity(const UdpRouteIdentity& a, const UdpRouteIdentity& b);

// The capture's remote socket (IPv4-mapped addresses unmapped), or nothing when its family or
// remote port cannot make one.
std::optional<api_types::SocketAddress> capture_remote_socket(const UdpCaptureBinding& binding);

}  // namespace quorvan::v1_client_service
