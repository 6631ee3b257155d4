// What the release's installer answers on a machine where it meets another run or a finished
// installation: a resume of an installation that is already committed and running, a second
// install started while the first still runs, and a disk too small for the install. Each answer
// says what it met, and none harms the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::testing {
namespace {

#ifdef QUORVAN_RELEASE_R1_DIR
std::string built(const std::string& relative) {
  return std::string(QUORVAN_BINARY_DIR) + "/" + relative;
}

const std::string kRelease = QUORVAN_RELEASE_R1_DIR;
const std::string kInstaller = kRelease + "/QuorvanPublicInstall";

// The installer with `option` and the release's payload in `mode`, given the signed-in account's
// credential record on standard input (which "--existing-credentials" leaves unread).
test::ProgramOutput run_installer(const std::string& option, const std::string& mode) {
  return test::run_program_output(
      {"/bin/bash", "-c",
       "\"$3\" acct_0123456789abcdef0123456789abcdef fixture-bearer | \"$0\" \"$4\" \"$1\" \"$2\"",
       kInstaller, kRelease + "/payload", mode, built("testing/credential-record"), option});
}

test::ProgramOutput install() { return run_installer("--install", "--authorization-stdin"); }

void lay_fresh_machine(const test::TemporaryMachine& machine) {
  ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
  ASSERT_EQ(test::run_program(built("testing/fresh-machine-root"),
                              {"--publisher-roots", kRelease + "/publisher-roots.pem"}),
            0);
}

bool says(const test::ProgramOutput& run, const std::string& text) {
  return run.output.find(text) != std::string::npos;
}

void expect_verified_and_routing() {
  const auto verified = test::run_program_output({kInstaller, "--verify-installed"});
  EXPECT_EQ(verified.status, 0) << verified.output << verified.errors;
  EXPECT_TRUE(says(verified, "\"status\":\"verified\"")) << verified.output;
  const auto route = test::run_program_output(
      {built("platform/service-control"), "query", "QuorvanGen2RouteService"});
  EXPECT_EQ(route.status, 0) << route.output << route.errors;
  EXPECT_NE(route.output.find("RUNNING"), std::string::npos) << route.output;
}

// A resume asked of an installation that is committed, its route service running and holding
// its store, has nothing to resume: it verifies the installation in place, as the install does,
// in every mode of giving the credential, and never reports the store's sharing refusal.
TEST(InstallAnswers, AResumeOfACommittedRunningInstallationVerifiesItInPlace) {
  test::TemporaryMachine machine;
  ASSERT_NO_FATAL_FAILURE(lay_fresh_machine(machine));
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  const auto installed = install();
  ASSERT_EQ(installed.status, 0) << installed.output << installed.errors;
  ASSERT_NO_FATAL_FAILURE(expect_verified_and_routing());

  for (const std::string mode :
       {"--existing-credentials", "--authorization-stdin", "--authorization-pipe"}) {
    SCOPED_TRACE(mode);
    const auto resumed = run_installer("--resume-install", mode);
    EXPECT_EQ(resumed.status, 0) << resumed.output << resumed.errors;
    EXPECT_TRUE(says(resumed, "\"operation\":\"resume_install\",\"status\":\"verified\""))
        << resumed.output;
    EXPECT_FALSE(says(resumed, "native_error")) << resumed.output;
    expect_verified_and_routing();
  }
}

// Two installs started at once: one installs, the other is refused before it changes anything,
// saying that an installation is already running, and the one that installed verifies.
TEST(InstallAnswers, TheSecondOfTwoInstallsAtOnceSaysThatAnotherIsRunning) {
  test::TemporaryMachine machine;
  ASSERT_NO_FATAL_FAILURE(lay_fresh_machine(machine));
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  auto first = std::async(std::launch::async, install);
  auto second = std::async(std::launch::async, install);
  const test::ProgramOutput runs[] = {first.get(), second.get()};

  const bool first_won = runs[0].status == 0;
  const test::ProgramOutput& won = runs[first_won ? 0 : 1];
  const test::ProgramOutput& lost = runs[first_won ? 1 : 0];
  ASSERT_EQ(won.status, 0) << won.output << won.errors << lost.output << lost.errors;
  EXPECT_EQ(lost.status, 20) << lost.output << lost.errors;
  EXPECT_TRUE(says(lost, "\"native_mutation_performed\":false")) << lost.output;
  EXPECT_TRUE(says(lost, "\"detail\":\"earlier_quorvan_busy\"")) << lost.output;
  EXPECT_TRUE(says(lost, "\"stage\":\"preflight\"")) << lost.output;
  expect_verified_and_routing();
}

// A Program Files volume too small for the client's programs: the install says so before it
// writes anything, naming the folder and the space it needs, and the same install on the same
// machine succeeds once the space is there. The small volume is a tmpfs mounted in a mount
// namespace of the installer's own, so no other process sees it.
TEST(InstallAnswers, AFullDiskIsToldBeforeTheInstallWritesAnything) {
  test::TemporaryMachine machine;
  ASSERT_NO_FATAL_FAILURE(lay_fresh_machine(machine));
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  const std::filesystem::path program_files = machine.root() / "Program Files";
  const auto refused = test::run_program_output(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-c",
       "mount -t tmpfs -o size=40m,mode=755 tmpfs \"$4\" || exit 77; "
       "\"$3\" acct_0123456789abcdef0123456789abcdef fixture-bearer | "
       "\"$0\" --install \"$1\" --authorization-stdin; code=$?; "
       "echo \"left: $(ls -A \"$4\")\"; exit $code",
       kInstaller, kRelease + "/payload", "", built("testing/credential-record"),
       program_files.string()});
  if (refused.status == 77) GTEST_SKIP() << "no mount namespace here: " << refused.errors;
  EXPECT_EQ(refused.status, 20) << refused.output << refused.errors;
  EXPECT_TRUE(says(refused, "\"native_mutation_performed\":false")) << refused.output;
  EXPECT_TRUE(
      says(refused, "\"native_error\":{\"operation\":\"GetDiskFreeSpaceExW\",\"code\":112}"))
      << refused.output;
  EXPECT_TRUE(
      says(refused, "\"detail\":\"not enough disk space for C:\\\\Program Files\\\\Quorvan: "))
      << refused.output;
  EXPECT_TRUE(says(refused, " needed, 40 MB free\"")) << refused.output;
  EXPECT_TRUE(says(refused, "left: \n")) << refused.output;
  for (const char* product : {"Gen2", "Installer-Gen2"}) {
    EXPECT_FALSE(std::filesystem::exists(machine.root() / "ProgramData" / "Quorvan" / product))
        << product;
  }

  const auto installed = install();
  EXPECT_EQ(installed.status, 0) << installed.output << installed.errors;
  expect_verified_and_routing();
}
#endif

}  // namespace
}  // namespace quorvan::testing
