#pragma once

// What the idle gate's tests look at from outside: programs running under a chosen executable
// name, and the run of the tests' installer program, which writes its arguments and the folder
// it started in to the pipe "installer-ran" there.

#include <filesystem>
#include <string>

#include "testing/processes/spawned_program.hpp"

namespace quorvan::quorvan_update::test {

// A copy of cat under the name in `folder`, started and answering, so its executable is that
// file.
struct RunningCopy {
  RunningCopy(const std::filesystem::path& folder, const std::string& name);
  testing::SpawnedProgram program;
};

// The programs named like the launcher or the client that run anywhere on this host, by their
// full paths, one a line: the idle gate defers for each, whichever test started it.
std::string client_named_programs();

// Makes the pipe "installer-ran" in the Updates folder.
void expect_installer_run(const std::filesystem::path& updates);
// What the installer wrote there, once it ran (within 30 seconds); empty when it did not.
std::string installer_run(const std::filesystem::path& updates);
// What a full installer started for 2.0.0 from `updates` writes.
std::string full_installer_run(const std::filesystem::path& updates);

}  // namespace quorvan::quorvan_update::test
