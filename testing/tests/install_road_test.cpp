// The install road on this build: the release, a fresh machine, the preflight, the install to
// committed and its verification, the full update through the installed launcher and the
// client-only update, the removal through the uninstaller, the restart after it and the check of
// what the product left on the machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorvan_migration/operations/precommit_lease.hpp"
#include "testing/processes/spawned_program.hpp"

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

// The road's output, one line each, and its exit code (-1 when no machine root could be made), run
// in the ctest's form with the given further environment.
struct RoadRun {
  int exit_code = -1;
  std::vector<std::string> lines;
  std::string all;
  bool said(const std::string& prefix) const {
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
};

RoadRun run_road(const std::vector<std::string>& knobs) {
  // The folder is the machine root itself, as every test machine's is; the road keeps its logs
  // beside it, removed with it.
  RoadRun run;
  const std::string machine = road_machine_root();
  if (machine.empty()) return run;
  struct Folders {
    std::string machine;
    ~Folders() {
      std::filesystem::remove_all(machine);
      std::filesystem::remove_all(machine + "-run");
    }
  } folders{machine};
  std::vector<std::string> env = {std::string("QUORVAN_E2E_BUILD=") + QUORVAN_BINARY_DIR,
                                  "QUORVAN_E2E_MACHINE=" + machine, "QUORVAN_E2E_CLIENT=0"};
  env.insert(env.end(), knobs.begin(), knobs.end());
  SpawnedProgram road({"/bin/bash", QUORVAN_INSTALL_E2E_SCRIPT}, env);
  run.exit_code = road.finish(run.lines);
  for (const auto& l : run.lines) run.all += l + "\n";
  return run;
}

// Run by hand from a build folder too deep for the machine's pipes, the road takes a root in /tmp
// by itself; a root given too deep is refused before anything is removed or made, naming the
// pipe path that would not fit. An empty build folder ends the run at its first step.
TEST(InstallRoad, AMachineRootTooDeepForThePipesIsNeverUsed) {
  const std::string top = road_machine_root();
  ASSERT_FALSE(top.empty());
  const std::string build = top + "/" + std::string(60, 'd') + "/build";
  std::filesystem::create_directories(build);
  const std::string given = build + "/machine";
  std::filesystem::create_directories(given);
  { std::ofstream(given + "/keep") << "x"; }
  struct Cases {
    std::string name;
    std::vector<std::string> env;
    std::string said;
  } cases[] = {
      {"default root",
       {"QUORVAN_E2E_BUILD=" + build, "QUORVAN_E2E_CLIENT=0"},
       "install-e2e stops at step 1 (release R1): exit 1; logs in /tmp/quorvan-e2e-"},
      {"given root",
       {"QUORVAN_E2E_BUILD=" + build, "QUORVAN_E2E_CLIENT=0", "QUORVAN_E2E_MACHINE=" + given},
       "QUORVAN_E2E_MACHINE is too deep for the machine's pipes: " + given +
           "/pipe/Quorvan.Gen2.Precommit."},
  };
  std::string chosen;
  for (const auto& c : cases) {
    // Its refusals go to standard error, read here with its output.
    SpawnedProgram road(
        {"/bin/bash", "-c", "exec 2>&1; exec /bin/bash \"$0\"", QUORVAN_INSTALL_E2E_SCRIPT}, c.env);
    std::vector<std::string> lines;
    EXPECT_EQ(road.finish(lines), 1) << c.name;
    std::string all;
    for (const auto& l : lines) {
      all += l + "\n";
      if (l.starts_with(c.said) && c.name == "default root") {
        chosen = l.substr(l.find("logs in ") + 8);
      }
    }
    EXPECT_NE(all.find(c.said), std::string::npos) << c.name << "\n" << all;
  }
  // The root it took in /tmp fits the precommit pipe's path, and the refused one is untouched.
  ASSERT_TRUE(chosen.ends_with("-run")) << chosen;
  const std::string machine = chosen.substr(0, chosen.size() - 4);
  const std::string leaf = "/pipe/" + migration::precommit_pipe_name(migration::Id16{}).substr(9);
  EXPECT_LT(machine.size() + leaf.size(), sizeof(sockaddr_un::sun_path)) << machine;
  EXPECT_TRUE(std::filesystem::is_directory(machine)) << machine;
  EXPECT_TRUE(std::filesystem::exists(given + "/keep"));
  EXPECT_FALSE(std::filesystem::exists(given + "-run"));
  std::filesystem::remove_all(machine);
  std::filesystem::remove_all(chosen);
  std::filesystem::remove_all(top);
}

TEST(InstallRoad, TheReleaseIsInstalledVerifiedAndRemovedLeavingOnlyWhatARemovalKeeps) {
  const RoadRun run = run_road({});
  const std::vector<std::string>& lines = run.lines;
  const std::string& all = run.all;
  const int exit_code = run.exit_code;
  const auto said = [&](const std::string& prefix) { return run.said(prefix); };
  // Every step holds: the road ends with exit 0 and says so last.
  ASSERT_EQ(exit_code, 0) << all;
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
    // A removal that needs the restart goes on from the RunOnce continuation at the sign-in (the
    // model keeps a value's name in small letters).
    EXPECT_NE(all.find("RunOnce quorvanuninstall ended with 0"), std::string::npos) << all;
  }
  EXPECT_FALSE(said("left: ")) << all;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "install-e2e: exit 0") << all;
}
// The install, the full update's setup and the removal each ask for a restart (a driver package
// operation that needs one, and for the install a pending deletion of a file of the product's
// name); each is carried on after the restart, and the road still ends clean.
TEST(InstallRoad, EachRestartTheInstallTheSetupAndTheRemovalAskForIsTakenAndTheRoadEndsClean) {
  const RoadRun run = run_road({"QUORVAN_E2E_RESTARTS=1"});
  ASSERT_EQ(run.exit_code, 0) << run.all;
  for (const char* step :
       {"step 5 install R1: ok exit 3010: {\"schema\":1,\"operation\":\"install\",\"status\":"
        "\"restart_required\"",
        // The machine's start did the pending deletion; the Install Resume service then took the
        // install to committed.
        "step 6 sim-restart: ok exit 0, pending deletion \\??\\C:\\Windows\\System32\\"
        "QuorvanSetup-old.exe: done, then the Install Resume service: QuorvanInstallResume "
        "state=STOPPED(1) controls=0x0 win32_exit=0 service_exit=0",
        "step 7 verify installed: ok exit 0:",
        // R1's removal, handed to its recovery tool by R2's setup, waits for the restart; the
        // kept setup started again after it retires R1 and installs R2.
        "step 7.1 full update: ok launcher exit 0, kept ",
        "step 7.2 full update after the restart: ok exit 0: {\"schema\":1,\"operation\":"
        "\"retire_earlier\",\"status\":\"earlier_installation_replaced\"",
        "step 7.3 verify R2: ok exit 0, committed client 1.0.11",
        "step 7.5 the launcher opens the client: ok ",
        // The removal asks for the restart and its RunOnce continuation finishes it.
        "step 8 uninstall: ok exit 3010: box: \"Restart Windows to continue removing Quorvan.",
        "step 9 sim-restart: ok exit 0: RunOnce quorvanuninstall ended with 0",
        // The machine's next start ends the boot witness the continuation's boot had.
        "step 9.1 sim-restart: ok exit 0",
        "step 10 nothing left: ok"}) {
    EXPECT_TRUE(run.said(step)) << step << "\n" << run.all;
  }
  EXPECT_NE(run.all.find("the setup it started: exit 3010 ("), std::string::npos) << run.all;
  EXPECT_FALSE(run.said("left: ")) << run.all;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "install-e2e: exit 0") << run.all;
}
#endif

}  // namespace
}  // namespace quorvan::testing
