#pragma once

// The machine's usable network interfaces (up, with a gateway and a usable unicast address, of a
// listed kind) and the choice of a relay socket's source address.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_types/net_address.hpp"
#include "base/result.hpp"
#include "platform/network/network_interfaces.hpp"

namespace quorvan::v1_data_plane {

enum class InterfaceKind { Ethernet, WiFi, Cellular, Other };

struct NetworkInterface {
  std::string id;  // the 64-bit identifier as 16 lowercase hex digits
  std::string name;
  std::vector<api_types::IpAddress> ipv4_addresses;  // ascending
  std::vector<api_types::IpAddress> ipv6_addresses;  // ascending
  std::vector<api_types::IpAddress> gateways;        // ascending, IPv4 first
  std::uint32_t ipv4_index = 0;
  std::uint32_t ipv6_index = 0;
  std::uint32_t ipv4_metric = 0;
  InterfaceKind kind = InterfaceKind::Other;

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

// How a relay socket is tied to the local network.
struct SystemRouting {};
struct FixedSourceAddress {
  api_types::IpAddress address;
};
using InterfaceChoice = std::variant<SystemRouting, FixedSourceAddress, NetworkInterface>;

// Where the adapter listing comes from; tests give their own.
using AdapterSource =
    std::function<base::Result<std::vector<platform::NetworkAdapter>, platform::IoError>()>;

// The usable interfaces in the listing's order.
base::Result<std::vector<NetworkInterface>> query_network_adapters(
    const AdapterSource& source = platform::list_network_adapters);
// The same, sorted by id.
base::Result<std::vector<NetworkInterface>> enumerate_network_interfaces(
    const AdapterSource& source = platform::list_network_adapters);

// None for system routing; the fixed address as it is; for an interface its first address of
// the target's family, or "<name> has no address for <target>".
base::Result<std::optional<api_types::IpAddress>> source_address_for(
    const InterfaceChoice& choice, const api_types::IpAddress& target);

}  // namespace quorvan::v1_data_plane
