/*
 * Checks the client's probes of the system: the Windows build number, which addresses count as
 * public, and the state of the earlier route service. Each has an answer for "cannot tell", and
 * the tests mostly fix that one.
 */
#include "client_core/service/system_probes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/model/os_version.hpp"
#include "support/shared_machine_root.hpp"

namespace quorvan::client_core {
namespace {

TEST(SystemProbes, TheBuildNumberIsTheMachinesOrZero) {
  const auto root = test::shared_machine_root();
  const auto file = root / "Windows" / "build-number";
  std::filesystem::remove(file);
  EXPECT_EQ(windows_build_number(), 0u);
  ASSERT_TRUE(platform::set_windows_build_number(root, 22631));
  EXPECT_EQ(windows_build_number(), 22631u);
  // The whole content must be a number: leading digits followed by "x" give 0, not 22631.
  std::ofstream(file, std::ios::trunc) << "22631x";
  EXPECT_EQ(windows_build_number(), 0u);
  // Other tests share this root, so the file must not stay.
  std::filesystem::remove(file);
}

// Covers two private ranges and loopback. The ping must refuse such an address by itself, even
// when the caller has not judged it first.
TEST(SystemProbes, AnAddressThatIsNotPublicIsNeitherCountedNorPinged) {
  for (const std::array<std::uint8_t, 4> address :
       {std::array<std::uint8_t, 4>{10, 1, 2, 3}, std::array<std::uint8_t, 4>{192, 168, 0, 9},
        std::array<std::uint8_t, 4>{127, 0, 0, 1}}) {
    EXPECT_FALSE(is_public_game_address(address)) << int(address[0]);
    EXPECT_FALSE(ping_game_server(address)) << int(address[0]);
  }
  EXPECT_TRUE(is_public_game_address({8, 8, 8, 8}));  // only judged, never pinged here
}

TEST(SystemProbes, WithoutAServiceManagerTheEarlierServiceIsUndetermined) {
  (void)test::shared_machine_root();
  EXPECT_EQ(probe_earlier_route_service(), EarlierRouteService::undetermined);
}

}  // namespace
}  // namespace quorvan::client_core
