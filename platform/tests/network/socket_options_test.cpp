#include "platform/network/socket_options.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

namespace quorvan::platform {
namespace {

TEST(UnicastInterfaceOption, IPv4InNetworkOrderIPv6InHostOrder) {
  EXPECT_EQ(unicast_interface_option_bytes(false, 12), (std::array<std::uint8_t, 4>{0, 0, 0, 12}));
  const auto v6 = unicast_interface_option_bytes(true, 12);
  std::uint32_t read = 0;
  std::memcpy(&read, v6.data(), v6.size());
  EXPECT_EQ(read, 12u);
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(v6, (std::array<std::uint8_t, 4>{12, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace quorvan::platform
