/*
 * Feeds made-up adapter lists through an injected source and checks which adapters survive, how
 * their addresses are ordered and which source address is chosen for a destination. A complete
 * adapter is the starting point, and tests spoil one property of it to show that this alone
 * excludes it. The same listing function is then run on the real machine's adapters, where only
 * general rules can be checked. A failing source must produce an error, not a shorter list.
 */
#include "v1_data_plane/routing/netif.hpp"

#include <gtest/gtest.h>

namespace quorvan::v1_data_plane {
namespace {

// Fills the first four octets and leaves the `v6` flag at its default.
platform::AdapterIp v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  platform::AdapterIp ip;
  ip.octets[0] = a;
  ip.octets[1] = b;
  ip.octets[2] = c;
  ip.octets[3] = d;
  return ip;
}

// Sets the first two octets and the last: (0xfe, 0x80, 1) is fe80::1.
platform::AdapterIp v6(std::uint8_t first, std::uint8_t second, std::uint8_t last) {
  platform::AdapterIp ip;
  ip.v6 = true;
  ip.octets[0] = first;
  ip.octets[1] = second;
  ip.octets[15] = last;
  return ip;
}

platform::NetworkAdapter good_adapter(std::uint64_t luid) {
  platform::NetworkAdapter a;
  a.luid = luid;
  a.friendly_name = "eth" + std::to_string(luid);
  a.if_type = platform::kIfTypeEthernet;
  a.operational_up = true;
  a.unicast = {v4(10, 0, 0, 10), v4(10, 0, 0, 9), v6(0x20, 0x01, 5)};
  a.gateways = {v6(0xfe, 0x80, 1), v4(10, 0, 0, 1)};
  a.ipv4_index = 3;
  a.ipv6_index = 4;
  return a;
}

// The lambda owns a copy of the list and can be called repeatedly with the same result.
AdapterSource source_of(std::vector<platform::NetworkAdapter> adapters) {
  return [adapters]() -> base::Result<std::vector<platform::NetworkAdapter>, platform::IoError> {
    return adapters;
  };
}

TEST(NetworkInterfaces, OnlyUsableAdaptersAreListed) {
  auto no_gateway = good_adapter(1);
  no_gateway.gateways.clear();
  auto link_local_only = good_adapter(2);
  // The gateways stay, so the addresses alone decide: 169.254.x.x, fe80:: and fd00:: do not make
  // an adapter usable.
  link_local_only.unicast = {v4(169, 254, 10, 20), v6(0xfe, 0x80, 7), v6(0xfd, 0, 1)};
  auto down = good_adapter(3);
  down.operational_up = false;
  auto loopback = good_adapter(4);
  loopback.if_type = platform::kIfTypeLoopback;
  auto wifi = good_adapter(6);
  wifi.if_type = platform::kIfTypeWifi;
  auto cellular = good_adapter(5);
  cellular.if_type = platform::kIfTypeMobileGsm;
  auto listed = query_network_adapters(
      source_of({wifi, no_gateway, link_local_only, down, loopback, cellular}));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  // The plain query keeps source order, with luid 6 ahead of 5; enumerating the same two below
  // puts 5 first.
  EXPECT_EQ((*listed)[0].kind, InterfaceKind::WiFi);
  EXPECT_EQ((*listed)[1].kind, InterfaceKind::Cellular);
  auto sorted = enumerate_network_interfaces(source_of({wifi, cellular}));
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ((*sorted)[0].id, "0000000000000005");
  EXPECT_EQ((*sorted)[1].id, "0000000000000006");
}

TEST(NetworkInterfaces, AddressesAreSortedAndIdsAreSixteenHexDigits) {
  auto listed = query_network_adapters(source_of({good_adapter(42)}));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  const auto& nic = (*listed)[0];
  // The id is the luid in hex, padded with zeros: 42 is 0x2a. Equal width makes text order match
  // numeric order.
  EXPECT_EQ(nic.id, "000000000000002a");
  ASSERT_EQ(nic.ipv4_addresses.size(), 2u);
  EXPECT_EQ(api_types::to_string(nic.ipv4_addresses[0]), "10.0.0.9");
  EXPECT_EQ(api_types::to_string(nic.gateways[0]), "10.0.0.1");  // IPv4 before IPv6
  // The fe80::1 gateway is kept, although a link-local address would not count as a usable one.
  EXPECT_EQ(nic.gateways.size(), 2u);

  // Two layers to unwrap: the result reports failure, the optional whether there is an address to
  // bind. The first IPv4 address after sorting is taken.
  auto source = source_address_for(nic, *api_types::parse_ip_address("198.51.100.7"));
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(source->has_value());
  EXPECT_EQ(api_types::to_string(**source), "10.0.0.9");
}

// System routing succeeds with no address, leaving the choice to the system. A fixed address is
// returned as given, even when its family differs from the target's. An interface lacking the
// target's family is an error that names both.
TEST(NetworkInterfaces, SourceAddressForEachChoice) {
  const auto v4_target = *api_types::parse_ip_address("198.51.100.7");
  auto none = source_address_for(SystemRouting{}, v4_target);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const auto fixed_v6 = *api_types::parse_ip_address("2001:db8::5");
  auto fixed = source_address_for(FixedSourceAddress{fixed_v6}, v4_target);
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(**fixed, fixed_v6);

  NetworkInterface v6_only;
  v6_only.name = "wlan0";
  v6_only.ipv6_addresses = {fixed_v6};
  auto missing = source_address_for(v6_only, v4_target);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "wlan0 has no address for 198.51.100.7");
}

// A failed listing fails whole, naming the listing call and its Windows error number.
TEST(NetworkInterfaces, TheListingFailsWhole) {
  auto listed = query_network_adapters(
      []() -> base::Result<std::vector<platform::NetworkAdapter>, platform::IoError> {
        // EACCES is reported as 5, the Windows ERROR_ACCESS_DENIED code, not as the errno value.
        return base::fail(platform::IoError::from_errno(EACCES));
      });
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message, "GetAdaptersAddresses failed: 5");
}

TEST(NetworkInterfaces, TheMachineListingKeepsOnlyQualifyingAdapters) {
  auto raw = platform::list_network_adapters();
  ASSERT_TRUE(raw.ok()) << raw.error().text;
  // The loopback device is always there and never usable.
  EXPECT_TRUE(std::any_of(raw->begin(), raw->end(), [](const auto& a) {
    return a.if_type == platform::kIfTypeLoopback;
  }));
  // Replays the captured listing, so the filter sees the same adapters that were checked above.
  // The result may be empty on a host without a gateway.
  auto usable = query_network_adapters([&]() { return raw; });
  ASSERT_TRUE(usable.ok());
  for (const auto& nic : *usable) {
    EXPECT_FALSE(nic.gateways.empty()) << nic.name;
    // One address family is enough.
    EXPECT_FALSE(nic.ipv4_addresses.empty() && nic.ipv6_addresses.empty()) << nic.name;
  }
}

}  // namespace
}  // namespace quorvan::v1_data_plane
