#include "v1_data_plane/destination_policy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api_types/demo_loopback.hpp"

namespace quorvan::v1_data_plane {
namespace {

using api_types::IpAddress;
using api_types::SocketAddress;

IpAddress ip(const std::string& text) {
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return IpAddress::ipv4(v4);
  std::array<std::uint8_t, 16> v6{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), v6.data()), 1) << text;
  return IpAddress::ipv6(v6);
}

TEST(CheckPublicIpAddress, EveryNonPublicRangeWithItsNeighbours) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const std::vector<Case> cases = {
      // 0.0.0.0/8
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      // 10.0.0.0/8
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      // 100.64.0.0/10
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      // 127.0.0.0/8
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      // 169.254.0.0/16
      {"169.253.255.255", true},
      {"169.254.0.0", false},
      {"169.254.255.255", false},
      {"169.255.0.0", true},
      // 172.16.0.0/12
      {"172.15.0.1", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      // 192.0.0.0/24 and 192.0.2.0/24
      {"191.255.255.255", true},
      {"192.0.0.9", false},
      {"192.0.1.1", true},
      {"192.0.2.9", false},
      {"192.0.3.0", true},
      // 192.88.99.0/24
      {"192.88.98.1", true},
      {"192.88.99.1", false},
      {"192.88.100.0", true},
      // 192.168.0.0/16
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.168.255.255", false},
      {"192.169.0.0", true},
      // 198.18.0.0/15
      {"198.17.0.1", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      // 198.51.100.0/24
      {"198.51.99.255", true},
      {"198.51.100.1", false},
      {"198.51.101.0", true},
      // 203.0.113.0/24
      {"203.0.112.255", true},
      {"203.0.113.1", false},
      {"203.0.114.0", true},
      // 224.0.0.0/3
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      // ::ffff:0:0/96 judged as IPv4
      {"::ffff:10.1.2.3", false},
      {"::ffff:8.8.8.8", true},
      {"::fffe:808:808", true},
      {"::ffff:0:a00:1", true},
      // 64:ff9b::/32 judged as IPv4 in the last 32 bits
      {"64:ff9b::808:808", true},
      {"64:ff9b::a00:1", false},
      {"64:ff9b:1::a00:1", false},
      {"64:ff9a::a00:1", true},
      {"64:ff9c::a00:1", true},
      // 2002::/16 judged as IPv4 in bits 16 to 47
      {"2002:c000:0201::", false},
      {"2002:0808:0808::", true},
      {"2001:ffff::a00:1", true},
      {"2003:c000:0201::", true},
      // ::/96
      {"::", false},
      {"::1", false},
      {"::1.2.3.4", false},
      {"::1:0:0:0:1", true},
      // fc00::/7
      {"fbff::1", true},
      {"fc00::1", false},
      {"fdff::1", false},
      {"fe00::1", true},
      // fe80::/9
      {"fe7f::1", true},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"feff::1", false},
      {"ff00::1", false},
      // ff00::/8
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      // 100::/64
      {"ff::1", true},
      {"100::1", false},
      {"100:0:0:1::1", true},
      {"101::1", true},
      // 2001::/32 and 2001:db8::/32
      {"2000:ffff::1", true},
      {"2001:0:4136:e378::1", false},
      {"2001:1::1", true},
      {"2001:db7::1", true},
      {"2001:db8::1", false},
      {"2001:db9::1", true},
      {"2001:4860::8888", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_public_ip_address(ip(c.address)), c.is_public) << c.address;
  }
}

TEST(CheckRoutableDestination, PortsAndUnwrapping) {
  struct Case {
    const char* address;
    std::uint16_t port;
    bool routable;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", 443, false},       {"8.8.8.8", 0, false},
      {"8.8.8.8", 25, false},          {"8.8.8.8", 24, true},
      {"8.8.8.8", 26, true},           {"8.8.8.8", 587, true},
      {"::ffff:8.8.8.8", 443, true},   {"::ffff:8.8.8.8", 25, false},
      {"::ffff:10.0.0.1", 443, false}, {"2001:4860::8888", 443, true},
      {"2001:4860::8888", 25, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_routable_destination(SocketAddress{ip(c.address), c.port}), c.routable)
        << c.address << " port " << c.port;
  }
}

// Whether the rule holds after the demo switch is asked for; the switch lasts for the process,
// so the test runs it in a child of its own.
bool demo_loopback_rule_holds() {
  auto allowed = api_types::allow_demo_loopback_routes();
  const auto routable = [](const char* address, std::uint16_t port) {
    return check_routable_destination(SocketAddress{ip(address), port});
  };
#ifdef QUORVAN_DEMO_ANCHOR
  const bool rule = allowed.ok() && routable("127.0.0.1", 4000) && routable("127.200.0.1", 4000) &&
                    routable("::ffff:127.0.0.1", 4000) && !routable("127.0.0.1", 25) &&
                    !routable("127.0.0.1", 0) && !routable("10.0.0.1", 4000) &&
                    !routable("0.0.0.0", 4000) && !routable("::1", 4000);
#else
  const bool rule = !allowed.ok() &&
                    allowed.error().message == "loopback routes not available in this build" &&
                    !routable("127.0.0.1", 4000);
#endif
  return rule;
}

TEST(CheckRoutableDestination, OnlyADemoRoadRoutesLoopback) {
  EXPECT_EXIT(std::exit(demo_loopback_rule_holds() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(UnmapIpv4Socket, OnlyTheMappedForm) {
  EXPECT_EQ(unmap_ipv4_socket({ip("::ffff:1.2.3.4"), 7}), (SocketAddress{ip("1.2.3.4"), 7}));
  for (const char* unchanged : {"::ffff:0:102:304", "::102:304", "64:ff9b::102:304", "1.2.3.4"}) {
    SocketAddress address{ip(unchanged), 9};
    EXPECT_EQ(unmap_ipv4_socket(address), address) << unchanged;
  }
}

}  // namespace
}  // namespace quorvan::v1_data_plane
