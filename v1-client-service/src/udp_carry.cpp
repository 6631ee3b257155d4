/*
 * Carries captured datagrams out to a relay session and relay replies back to the captured flow.
 * The association manager links the two directions: the outbound path obtains a flow id from it,
 * and the reply path looks up the capture with the ids, the source and the route. An outbound
 * failure is recorded as a drop with its own label before the error is returned.
 */
#include "v1_client_service/udp_carry.hpp"

namespace quorvan::v1_client_service {

base::Status DriverUdpInjector::inject_udp_reply(const UdpCapture&, std::span<const std::uint8_t>) {
  return base::fail("native UDP injection unavailable");
}

base::Result<std::uint64_t> carry_captured_datagram(UdpAssociationManager& manager,
                                                    UdpBreaker& breaker, Gen2Scope& scope,
                                                    const UdpCapture& capture,
                                                    std::vector<std::uint8_t> payload,
                                                    const UdpExitBinding& binding,
                                                    UdpInstant now) {
  // Drops are tied to a capture only if it has a native record; otherwise the recorder gets null.
  const UdpCapture* counted = capture.native_record ? &capture : nullptr;
  auto placed = manager.associate_udp_capture(capture, binding.session_group, binding.exit_tag,
                                              binding.exit, scope, now);
  // The association comes first because the flow id and the remote address used for sending are
  // its results.
  if (!placed) {
    // The manager has posted the refusal; a refused association is the route's state, not a
    // failing exit, so it does not feed the breaker.
    record_udp_drop(scope, breaker, counted, "route_udp_unavailable_drop", true, now);
    return base::fail(placed.error());
  }
  const auto id = placed->flow_id;
  const auto& sender = binding.exit.sender;
  // A missing sender and a closed session are treated alike. The association made above is not
  // undone here, in this case or when the queue is full.
  if (!sender || !sender->check_relay_session_open()) {
    record_udp_drop(scope, breaker, counted, "relay_connect_failed_drop", false, now);
    return base::fail("relay session not open");
  }
  // The flow id is passed in both id positions. The payload is moved into the call, so it must not
  // be used after a failed send.
  if (!sender->send_relay_datagram(id, id, placed->remote, std::move(payload))) {
    record_udp_drop(scope, breaker, counted, "exit_capacity_drop", false, now);
    return base::fail("UDP send queue full");
  }
  return id;
}

base::Status carry_relay_reply(const UdpAssociationManager& manager, UdpInjector& injector,
                               std::uint64_t flow_id, std::uint64_t endpoint_id,
                               const api_types::SocketAddress& source,
                               std::span<const std::uint8_t> payload,
                               const UdpExitBinding& binding, const UdpRouteIdentity& identity,
                               UdpInstant now) {
  // All parts of the key, together with the group, exit tag and route identity, go into the
  // lookup, so a reply that matches no association is rejected before the injector is called.
  const auto capture = manager.find_reply_association({flow_id, endpoint_id, source},
                                                      binding.session_group, binding.exit_tag,
                                                      identity, now);
  if (!capture) return base::fail("UDP reply without association");
  return injector.inject_udp_reply(*capture, payload);
}

}  // namespace quorvan::v1_client_service
