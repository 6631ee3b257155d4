#pragma once

// One captured datagram carried out through its relay exit, and one relay reply carried back to
// the game socket it belongs to: association, send, and the drop accounting of every failure.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "v1_client_service/udp_association.hpp"
#include "v1_client_service/udp_breaker.hpp"

namespace quorvan::v1_gen2_control {
class NativeUdpScope;
}

namespace quorvan::v1_client_service {

// The exit a scope's route selection chose for a flow, with its session group.
struct UdpExitBinding {
  std::uint16_t session_group = 0;
  UdpExitTag exit_tag{};
  UdpRelayExitContext exit;
};

// What an injection's acknowledgement says: the reply reached the game socket, the driver no
// longer holds the flow, or it refused the request for its in-flight limit.
inline constexpr std::uint32_t kUdpReplyInjected = 0;
inline constexpr std::uint32_t kUdpReplyFlowEnded = 1;
inline constexpr std::uint32_t kUdpReplyRefused = 2;

// Hands a reply back to the game socket of its capture: the acknowledgement index, or the failure.
class UdpInjector {
 public:
  virtual ~UdpInjector() = default;
  virtual base::Result<std::uint32_t> inject_udp_reply(const UdpCapture& capture,
                                                       std::span<const std::uint8_t> payload) = 0;
};

// Injection through the driver, under the capture's native record. Blocking: run it on the
// blocking pool. Fails with "UDP scope unavailable" without a native scope or record, "UDP
// application stopped" when the scope is not live, "UDP application stopped during injection"
// when it ended during the request, otherwise the driver's error. With `owner`, the injection
// is an exchange of the owner's UDP channel.
class DriverUdpInjector final : public UdpInjector {
 public:
  explicit DriverUdpInjector(std::shared_ptr<v1_gen2_control::NativeUdpScope> scope,
                             std::shared_ptr<Gen2Scope> owner = nullptr)
      : scope_(std::move(scope)), owner_(std::move(owner)) {}
  base::Result<std::uint32_t> inject_udp_reply(const UdpCapture& capture,
                                               std::span<const std::uint8_t> payload) override;

 private:
  base::Result<std::uint32_t> inject_exchanged(const UdpCapture& capture,
                                               std::span<const std::uint8_t> payload);
  std::shared_ptr<v1_gen2_control::NativeUdpScope> scope_;
  std::shared_ptr<Gen2Scope> owner_;
};

// The association id of the placement, or the failure; every failure is also a recorded drop.
base::Result<std::uint64_t> carry_captured_datagram(UdpAssociationManager& manager,
                                                    UdpBreaker& breaker, Gen2Scope& scope,
                                                    const UdpCapture& capture,
                                                    std::vector<std::uint8_t> payload,
                                                    const UdpExitBinding& binding, UdpInstant now);

// A datagram the relay returned on `flow_id`/`endpoint_id` from `source`: injected for its
// capture (the acknowledgement index), or a failure ("UDP reply without association" or the
// injector's).
base::Result<std::uint32_t> carry_relay_reply(const UdpAssociationManager& manager,
                                              UdpInjector& injector, std::uint64_t flow_id,
                                              std::uint64_t endpoint_id,
                                              const api_types::SocketAddress& source,
                                              std::span<const std::uint8_t> payload,
                                              const UdpExitBinding& binding,
                                              const UdpRouteIdentity& identity, UdpInstant now);

}  // namespace quorvan::v1_client_service
