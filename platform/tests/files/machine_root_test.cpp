/*
 * Checks how program data and socket paths are built under the directory that the machine root
 * variable names, and how an unusable root is refused. Each test starts from a temporary machine
 * and then changes the variable, so the functions have to read the environment at each call.
 */
#include "platform/files/machine_root.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/win32_error.hpp"
#include "testing/machine/temporary_machine.hpp"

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
  // A long name is kept under its digest, one of its own: a name of the digest's form is never
  // taken for another's.
  const std::string long_name(250, 'p');
  auto long_socket = object_socket_path("pipe", long_name);
  ASSERT_TRUE(long_socket.ok());
  const std::string digest = std::filesystem::path(*long_socket).filename().string();
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(std::filesystem::path(*long_socket).parent_path(), machine.root() / "pipe");
  EXPECT_NE(*object_socket_path("pipe", long_name + "q"), *long_socket);
  EXPECT_NE(*object_socket_path("pipe", digest), *long_socket);
  // Only the file system's own limit stays, and is named.
  ::setenv(kMachineRootVariable, ("/" + std::string(5000, 'd')).c_str(), 1);
  // The root alone is 5,001 characters, past the 4,096 of Linux's PATH_MAX, so even a short object
  // name cannot fit.
  auto past_limit = object_socket_path("pipe", "QuorvanTest", false);
  ASSERT_FALSE(past_limit.ok());
  EXPECT_EQ(past_limit.error(), win32::kFilenameExcedRange);
}

TEST(MachineRoot, UnsetOrRelativeRootIsRefusedEverywhere) {
  test::TemporaryMachine machine;
  for (const char* value : {"", "relative/root"}) {
    ::setenv(kMachineRootVariable, value, 1);
    EXPECT_FALSE(machine_root().ok()) << value;
    EXPECT_FALSE(program_data_dir().ok()) << value;
    // The socket path reports a bad root as a Windows code, whereas machine_root explains it in a
    // message.
    auto socket = object_socket_path("device", "QuorvanTest");
    ASSERT_FALSE(socket.ok()) << value;
    EXPECT_EQ(socket.error(), win32::kPathNotFound) << value;
  }
  // The variable still holds the loop's last value, "relative/root"; an unset variable has a
  // message of its own.
  EXPECT_EQ(machine_root().error().message, "QUORVAN_MACHINE_ROOT must be an absolute path");
  ::unsetenv(kMachineRootVariable);
  EXPECT_EQ(machine_root().error().message, "QUORVAN_MACHINE_ROOT is not set");
}

}  // namespace
}  // namespace quorvan::platform
