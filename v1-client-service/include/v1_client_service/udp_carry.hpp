#pragma once

// One captured datagram carried out through its relay exit, and one relay reply carried back to
// the game socket it belongs to: association, send, and the drop accounting of every failure.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "v1_client_service/udp_association.hpp"
#include "v1_client_service/udp_breaker.hpp"

namespace quorvan::v1_client_service {

// The exit a scope's route selection chose for a flow, with its session group.
struct UdpExitBinding {
  std::uint16_t session_group = 0;
  UdpExitTag exit_tag{};
  UdpRelayExitContext exit;
};

// Hands a reply back to the game socket of its capture.
class UdpInjector {
 public:
  virtual ~UdpInjector() = default;
  virtual base::Status inject_udp_reply(const UdpCapture& capture,
                                        std::span<const std::uint8_t> payload) = 0;
};

// Injection through the driver; the driver's UDP injection is not part of the control channel
// yet, so every reply fails with "native UDP injection unavailable".
class DriverUdpInjector final : public UdpInjector {
 public:
  base::Status inject_udp_reply(const UdpCapture& capture,
                                std::span<const std::uint8_t> payload) override;
};

// The association id of the placement, or the failure; every failure is also a recorded drop.
base::Result<std::uint64_t> carry_captured_datagram(UdpAssociationManager& manager,
                                                    UdpBreaker& breaker, Gen2Scope& scope,
                                                    const UdpCapture& capture,
                                                    std::vector<std::uint8_t> payload,
                                                    const UdpExitBinding& binding, UdpInstant now);

// A datagram the relay returned on `flow_id`/`endpoint_id` from `source`: injected for its
// capture, or a failure ("UDP reply without association" or the injector's).
base::Status carry_relay_reply(const UdpAssociationManager& manager, UdpInjector& injector,
                               std::uint64_t flow_id, std::uint64_t endpoint_id,
                               const api_types::SocketAddress& source,
                               std::span<const std::uint8_t> payload,
                               const UdpExitBinding& binding, const UdpRouteIdentity& identity,
                               UdpInstant now);

}  // namespace quorvan::v1_client_service
