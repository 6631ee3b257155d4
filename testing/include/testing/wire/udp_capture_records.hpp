#pragma once

// A captured datagram record as the driver's read answers it, well formed for the scope whose
// policy window is given, for tests of the service's checks and of what it sends back.

#include <cstdint>

#include "driver/native_records.hpp"

namespace quorvan::testing {

// The policy window of the scope the UDP tests capture for: driver 01..10, service 28..37, the
// application digest all 0x61, scope 11, policy 21, listener 23, session value 26, the other
// policy values 22, 24 and 25, compartment 1, listening on `family` (4 or 6).
driver::Epw1 udp_scope_policy(std::uint8_t family = 4);

// Digit '1' (IPv4), '2' (IPv6) or '3' (IPv4 of a dual-stack socket); `payload` bytes 0, 1, 2...
// after the header; remaining time 8000 ms; flow values 100..105 with the one at 152 equal to the
// one at 136; addresses 192.168.1.9 → 93.184.216.34 (fe80::9 → 2606::1 for IPv6).
driver::Bytes udp_capture_record(const driver::Epw1& policy, char digit, std::uint64_t request_id,
                                 const driver::Id16& tag, std::uint32_t state, std::uint32_t index,
                                 std::size_t payload = 5);

}  // namespace quorvan::testing
