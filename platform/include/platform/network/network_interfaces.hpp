#pragma once

// The machine's network adapters with their addresses, as the adapter listing of the operating
// system reports them: every adapter, unfiltered, in the system's order. Which of them a relay
// path may use is decided above this layer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/io_error.hpp"

namespace quorvan::platform {

struct AdapterIp {
  bool v6 = false;
  std::array<std::uint8_t, 16> octets{};  // IPv4 in the first four

  friend bool operator==(const AdapterIp&, const AdapterIp&) = default;
};

// Interface types by their IANA numbers, as the listing reports them.
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypeWifi = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;
inline constexpr std::uint32_t kIfTypeMobileGsm = 243;
inline constexpr std::uint32_t kIfTypeMobileCdma = 244;

struct NetworkAdapter {
  std::uint64_t luid = 0;  // locally unique identifier
  std::string friendly_name;
  std::uint32_t if_type = 0;
  bool operational_up = false;
  std::vector<AdapterIp> unicast;
  std::vector<AdapterIp> gateways;
  std::uint32_t ipv4_index = 0;
  std::uint32_t ipv6_index = 0;
  std::uint32_t ipv4_metric = 0;
};

// Links, addresses and gateway routes read from the kernel's routing socket.
base::Result<std::vector<NetworkAdapter>, IoError> list_network_adapters();

// The source address the system's routing gives a datagram to `remote` (family 4, IPv4 in the
// first four bytes, or 6): the address a socket bound to the wildcard sends from. None when no
// route reaches `remote`.
std::optional<std::array<std::uint8_t, 16>> route_source_address(
    std::uint32_t family, const std::array<std::uint8_t, 16>& remote);

}  // namespace quorvan::platform
