/*
 * Runs tables of destination sockets and address families against Destinations values and checks
 * what each value admits. The first test puts each target through three dynamic kinds and one
 * exact list, so a row shows side by side how the kinds differ. The second asks each value about
 * families 4 and 6, and about 5, which none may allow. The two helpers turn address text into
 * sockets and exact lists.
 */
#include <gtest/gtest.h>

#include "v1_data_plane/approved_configuration.hpp"

namespace quorvan::v1_data_plane {
namespace {

// Text that does not parse fails the test but still yields a default address, so the table can
// finish building.
DestinationSocket socket(const char* text, std::uint32_t flow = 0) {
  auto parsed = api_types::parse_socket_address(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return DestinationSocket{parsed.value_or(api_types::SocketAddress{}), flow};
}

Destinations exact(std::vector<DestinationSocket> sockets) {
  return Destinations{Destinations::Exact{std::move(sockets)}};
}

TEST(DestinationApproval, MatchesByKind) {
  const Destinations v4{Destinations::DynamicPublicIpv4{}};
  const Destinations v6{Destinations::DynamicPublicIpv6{}};
  const Destinations any{Destinations::DynamicPublicIp{}};
  // The IPv6 entry carries flow 9, and matching compares it: the list refuses the same address and
  // port with flow 0, while the dynamic kinds do the opposite.
  const Destinations list = exact({socket("8.8.8.8:443"), socket("[2001:4860::8888]:443", 9)});
  struct Case {
    DestinationSocket target;
    bool v4, v6, any, list;
  };
  const std::vector<Case> cases = {
      {socket("8.8.8.8:443"), true, false, true, true},
      {socket("8.8.8.8:444"), true, false, true, false},
      {socket("8.8.8.8:25"), false, false, false, false},
      {socket("8.8.8.8:0"), false, false, false, false},
      {socket("10.0.0.1:443"), false, false, false, false},
      {socket("[::ffff:8.8.8.8]:443"), false, false, false, false},
      {socket("[2001:4860::8888]:443"), false, true, true, false},
      {socket("[2001:4860::8888]:443", 9), false, false, false, true},
      {socket("[2001:4860::8888%2]:443"), false, false, false, false},
      {socket("[fe80::1]:443"), false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_approved_destination(v4, c.target), c.v4);
    EXPECT_EQ(match_approved_destination(v6, c.target), c.v6);
    EXPECT_EQ(match_approved_destination(any, c.target), c.any);
    EXPECT_EQ(match_approved_destination(list, c.target), c.list);
  }
  // Naming a socket exactly does not lift the refusal of port 25.
  EXPECT_FALSE(match_approved_destination(exact({socket("8.8.8.8:25")}), socket("8.8.8.8:25")));
}

TEST(DestinationApproval, FamiliesAdmitted) {
  struct Case {
    Destinations destinations;
    bool four, six;
  };
  // An exact list allows the families of its entries, so an empty list allows neither.
  const std::vector<Case> cases = {
      {Destinations{Destinations::DynamicPublicIpv4{}}, true, false},
      {Destinations{Destinations::DynamicPublicIpv6{}}, false, true},
      {Destinations{Destinations::DynamicPublicIp{}}, true, true},
      {exact({socket("8.8.8.8:1")}), true, false},
      {exact({socket("8.8.8.8:1"), socket("[2001:4860::1]:1")}), true, true},
      {exact({}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(destinations_allow_family(c.destinations, 4), c.four);
    EXPECT_EQ(destinations_allow_family(c.destinations, 6), c.six);
    EXPECT_FALSE(destinations_allow_family(c.destinations, 5));
  }
}

}  // namespace
}  // namespace quorvan::v1_data_plane
