#include "v1_client_service/udp_carry.hpp"

#include <chrono>

#include "v1_client_service/udp_flow_events.hpp"
#include "v1_gen2_control/native_udp_service.hpp"

namespace quorvan::v1_client_service {

base::Result<std::uint32_t> DriverUdpInjector::inject_udp_reply(
    const UdpCapture& capture, std::span<const std::uint8_t> payload) {
  if (!scope_ || !capture.native_record) return base::fail("UDP scope unavailable");
  if (!scope_->live(std::chrono::steady_clock::now())) return base::fail("UDP application stopped");
  // The injection is an exchange of the owning scope's channel, alone there for its device call.
  if (owner_) {
    return owner_->udp_channel.exchange(
        [&](ScopeUdpChannel::Native&) { return inject_exchanged(capture, payload); });
  }
  return inject_exchanged(capture, payload);
}

base::Result<std::uint32_t> DriverUdpInjector::inject_exchanged(
    const UdpCapture& capture, std::span<const std::uint8_t> payload) {
  namespace control = v1_gen2_control;
  // A stop that came while the injection waited for the channel ends it here, before the device.
  if (!scope_->live(std::chrono::steady_clock::now())) {
    return base::fail("UDP application stopped while awaiting injection owner");
  }
  // A capture of another opening goes out without an epoch, which the re-check refuses.
  const bool same_opening = capture.native_owner.get() == scope_->epoch().get();
  const control::CapturedUdpRecord record{
      *capture.native_record, same_opening ? scope_->epoch() : nullptr, capture.validity_deadline};
  auto injected = control::inject_datagram(*scope_, record, payload);
  if (!injected) {
    if (!scope_->live(std::chrono::steady_clock::now())) {
      return base::fail("UDP application stopped during injection");
    }
    return base::fail(injected.error().io.text);
  }
  std::uint32_t outcome = kUdpReplyRefused;
  switch (*injected) {
    case control::UdpInjectOutcome::status_0:
      outcome = kUdpReplyInjected;
      break;
    case control::UdpInjectOutcome::status_4097:
      outcome = kUdpReplyFlowEnded;
      break;
    case control::UdpInjectOutcome::refused:
      break;
  }
  // The driver's answer is the scope's event, with its code (0, 4097 or 4098).
  if (owner_) {
    const std::uint64_t code = outcome == kUdpReplyInjected    ? 0
                               : outcome == kUdpReplyFlowEnded ? 4097
                                                               : 4098;
    post_scope_flow_event(*owner_, "native_udp_injection_ack", code != 0, &capture, code, 0);
  }
  if (!scope_->live(std::chrono::steady_clock::now())) {
    return base::fail("UDP application stopped during injection");
  }
  return outcome;
}

base::Result<std::uint64_t> carry_captured_datagram(UdpAssociationManager& manager,
                                                    UdpBreaker& breaker, Gen2Scope& scope,
                                                    const UdpCapture& capture,
                                                    std::vector<std::uint8_t> payload,
                                                    const UdpExitBinding& binding,
                                                    UdpInstant now) {
  const UdpCapture* counted = capture.native_record ? &capture : nullptr;
  auto placed = manager.associate_udp_capture(capture, binding.session_group, binding.exit_tag,
                                              binding.exit, scope, now);
  if (!placed) {
    // The manager has posted the refusal; a refused association is the route's state, not a
    // failing exit, so it does not feed the breaker.
    record_udp_drop(scope, breaker, counted, "route_udp_unavailable_drop", true, now);
    return base::fail(placed.error());
  }
  const auto id = placed->flow_id;
  const auto& sender = binding.exit.sender;
  if (!sender || !sender->check_relay_session_open()) {
    record_udp_drop(scope, breaker, counted, "relay_connect_failed_drop", false, now);
    return base::fail("relay session not open");
  }
  if (!sender->send_relay_datagram(id, id, placed->remote, std::move(payload))) {
    record_udp_drop(scope, breaker, counted, "exit_capacity_drop", false, now);
    return base::fail("UDP send queue full");
  }
  return id;
}

base::Result<std::uint32_t> carry_relay_reply(const UdpAssociationManager& manager,
                                              UdpInjector& injector, std::uint64_t flow_id,
                                              std::uint64_t endpoint_id,
                                              const api_types::SocketAddress& source,
                                              std::span<const std::uint8_t> payload,
                                              const UdpExitBinding& binding,
                                              const UdpRouteIdentity& identity, UdpInstant now) {
  const auto capture = manager.find_reply_association({flow_id, endpoint_id, source},
                                                      binding.session_group, binding.exit_tag,
                                                      identity, now);
  if (!capture) return base::fail("UDP reply without association");
  return injector.inject_udp_reply(*capture, payload);
}

}  // namespace quorvan::v1_client_service
