#include "v1_data_plane/routing/netif.hpp"

#include <algorithm>
#include <cstdio>

namespace quorvan::v1_data_plane {

namespace {

using api_types::IpAddress;

std::optional<InterfaceKind> kind_of(std::uint32_t if_type) {
  switch (if_type) {
    case platform::kIfTypeEthernet: return InterfaceKind::Ethernet;
    case platform::kIfTypeWifi: return InterfaceKind::WiFi;
    case platform::kIfTypeMobileGsm:
    case platform::kIfTypeMobileCdma: return InterfaceKind::Cellular;
    case platform::kIfTypePpp: return InterfaceKind::Other;
    default: return std::nullopt;
  }
}

bool usable_unicast(const IpAddress& ip) {
  const auto& o = ip.octets;
  if (!ip.v6) return o[0] != 127 && !(o[0] == 169 && o[1] == 254);
  const bool zero_prefix = std::all_of(o.begin(), o.begin() + 15, [](auto b) { return b == 0; });
  if (zero_prefix && (o[15] == 0 || o[15] == 1)) return false;  // :: and ::1
  if ((o[0] & 0xFE) == 0xFC) return false;                     // fc00::/7
  if (o[0] == 0xFE && (o[1] & 0xC0) == 0x80) return false;     // fe80::/10
  return true;
}

IpAddress to_ip(const platform::AdapterIp& a) {
  IpAddress ip;
  ip.v6 = a.v6;
  ip.octets = a.octets;
  if (!ip.v6) std::fill(ip.octets.begin() + 4, ip.octets.end(), 0);
  return ip;
}

// Numeric order within a family (big-endian bytes compare as the number); IPv4 first.
bool ip_less(const IpAddress& a, const IpAddress& b) {
  if (a.v6 != b.v6) return !a.v6;
  return a.octets < b.octets;
}

std::string hex_id(std::uint64_t luid) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(luid));
  return out;
}

}  // namespace

base::Result<std::vector<NetworkInterface>> query_network_adapters(const AdapterSource& source) {
  auto adapters = source();
  if (!adapters) {
    const auto& error = adapters.error();
    return base::fail("GetAdaptersAddresses failed: " +
                      (error.windows_error ? std::to_string(*error.windows_error) : error.text));
  }
  std::vector<NetworkInterface> out;
  for (const auto& adapter : *adapters) {
    const auto kind = kind_of(adapter.if_type);
    if (!kind || !adapter.operational_up || adapter.gateways.empty()) continue;
    NetworkInterface nic;
    for (const auto& a : adapter.unicast) {
      const IpAddress ip = to_ip(a);
      if (!usable_unicast(ip)) continue;
      (ip.v6 ? nic.ipv6_addresses : nic.ipv4_addresses).push_back(ip);
    }
    if (nic.ipv4_addresses.empty() && nic.ipv6_addresses.empty()) continue;
    for (const auto& g : adapter.gateways) nic.gateways.push_back(to_ip(g));
    std::sort(nic.ipv4_addresses.begin(), nic.ipv4_addresses.end(), ip_less);
    std::sort(nic.ipv6_addresses.begin(), nic.ipv6_addresses.end(), ip_less);
    std::sort(nic.gateways.begin(), nic.gateways.end(), ip_less);
    nic.id = hex_id(adapter.luid);
    nic.name = adapter.friendly_name;
    nic.ipv4_index = adapter.ipv4_index;
    nic.ipv6_index = adapter.ipv6_index;
    nic.ipv4_metric = adapter.ipv4_metric;
    nic.kind = *kind;
    out.push_back(std::move(nic));
  }
  return out;
}

base::Result<std::vector<NetworkInterface>> enumerate_network_interfaces(
    const AdapterSource& source) {
  auto list = query_network_adapters(source);
  if (!list) return list;
  std::stable_sort(list->begin(), list->end(),
                   [](const NetworkInterface& a, const NetworkInterface& b) { return a.id < b.id; });
  return list;
}

base::Result<std::optional<IpAddress>> source_address_for(const InterfaceChoice& choice,
                                                          const IpAddress& target) {
  if (std::holds_alternative<SystemRouting>(choice)) return std::optional<IpAddress>{};
  if (const auto* fixed = std::get_if<FixedSourceAddress>(&choice)) {
    return std::optional<IpAddress>(fixed->address);
  }
  const auto& nic = std::get<NetworkInterface>(choice);
  const auto& family = target.v6 ? nic.ipv6_addresses : nic.ipv4_addresses;
  if (family.empty()) {
    return base::fail(nic.name + " has no address for " + api_types::to_string(target));
  }
  return std::optional<IpAddress>(family.front());
}

}  // namespace quorvan::v1_data_plane
