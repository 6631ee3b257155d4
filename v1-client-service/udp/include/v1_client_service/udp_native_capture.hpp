#pragma once

// The driver's side of a scope's UDP capture as the capture worker uses it: each captured record
// read from the scope's native UDP channel (checked there) becomes a captured datagram, a chosen
// exit is bound to the flow as the driver's relay target, and the admission checks of a capture
// are answered from the live native scope. Include only in the scope code's sources and tests.

#include <memory>

#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/udp_capture.hpp"
#include "v1_client_service/udp_capture_worker.hpp"

namespace quorvan::v1_gen2_control {
class NativeUdpScope;
}

namespace quorvan::v1_client_service {

// The scope's identity words as the worker's captures carry them: the native scope and policy
// with the listener generation, which each of the scope's flows carries too.
UdpScopeBinding native_udp_scope_binding(const v1_gen2_control::NativeUdpScope& native);

// Reads and selections through the driver. A read fails while the scope may not route; a record
// the driver marked stale or without a return slot posts "stale_capture_drop" (4097) or
// "no_return_slot_drop" (4098) and reads as nothing; a captured datagram posts "native_udp_read".
// A selection posts "native_udp_selection_ack" with the driver's code (0 when it accepted). The
// source makes `native` the scope's UDP channel and does each exchange on the channel's lane.
class DriverUdpCaptureSource final : public UdpCaptureSource {
 public:
  DriverUdpCaptureSource(std::shared_ptr<Gen2Scope> scope,
                         std::shared_ptr<v1_gen2_control::NativeUdpScope> native);
  base::Result<std::optional<UdpCaptureRead>, ServiceError> read_capture() override;
  base::Result<std::optional<UdpCapture>, ServiceError> select_capture_exit(
      const UdpCapture& capture, const UdpExitTag& exit) override;

 private:
  // The read and the selection as exchanges of the scope's channel.
  base::Result<std::optional<UdpCaptureRead>, ServiceError> read_exchanged(
      const ScopeUdpChannel::Native& channel);
  base::Result<std::optional<UdpCapture>, ServiceError> select_exchanged(
      const UdpCapture& capture, const UdpExitTag& exit, const ScopeUdpChannel::Native& channel);
  std::shared_ptr<Gen2Scope> scope_;
};

// A capture's admission against the live native scope: its record checked again, the scope's
// deadline while it is live, its opening as the captures' owner.
class NativeUdpCaptureScope final : public UdpCaptureScope {
 public:
  NativeUdpCaptureScope(std::shared_ptr<v1_gen2_control::NativeUdpScope> native,
                        const UdpRouteIdentity& identity)
      : native_(std::move(native)), identity_(identity) {}
  base::Status verify_native_udp_capture(std::span<const std::uint8_t> record) override;
  base::Result<UdpInstant> live_native_lease_deadline() override;
  std::shared_ptr<const void> native_owner() const override;
  const UdpRouteIdentity& route_identity() const override { return identity_; }
  UdpScopeBinding scope_binding() const override;

 private:
  std::shared_ptr<v1_gen2_control::NativeUdpScope> native_;
  UdpRouteIdentity identity_;
};

}  // namespace quorvan::v1_client_service
