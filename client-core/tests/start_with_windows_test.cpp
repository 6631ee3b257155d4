/*
 * Checks that the client and the removal code agree on the start-with-Windows entry: what the
 * client writes is deleted by remove_client_autostart, and an entry with another command survives
 * it.
 */
#include "client_core/settings/start_with_windows.hpp"

#include <gtest/gtest.h>

#include "platform/files/program_folders.hpp"
#include "quorvan_migration/removal/uninstall_entry.hpp"
#include "support/shared_machine_root.hpp"

namespace quorvan::client_core {
namespace {

TEST(StartWithWindows, TheRemovalToolsRecogniseWhatTheClientWrites) {
  (void)test::shared_machine_root();
  const auto folder = *platform::program_files_dir() / "Quorvan";
  const auto command = start_with_windows_command(folder);
  // The quotes hold the path together across the space in "Program Files"; the argument stays
  // outside them.
  EXPECT_EQ(command, "\"C:\\Program Files\\Quorvan\\QuorvanClient.exe\" --background");
  ASSERT_TRUE(write_start_with_windows_entry(command));
  ASSERT_TRUE(read_start_with_windows_entry().value());
  migration::remove_client_autostart();
  EXPECT_FALSE(read_start_with_windows_entry().value());
  // Another command is not the client's: the removal leaves it.
  ASSERT_TRUE(write_start_with_windows_entry("\"C:\\Other\\QuorvanClient.exe\" --background"));
  migration::remove_client_autostart();
  EXPECT_TRUE(read_start_with_windows_entry().value());
  // The machine root is shared by the whole program, so the surviving entry is removed for later
  // tests.
  ASSERT_TRUE(remove_start_with_windows_entry());
}

}  // namespace
}  // namespace quorvan::client_core
