// The release's installer stopped at points throughout its plan, as a kill stops it (the write it
// was making left half done), and run again on the same machine: the second run takes the
// install to its end, across the restart it asks for, and the installation verifies in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_io.hpp"
#include "testing/run_program.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::testing {
namespace {

#ifdef QUORVAN_RELEASE_R1_DIR
namespace fs = std::filesystem;

std::string built(const std::string& relative) {
  return std::string(QUORVAN_BINARY_DIR) + "/" + relative;
}

const std::string kRelease = QUORVAN_RELEASE_R1_DIR;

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

TEST(InstallStops, AnInstallerStoppedAnywhereInItsPlanIsFinishedByTheNextRun) {
  // The plan takes some 190 file steps on this build; the points fall in each of its stages.
  constexpr std::uint64_t kStride = 31;
  bool plan_done = false;
  for (std::uint64_t step = 1; !plan_done; step += kStride) {
    SCOPED_TRACE("stopped at file step " + std::to_string(step));
    test::TemporaryMachine machine;
    ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
    ASSERT_EQ(test::run_program(built("testing/fresh-machine-root"),
                                {"--publisher-roots", kRelease + "/publisher-roots.pem"}),
              0);
    test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(manager.ready());

    const auto stopped = install(std::to_string(step));
    ASSERT_EQ(stopped.status, platform::kFileFaultStopStatus) << stopped.output << stopped.errors;
    // The resume binding is the plan's last write: a stop that leaves it is past the plan.
    plan_done = fs::exists(machine.root() / "ProgramData" / "Quorvan" / "Installer-Gen2" /
                           "public-resume.binding");

    const auto again = install("");
    ASSERT_TRUE(again.status == 0 || again.status == 3010 % 256) << again.output << again.errors;
    if (again.status == 3010 % 256) {
      const auto restart = test::run_program_output({built("testing/sim-restart")});
      ASSERT_EQ(restart.status, 0) << restart.output << restart.errors;
    }
    const auto verified =
        test::run_program_output({kRelease + "/QuorvanPublicInstall", "--verify-installed"});
    EXPECT_EQ(verified.status, 0) << verified.output << verified.errors;
    EXPECT_NE(verified.output.find("\"status\":\"verified\""), std::string::npos)
        << verified.output;
  }
}
#endif

}  // namespace
}  // namespace quorvan::testing
