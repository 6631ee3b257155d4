#include "v1_client_service/udp_capture.hpp"

#include <algorithm>

#include "base/little_endian.hpp"
#include "base/try.hpp"
#include "v1_data_plane/destination_policy.hpp"

namespace quorvan::v1_client_service {

namespace {

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool local_ipv6_usable(const std::array<std::uint8_t, 16>& a) {
  if (all_zero(a)) return false;
  if (all_zero(std::span(a).first(15)) && a[15] == 1) return false;  // ::1
  if (a[0] == 0xFF) return false;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;
  const bool mapped = all_zero(std::span(a).first(10)) && a[10] == 0xFF && a[11] == 0xFF;
  return !mapped;
}

}  // namespace

std::optional<api_types::SocketAddress> capture_remote_socket(const UdpCaptureBinding& binding) {
  if (binding.remote_port == 0) return std::nullopt;
  api_types::SocketAddress socket;
  if (binding.family == 4) {
    socket = api_types::SocketAddress::ipv4(
        {binding.remote_address[0], binding.remote_address[1], binding.remote_address[2],
         binding.remote_address[3]},
        binding.remote_port);
  } else if (binding.family == 6) {
    socket = api_types::SocketAddress::ipv6(binding.remote_address, binding.remote_port);
  } else {
    return std::nullopt;
  }
  return v1_data_plane::unmap_ipv4_socket(socket);
}

bool udp_capture_usable(const UdpCapture& capture, UdpInstant now) {
  if (!(capture.validity_deadline > now)) return false;
  if (capture.scope.key_a == 0 || capture.scope.key_b == 0) return false;
  if (capture.flow.key_a == 0 || capture.flow.key_b == 0) return false;
  if (capture.local_port == 0) return false;
  if (capture.family == 4) {
    if (!all_zero(std::span(capture.local_address).subspan(4)) ||
        !all_zero(std::span(capture.remote_address).subspan(4))) {
      return false;
    }
    if (capture.local_address[0] < 1 || capture.local_address[0] > 223) return false;
  } else if (capture.family == 6) {
    if (!local_ipv6_usable(capture.local_address)) return false;
  } else {
    return false;
  }
  const auto remote = capture_remote_socket(capture.binding());
  if (!remote || !v1_data_plane::check_routable_destination(*remote)) return false;
  if (all_zero(capture.exit_tag)) return false;
  return capture.scope.generation == capture.flow.generation;
}

bool capture_relayable(const UdpCapture& capture) {
  if (!capture.native_record || capture.native_record->size() < kCaptureDispositionOffset + 4) {
    return false;
  }
  const auto disposition =
      base::load_le<std::uint32_t>(capture.native_record->data() + kCaptureDispositionOffset);
  return disposition == 0 || disposition == 3;
}

bool same_capture_binding(const UdpCapture& a, const UdpCapture& b) {
  return a.binding() == b.binding();
}

bool same_route_identity(const UdpRouteIdentity& a, const UdpRouteIdentity& b) { return a == b; }

base::Result<std::optional<UdpCapture>> accept_native_udp_capture(UdpCaptureScope& scope,
                                                                  CapturedDatagram datagram,
                                                                  UdpInstant now) {
  if (auto verified = scope.verify_native_udp_capture(datagram.native_record); !verified) {
    return base::fail(verified.error());
  }
  auto lease = scope.live_native_lease_deadline();
  QUORVAN_TRY(lease);
  // Verification refuses records shorter than the least read record, so the exit tag is there.
  if (datagram.native_record.size() < kLeastNativeUdpRecord) {
    return base::fail("native UDP capture record too short");
  }
  UdpCapture capture;
  std::copy_n(datagram.native_record.begin() + kCaptureExitTagOffset, capture.exit_tag.size(),
              capture.exit_tag.begin());
  capture.native_record = std::move(datagram.native_record);
  capture.native_owner = scope.native_owner();
  capture.capture_bound = datagram.capture_bound;
  capture.validity_deadline = std::min(datagram.capture_bound, *lease);
  capture.route_identity = scope.route_identity();
  capture.scope = scope.scope_binding();
  capture.flow = datagram.flow;
  capture.local_address = datagram.local_address;
  capture.remote_address = datagram.remote_address;
  capture.local_port = datagram.local_port;
  capture.remote_port = datagram.remote_port;
  capture.family = datagram.family;
  if (!udp_capture_usable(capture, now)) return std::optional<UdpCapture>();
  return std::optional<UdpCapture>(std::move(capture));
}

}  // namespace quorvan::v1_client_service
