// The install road on this build: the release, a fresh machine, the preflight, the install to
// committed and its verification, the full update through the installed launcher and the
// client-only update, the removal through the uninstaller, the restart after it and the check of
// what the product left on the machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorvan_migration/precommit_lease.hpp"
#include "testing/spawned_program.hpp"

namespace quorvan::testing {
namespace {

#ifdef QUORVAN_INSTALL_E2E_SCRIPT
// The machine's socket paths (a pipe's name under the root) must fit the socket address, the
// precommit pipe's the longest the road makes: a temporary folder too deep for it (a checkout in
// a longer path) gives way to one in /tmp.
std::string road_machine_root() {
  const std::string leaf = "/pipe/" + migration::precommit_pipe_name(migration::Id16{}).substr(9);
  const std::string deep = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  std::string pattern =
      deep.size() + leaf.size() < sizeof(sockaddr_un::sun_path) ? deep : "/tmp/qv-test-XXXXXX";
  return ::mkdtemp(pattern.data()) == nullptr ? std::string() : pattern;
}

TEST(InstallRoad, TheReleaseIsInstalledVerifiedAndRemovedLeavingOnlyWhatARemovalKeeps) {
  // The folder is the machine root itself, as every test machine's is; the road keeps its logs
  // beside it, removed with it.
  const std::string machine = road_machine_root();
  ASSERT_FALSE(machine.empty());
  struct Folders {
    std::string machine;
    ~Folders() {
      std::filesystem::remove_all(machine);
      std::filesystem::remove_all(machine + "-run");
    }
  } folders{machine};
  SpawnedProgram road({"/bin/bash", QUORVAN_INSTALL_E2E_SCRIPT},
                      {std::string("QUORVAN_E2E_BUILD=") + QUORVAN_BINARY_DIR,
                       "QUORVAN_E2E_MACHINE=" + machine, "QUORVAN_E2E_CLIENT=0"});
  std::vector<std::string> lines;
  const int exit_code = road.finish(lines);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // Every step holds: the road ends with exit 0 and says so last.
  ASSERT_EQ(exit_code, 0) << all;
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
  // reconciliation to committed, and the installation then verifies in place, its services and
  // filtering objects seen by the listing that later judges the removal.
  for (const char* step : {"step 5 install R1: ok exit ", "step 7 verify installed: ok exit 0:"}) {
    EXPECT_TRUE(said(step)) << step << "\n" << all;
  }
  EXPECT_NE(all.find(" service, "), std::string::npos) << all;
  EXPECT_NE(all.find(" filtering"), std::string::npos) << all;
  // The installed launcher refuses a download its ticket does not open, fetches R2's setup with
  // the player's ticket, keeps it in the full-update folder and starts it, which installs R2; after
  // the client-only update R3's launcher opens the new client.
  for (const char* step :
       {"another ticket: exit 1: Error: full update download refused with status 403",
        "step 7.1 full update: ok launcher exit 0, kept "
        "ProgramData/Quorvan-FullUpdates/Quorvan-Setup-",
        "step 7.3 verify R2: ok exit 0, committed client 1.0.11",
        "step 7.5 the launcher opens the client: ok launcher exit 0, then the client it started: "
        "QuorvanClient.exe 1.0.12 started"}) {
    EXPECT_TRUE(said(step)) << step << "\n" << all;
  }
  // The uninstaller hands the removal to the recovery tool, which tells the user it is done; the
  // machine restarts and holds nothing of the product but what a removal keeps.
  for (const char* step :
       {"step 8 uninstall: ok exit ", "step 9 sim-restart: ok exit 0", "step 10 nothing left: ok"}) {
    EXPECT_TRUE(said(step)) << step << "\n" << all;
  }
  if (said("step 8 uninstall: ok exit 0:")) {
    EXPECT_NE(all.find("box: \"Quorvan has been removed from this PC.\""), std::string::npos)
        << all;
  } else {
    // A removal that needs the restart goes on from the RunOnce continuation at the sign-in.
    EXPECT_NE(all.find("RunOnce QuorvanUninstall ended with 0"), std::string::npos) << all;
  }
  EXPECT_FALSE(said("left: ")) << all;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "install-e2e: exit 0") << all;
}
#endif

}  // namespace
}  // namespace quorvan::testing
