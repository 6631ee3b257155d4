#pragma once

// Captures for the UDP worker's tests: one good IPv4 capture that every rule accepts, and the
// native record it carries, so a test changes one field and sees one refusal.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "v1_client_service/udp_capture.hpp"

namespace quorvan::v1_client_service::test_support {

inline std::vector<std::uint8_t> native_udp_record(std::uint32_t disposition = 0,
                                                   std::uint8_t exit_byte = 0x5A) {
  std::vector<std::uint8_t> record(kLeastNativeUdpRecord, 0);
  std::fill_n(record.begin() + kCaptureExitTagOffset, 16, exit_byte);
  for (int i = 0; i < 4; ++i) {
    record[kCaptureDispositionOffset + i] = static_cast<std::uint8_t>(disposition >> (8 * i));
  }
  return record;
}

inline UdpExitTag exit_tag_of(std::uint8_t exit_byte = 0x5A) {
  UdpExitTag tag;
  tag.fill(exit_byte);
  return tag;
}

inline UdpRouteIdentity route_identity_of(std::uint8_t seed) {
  UdpRouteIdentity identity{};
  identity[0] = seed;
  identity[183] = 0x77;
  return identity;
}

// A game socket 10.0.0.2:50000 sending to the public 93.184.216.34:27015.
inline UdpCapture good_capture(UdpInstant now) {
  UdpCapture capture;
  capture.native_record = native_udp_record();
  capture.capture_bound = now + std::chrono::seconds(120);
  capture.validity_deadline = capture.capture_bound;
  capture.route_identity = route_identity_of(1);
  capture.scope = {11, 12, 3};
  capture.flow = {21, 22, 3, 0, 0};
  capture.local_address = {10, 0, 0, 2};
  capture.remote_address = {93, 184, 216, 34};
  capture.local_port = 50000;
  capture.remote_port = 27015;
  capture.family = 4;
  capture.exit_tag = exit_tag_of();
  return capture;
}

}  // namespace quorvan::v1_client_service::test_support
