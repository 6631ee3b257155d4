#include "platform/machine_root.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/win32_error.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

TEST(MachineRoot, LocationsFollowTheRoot) {
  test::TemporaryMachine machine;
  EXPECT_EQ(machine_root().value(), machine.root());
  EXPECT_EQ(program_data_dir().value(), machine.root() / "ProgramData");
  auto socket = object_socket_path("pipe", "QuorvanTest");
  ASSERT_TRUE(socket.ok());
  EXPECT_EQ(*socket, (machine.root() / "pipe" / "QuorvanTest").string());
  EXPECT_TRUE(std::filesystem::is_directory(machine.root() / "pipe"));
  auto too_long = object_socket_path("pipe", std::string(120, 'p'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), win32::kFilenameExcedRange);
}

TEST(MachineRoot, UnsetOrRelativeRootIsRefusedEverywhere) {
  test::TemporaryMachine machine;
  for (const char* value : {"", "relative/root"}) {
    ::setenv(kMachineRootVariable, value, 1);
    EXPECT_FALSE(machine_root().ok()) << value;
    EXPECT_FALSE(program_data_dir().ok()) << value;
    auto socket = object_socket_path("device", "QuorvanTest");
    ASSERT_FALSE(socket.ok()) << value;
    EXPECT_EQ(socket.error(), win32::kPathNotFound) << value;
  }
  EXPECT_EQ(machine_root().error().message, "QUORVAN_MACHINE_ROOT must be an absolute path");
  ::unsetenv(kMachineRootVariable);
  EXPECT_EQ(machine_root().error().message, "QUORVAN_MACHINE_ROOT is not set");
}

}  // namespace
}  // namespace quorvan::platform
