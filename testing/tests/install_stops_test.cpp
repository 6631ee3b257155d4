// The release's installer stopped at points throughout its install, as a kill stops it (the write
// it was making left half done), and run again on the same machine: the next runs take the
// install to its end, across the restarts they ask for, and the installation verifies in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/file_io.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::testing {
namespace {

#ifdef QUORVAN_RELEASE_R1_DIR
namespace fs = std::filesystem;

std::string built(const std::string& relative) {
  return std::string(QUORVAN_BINARY_DIR) + "/" + relative;
}

const std::string kRelease = QUORVAN_RELEASE_R1_DIR;
const std::string kInstaller = kRelease + "/QuorvanPublicInstall";

// One install of the release with the signed-in account's credential record on a pipe, as its
// starting program hands it over; `stop_step` names the file step the installer stops at ("" for
// none).
test::ProgramOutput install(const std::string& stop_step) {
  return test::run_program_output(
      {"/bin/bash", "-c",
       "\"$3\" acct_0123456789abcdef0123456789abcdef fixture-bearer | " +
           std::string(platform::kFileFaultStopEnvironment) +
           "=\"$2\" \"$0\" --install \"$1\" --authorization-stdin",
       kRelease + "/QuorvanPublicInstall", kRelease + "/payload", stop_step,
       built("testing/credential-record")});
}

// The same with the signed-in account's credential record, resuming the install the store holds.
test::ProgramOutput resume() {
  return test::run_program_output(
      {"/bin/bash", "-c",
       "\"$2\" acct_0123456789abcdef0123456789abcdef fixture-bearer | "
       "\"$0\" --resume-install \"$1\" --authorization-stdin",
       kInstaller, kRelease + "/payload", built("testing/credential-record")});
}

// A machine the product was never on, trusting the test publisher as a machine trusts the real one.
void lay_fresh_machine(const test::TemporaryMachine& machine) {
  ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
  ASSERT_EQ(test::run_program(built("testing/fresh-machine-root"),
                              {"--publisher-roots", kRelease + "/publisher-roots.pem"}),
            0);
}

// A run that ended 0, or 3010 followed by the restart it asks for.
void expect_done_or_restarted(const test::ProgramOutput& run) {
  ASSERT_TRUE(run.status == 0 || run.status == 3010 % 256) << run.output << run.errors;
  if (run.status == 3010 % 256) {
    const auto restart = test::run_program_output({built("testing/sim-restart")});
    ASSERT_EQ(restart.status, 0) << restart.output << restart.errors;
  }
}

void expect_verified_with(const std::string& installer) {
  const auto verified = test::run_program_output({installer, "--verify-installed"});
  EXPECT_EQ(verified.status, 0) << verified.output << verified.errors;
  EXPECT_NE(verified.output.find("\"status\":\"verified\""), std::string::npos) << verified.output;
}

void expect_verified_in_place() { expect_verified_with(kInstaller); }

TEST(InstallStops, AnInstallerStoppedAnywhereInItsPlanIsFinishedByTheNextRun) {
  // The plan takes some 190 file steps on this build; the points fall in each of its stages.
  constexpr std::uint64_t kStride = 31;
  bool plan_done = false;
  for (std::uint64_t step = 1; !plan_done; step += kStride) {
    SCOPED_TRACE("stopped at file step " + std::to_string(step));
    test::TemporaryMachine machine;
    ASSERT_NO_FATAL_FAILURE(lay_fresh_machine(machine));
    test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(manager.ready());

    const auto stopped = install(std::to_string(step));
    ASSERT_EQ(stopped.status, platform::kFileFaultStopStatus) << stopped.output << stopped.errors;
    // The resume binding is the plan's last write: a stop that leaves it is past the plan.
    plan_done = fs::exists(machine.root() / "ProgramData" / "Quorvan" / "Installer-Gen2" /
                           "public-resume.binding");

    ASSERT_NO_FATAL_FAILURE(expect_done_or_restarted(install("")));
    expect_verified_in_place();
  }
}

// Past its plan the install is its store's: the next run resumes it from what the store holds.
// Stopped inside the driver package's installation, whose outcome no later run can know, the
// resume is refused; the unfinished installation is then retired (across the restart the
// retirement asks for) and the release installed afresh.
TEST(InstallStops, AnInstallerStoppedPastItsPlanIsFinishedByItsResumeOrItsRetirement) {
  // On this build the plan ends near file step 190 and the install near 515; the driver package's
  // installation takes the steps from about 230 to 250. The first point falls inside it, the
  // second in the driver's verification with its precommit run, the others in the steps after it
  // and (past the preferences' marker, from about 480) in those just before the commit.
  constexpr std::uint64_t kSteps[] = {240, 310, 420, 490};
  for (const std::uint64_t step : kSteps) {
    SCOPED_TRACE("stopped at file step " + std::to_string(step));
    test::TemporaryMachine machine;
    ASSERT_NO_FATAL_FAILURE(lay_fresh_machine(machine));
    test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(manager.ready());

    const auto stopped = install(std::to_string(step));
    ASSERT_EQ(stopped.status, platform::kFileFaultStopStatus) << stopped.output << stopped.errors;
    const fs::path store = machine.root() / "ProgramData" / "Quorvan" / "Installer-Gen2";
    ASSERT_TRUE(fs::exists(store / "public-resume.binding")) << "the stop fell inside the plan";
    // The driver step's intent is written before the package is installed, its native result
    // right after.
    const bool in_driver_call =
        fs::exists(store / "public-driver.intent") && !fs::exists(store / "public-driver.native");
    if (step == kSteps[0]) {
      ASSERT_TRUE(in_driver_call)
          << "the first point no longer falls inside the driver package's installation";
    }

    const auto resumed = resume();
    if (!in_driver_call) {
      ASSERT_NO_FATAL_FAILURE(expect_done_or_restarted(resumed));
      expect_verified_in_place();
      continue;
    }
    EXPECT_EQ(resumed.status, 20) << resumed.output;
    EXPECT_NE(resumed.output.find("\"failure\":\"native_outcome_or_drain_uncertain\""),
              std::string::npos)
        << resumed.output;
    // The retirement asks for one restart and is finished by the run after it.
    const auto retired = test::run_program_output(
        {kInstaller, "--retire-earlier", kRelease + "/payload", "--package-only"});
    ASSERT_EQ(retired.status, 3010 % 256) << retired.output << retired.errors;
    const auto restart = test::run_program_output({built("testing/sim-restart")});
    ASSERT_EQ(restart.status, 0) << restart.output << restart.errors;
    const auto replaced = test::run_program_output(
        {kInstaller, "--retire-earlier", kRelease + "/payload", "--package-only"});
    ASSERT_EQ(replaced.status, 0) << replaced.output << replaced.errors;
    EXPECT_NE(replaced.output.find("\"status\":\"earlier_installation_replaced\""),
              std::string::npos)
        << replaced.output;
    ASSERT_NO_FATAL_FAILURE(expect_done_or_restarted(install("")));
    expect_verified_in_place();
  }
}

// The installed recovery tool's removal, stopped at file step `stop_step`.
test::ProgramOutput remove_protection(const test::TemporaryMachine& machine,
                                      std::uint64_t stop_step) {
  const fs::path recovery = machine.root() / "ProgramData" / "Quorvan" / "Gen2" / "Boundary" /
                            "QuorvanRecovery.exe";
  return test::run_program_output(
      {recovery.string(), "--remove-protection"},
      {std::string(platform::kFileFaultStopEnvironment) + "=" + std::to_string(stop_step)});
}

// The machine's service manager asked about `service`.
test::ProgramOutput query_service(const std::string& service, bool await_stopped) {
  std::vector<std::string> argv = {built("platform/service-control"), "query", service};
  if (await_stopped) argv.insert(argv.end(), {"--wait-state", "STOPPED", "--timeout", "120"});
  return test::run_program_output(argv);
}

bool not_registered(const test::ProgramOutput& query) {
  return query.status != 0 && query.errors.find("(os error 1060)") != std::string::npos;
}

// A restart, and the Install Resume service it starts (when one is still registered) waited
// for to its end.
void restart_machine() {
  const auto restart = test::run_program_output({built("testing/sim-restart")});
  ASSERT_EQ(restart.status, 0) << restart.output << restart.errors;
  const auto resumed = query_service("QuorvanInstallResume", true);
  ASSERT_TRUE(resumed.status == 0 || not_registered(resumed)) << resumed.output << resumed.errors;
}

// No service of the product is left.
void expect_removed() {
  for (const char* service :
       {"QuorvanGen2RouteService", "QuorvanProtectionRecovery", "QuorvanWfpV1Gen2"}) {
    const auto query = query_service(service, false);
    EXPECT_TRUE(not_registered(query)) << service << ": " << query.output << query.errors;
  }
}

// Every box the removal shows next is answered yes.
void answer_yes(const test::TemporaryMachine& machine) {
  fs::create_directories(machine.root() / "desktop");
  std::ofstream(machine.root() / "desktop" / "answers") << "6\n6\n";
}

// The Apps list's uninstaller, its confirmation (and any later box) answered yes.
test::ProgramOutput uninstall(const test::TemporaryMachine& machine) {
  fs::path uninstaller;
  for (const auto& entry : fs::recursive_directory_iterator(machine.root() / "Program Files")) {
    if (entry.path().filename() == "QuorvanUninstall.exe") uninstaller = entry.path();
  }
  EXPECT_FALSE(uninstaller.empty()) << "no installed QuorvanUninstall.exe";
  answer_yes(machine);
  return test::run_program_output({uninstaller.string()});
}

// The messages the program boxes showed, in turn.
std::string messages(const test::TemporaryMachine& machine) {
  auto text = platform::read_file_prefix(machine.root() / "desktop" / "messages", 1 << 16);
  return text.ok() ? *text : std::string();
}

// A removal stopped at points throughout its run, as a power cut stops it, and the machine
// restarted: the removal asked for again takes the machine (across the restart it may ask for).
TEST(InstallStops, ARemovalCutAnywhereAndRestartedIsFinishedByTheNextRemoval) {
  constexpr std::uint64_t kStride = 11;
  bool removal_done = false;
  int cuts = 0;
  for (std::uint64_t step = 1; !removal_done; step += kStride) {
    SCOPED_TRACE("removal stopped at file step " + std::to_string(step));
    test::TemporaryMachine machine;
    ASSERT_NO_FATAL_FAILURE(lay_fresh_machine(machine));
    test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(manager.ready());
    ASSERT_NO_FATAL_FAILURE(expect_done_or_restarted(install("")));
    expect_verified_in_place();

    const auto cut = remove_protection(machine, step);
    removal_done = cut.status != platform::kFileFaultStopStatus;
    if (removal_done) {
      // Past the removal's last write: it ended on its own, as an uncut removal does.
      ASSERT_TRUE(cut.status == 0 || cut.status == 3010 % 256) << cut.output << cut.errors;
      break;
    }
    ++cuts;
    ASSERT_NO_FATAL_FAILURE(restart_machine());
    const auto again = uninstall(machine);
    ASSERT_TRUE(again.status == 0 || again.status == 3010 % 256)
        << again.status << ": " << messages(machine) << again.errors;
    SCOPED_TRACE("the uninstaller ended " + std::to_string(again.status) + ": " +
                 messages(machine));
    // After 3010 the restart's sign-in runs the removal's continuation, and the boot after
    // shows that nothing of the product starts again.
    answer_yes(machine);
    ASSERT_NO_FATAL_FAILURE(restart_machine());
    if (again.status == 3010 % 256) {
      ASSERT_NO_FATAL_FAILURE(restart_machine());
    }
    expect_removed();
  }
  EXPECT_GT(cuts, 3);
}

#ifdef QUORVAN_RELEASE_R2_DIR
const std::string kUpdate = QUORVAN_RELEASE_R2_DIR;
const std::string kUpdateInstaller = kUpdate + "/QuorvanPublicInstall";

// R2's installer engine as the full update's setup runs it over R1: the earlier installation
// retired, or R2 installed with the credentials the store holds. Stopped at file step
// `stop_step` (0 for none), as a power cut stops it; the programs it starts (R1's recovery tool)
// carry the same stop, each at its own step of that number.
test::ProgramOutput update_engine(bool retire, std::uint64_t stop_step) {
  std::vector<std::string> env;
  if (stop_step != 0) {
    env.push_back(std::string(platform::kFileFaultStopEnvironment) + "=" +
                  std::to_string(stop_step));
  }
  return test::run_program_output(
      {kUpdateInstaller, retire ? "--retire-earlier" : "--install", kUpdate + "/payload",
       retire ? "--package-only" : "--existing-credentials"},
      env);
}

// The setup started again as the launcher starts it, from the kept file, and again after each
// restart it asks for: done at once when R2 already verifies in place, else the earlier
// installation retired, then R2 installed. Its last exit code.
int rerun_setup(std::string& said) {
  int code = 0;
  for (int run = 0; run < 3; ++run) {
    const auto verified = test::run_program_output({kUpdateInstaller, "--verify-installed"});
    said += " verify " + std::to_string(verified.status) + ": " + verified.output;
    if (verified.status == 0) return 0;
    auto retired = update_engine(true, 0);
    said += " retire " + std::to_string(retired.status) + ": " + retired.output;
    code = retired.status;
    if (code == 0) {
      auto installed = update_engine(false, 0);
      said += " install " + std::to_string(installed.status) + ": " + installed.output;
      code = installed.status;
    }
    if (code != 3010 % 256) break;
    restart_machine();
  }
  return code;
}

// A full update cut at `stop_step` of its retirement of R1 (or, with `in_install`, of R2's install
// after it), then the machine restarted: the setup started again finishes the update, and R2
// verifies in place. False once the cut no longer stops the update (it ended on its own).
bool cut_update_and_restart(std::uint64_t stop_step, bool in_install) {
  test::TemporaryMachine machine;
  lay_fresh_machine(machine);
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  EXPECT_TRUE(manager.ready());
  expect_done_or_restarted(install(""));
  if (::testing::Test::HasFatalFailure()) return false;
  if (in_install) {
    const auto retired = update_engine(true, 0);
    EXPECT_EQ(retired.status, 0) << retired.output << retired.errors;
  }
  const auto cut = update_engine(!in_install, stop_step);
  // The engine stopped, or went on past a stopped recovery tool and ended incomplete (24).
  if (cut.status != platform::kFileFaultStopStatus && cut.status != 24) {
    EXPECT_TRUE(cut.status == 0 || cut.status == 3010 % 256) << cut.output << cut.errors;
    return false;
  }
  restart_machine();
  if (::testing::Test::HasFatalFailure()) return true;
  std::string said;
  const int code = rerun_setup(said);
  EXPECT_EQ(code, 0) << "the setup started again did not finish the update:" << said;
  if (code == 0) expect_verified_with(kUpdateInstaller);
  return true;
}

// R1's retirement takes some 40 file steps of the engine and of R1's recovery tool. On this build
// the recovery tool records its driver package's uninstall near step 28 and ends its removal near
// step 33: the points put a cut between the two (step 32), which leaves R1's removal for R2's
// installer to finish itself.
TEST(InstallStops, AFullUpdateCutInItsRetirementAndRestartedIsFinished) {
  int cuts = 0;
  for (std::uint64_t step = 4;; step += 7) {
    SCOPED_TRACE("retirement stopped at file step " + std::to_string(step));
    const bool stopped = cut_update_and_restart(step, false);
    if (::testing::Test::HasFatalFailure() || !stopped) break;
    ++cuts;
  }
  EXPECT_GT(cuts, 3);
}

// R2's install after the retirement takes some 515 file steps.
TEST(InstallStops, AFullUpdateCutInItsInstallAndRestartedIsFinished) {
  int cuts = 0;
  for (std::uint64_t step = 20;; step += 80) {
    SCOPED_TRACE("install stopped at file step " + std::to_string(step));
    const bool stopped = cut_update_and_restart(step, true);
    if (::testing::Test::HasFatalFailure() || !stopped) break;
    ++cuts;
  }
  EXPECT_GT(cuts, 4);
}
#endif
#endif

}  // namespace
}  // namespace quorvan::testing
