// The install road on this build: the release, a fresh machine, the preflight, the install to
// committed and its verification, and then the removal as far as this build carries it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/spawned_program.hpp"
#include "testing/temporary_directory.hpp"

namespace quorvan::testing {
namespace {

#ifdef QUORVAN_INSTALL_E2E_SCRIPT
TEST(InstallRoad, TheFreshMachineIsValidatedAndTheRoadSaysWhereItStops) {
  // The folder is the machine root itself, as every test machine's is: the machine's socket paths
  // (a pipe's name under the root) must fit the socket address, and a deeper root does not leave
  // room for the precommit pipe's. The road keeps its logs beside it, removed with it.
  TemporaryDirectory folder;
  const std::string machine = folder.path().string();
  struct RunLogs {
    std::string path;
    ~RunLogs() { std::filesystem::remove_all(path); }
  } logs{machine + "-run"};
  SpawnedProgram road({"/bin/bash", QUORVAN_INSTALL_E2E_SCRIPT},
                      {std::string("QUORVAN_E2E_BUILD=") + QUORVAN_BINARY_DIR,
                       "QUORVAN_E2E_MACHINE=" + machine});
  std::vector<std::string> lines;
  const int exit_code = road.finish(lines);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // 1 is a component that did not come up; the others name the step that ended the run.
  ASSERT_TRUE(exit_code == 0 || (exit_code >= 2 && exit_code <= 4)) << exit_code << "\n" << all;
  const auto said = [&](const std::string& prefix) {
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  };
  // A machine the product was never on is laid down and validated before the install.
  for (const char* step : {"step 1 release R1: ok", "step 2 fresh machine: ok",
                           "step 3 service manager: ok", "step 4 preflight: ok exit 0:"}) {
    EXPECT_TRUE(said(step)) << step << "\n" << all;
  }
  // R1's driver image is one the modelled kernel runs: the install never fails at its start.
  EXPECT_EQ(all.find("StartServiceW.public_driver"), std::string::npos) << all;
  // R1's updater is the build's updater program: the install starts it once committed.
  EXPECT_EQ(all.find("updater_start_failed"), std::string::npos) << all;
  // The install goes through the driver, the route service's precommit run and the policy
  // reconciliation to committed, and the installation then verifies in place.
  for (const char* step : {"step 5 install R1: ok exit ", "step 7 verify installed: ok exit 0:"}) {
    EXPECT_TRUE(said(step)) << step << "\n" << all;
  }
  ASSERT_GE(lines.size(), 2u) << all;
  if (exit_code == 0) {
    EXPECT_TRUE(said("step 10 nothing left: ok")) << all;
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("not run: ")) << all;
    EXPECT_EQ(lines.back(), "install-e2e: exit 0") << all;
  } else {
    EXPECT_TRUE(lines.back().starts_with("not run: ")) << all;
    const std::string& end = lines[lines.size() - 2];
    // The stop names its step, after the preflight, and why: the program's own text for a step
    // this build does not have, else the exit class.
    EXPECT_TRUE(end.starts_with("install-e2e stops at step ")) << all;
    EXPECT_FALSE(end.starts_with("install-e2e stops at step 1 ") ||
                 end.starts_with("install-e2e stops at step 2 ") ||
                 end.starts_with("install-e2e stops at step 3 ") ||
                 end.starts_with("install-e2e stops at step 4 "))
        << all;
    if (exit_code == 4) {
      EXPECT_TRUE(end.ends_with(" not available in this build")) << all;
    } else {
      EXPECT_NE(end.find(": exit " + std::to_string(exit_code) + ";"), std::string::npos) << all;
    }
  }
}
#endif

}  // namespace
}  // namespace quorvan::testing
