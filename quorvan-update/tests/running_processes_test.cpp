/*
 * Runs copies of a program under chosen names and checks which of them the process search finds,
 * then makes the process snapshot fail to see that the error comes out. Each copy stays in scope
 * while the search runs.
 */
#include "quorvan_update/running_processes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files/machine_root.hpp"
#include "support/installer_runs.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

using test::RunningCopy;

TEST(FindRunningProcess, NamesMatchIgnoringAsciiCaseOnly) {
  ::quorvan::test::TemporaryMachine machine;
  RunningCopy game(machine.root(), "varnholt.exe");
  RunningCopy accented(machine.root(), "\xC3\xA4rger.exe");  // "ärger.exe"
  auto found = find_running_process({"Nothing.exe", "Varnholt.exe"});
  ASSERT_TRUE(found);
  // The result has the running program's spelling, not the requested "Varnholt.exe".
  EXPECT_EQ(*found, std::optional<std::string>("varnholt.exe"));
  // "Ä" is not "ä" here: only ASCII letters are compared without case.
  auto other = find_running_process({"\xC3\x84rger.exe"});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
}

TEST(FindRunningProcess, ASnapshotThatCannotBeTakenIsItsError) {
  ::quorvan::test::TemporaryMachine machine;
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "CreateToolhelp32Snapshot", 8).ok());
  auto found = find_running_process({"Tolvar.exe"});
  ASSERT_FALSE(found);
  // The injected code 8 must come back unchanged, so a failed snapshot is never mistaken for no
  // match.
  EXPECT_EQ(found.error(), 8u);
}

}  // namespace
}  // namespace quorvan::quorvan_update
