#include "quorvan_update/running_processes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/machine_root.hpp"
#include "testing/spawned_program.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

fs::path copy_of_cat(const fs::path& folder, const std::string& name) {
  const fs::path path = folder / name;
  EXPECT_TRUE(fs::copy_file("/bin/cat", path));
  return path;
}

// A copy of cat under the name, started and answering, so its executable is that file.
struct RunningCopy {
  RunningCopy(const fs::path& folder, const std::string& name)
      : program({copy_of_cat(folder, name).string()}) {
    EXPECT_TRUE(program.say("ready"));
    EXPECT_EQ(program.line(), "ready");
  }
  testing::SpawnedProgram program;
};

TEST(FindRunningProcess, NamesMatchIgnoringAsciiCaseOnly) {
  test::TemporaryMachine machine;
  RunningCopy game(machine.root(), "varnholt.exe");
  RunningCopy accented(machine.root(), "\xC3\xA4rger.exe");  // "ärger.exe"
  auto found = find_running_process({"Nothing.exe", "Varnholt.exe"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<std::string>("varnholt.exe"));
  // "Ä" is not "ä" here: only ASCII letters are compared without case.
  auto other = find_running_process({"\xC3\x84rger.exe"});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
}

TEST(FindRunningProcess, ASnapshotThatCannotBeTakenIsItsError) {
  test::TemporaryMachine machine;
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "CreateToolhelp32Snapshot", 8).ok());
  auto found = find_running_process({"Tolvar.exe"});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), 8u);
}

}  // namespace
}  // namespace quorvan::quorvan_update
