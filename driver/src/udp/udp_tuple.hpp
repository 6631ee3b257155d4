#pragma once

#include <cstdint>

#include "driver/native_records.hpp"

namespace quorvan::driver {

// GU_TUPLE: a datagram's or a UDP connect's tuple, compared as a whole.
struct UdpTuple {
  Address local{};
  Address remote{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t compartment = 0;
  std::uint32_t interface_index = 0;
  std::uint32_t subinterface_index = 0;
  std::uint32_t direction = 0;  // 0 outbound, 1 inbound
  std::uint32_t family = 0;
  std::uint32_t socket_family = 0;
  Address socket_local{};
  Address socket_remote{};
  bool operator==(const UdpTuple&) const = default;
};

}  // namespace quorvan::driver
