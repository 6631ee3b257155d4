#include "platform/processes/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/machine/temporary_directory.hpp"

namespace quorvan::platform {
namespace {

using namespace std::chrono_literals;

std::filesystem::path script(const std::filesystem::path& folder, const std::string& name,
                             const std::string& body) {
  const auto path = folder / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(HiddenProgram, ReadsTheOutputOfAProgramThatExits) {
  quorvan::testing::TemporaryDirectory dir;
  auto path = script(dir.path(), "echo.sh", "read x; echo \"out:$1:$x\"; echo err >&2; exit 3");
  ChildRun run = run_hidden_program({path, {"arg"}}, 10s);
  EXPECT_EQ(run.end, ChildRun::End::exited);
  EXPECT_EQ(run.exit_code, 3);
  // Standard input is the null device, standard error goes nowhere.
  EXPECT_EQ(run.output, "out:arg:\n");
}

TEST(HiddenProgram, TheRestartAndDeclinedCodesAreReadBackFromTheirLowBytes) {
  quorvan::testing::TemporaryDirectory dir;
  const struct {
    int status;
    int code;
  } cases[] = {{194, 3010}, {66, 1602}, {20, 20}, {0, 0}};
  for (const auto& c : cases) {
    auto path = script(dir.path(), "exit" + std::to_string(c.status) + ".sh",
                       "exit " + std::to_string(c.status));
    ChildRun run = run_hidden_program({path, {}}, 10s);
    EXPECT_EQ(run.end, ChildRun::End::exited);
    EXPECT_EQ(run.exit_code, c.code) << "exit status " << c.status;
  }
}

TEST(HiddenProgram, AHangingProgramIsKilledAndReapedAtTheLimit) {
  quorvan::testing::TemporaryDirectory dir;
  auto path = script(dir.path(), "hang.sh", "echo partial; exec sleep 600");
  ChildRun run = run_hidden_program({path, {}}, 300ms);
  EXPECT_EQ(run.end, ChildRun::End::timed_out);
  EXPECT_TRUE(run.output.empty());
}

TEST(HiddenProgram, ARelativeNameIsNeverLookedUpOnTheSearchPath) {
  EXPECT_EQ(run_hidden_program({"sh", {"-c", "echo planted"}}, 10s).end,
            ChildRun::End::not_started);
  EXPECT_EQ(run_hidden_program({"/nonexistent/reg.exe", {}}, 10s).end,
            ChildRun::End::not_started);
}

}  // namespace
}  // namespace quorvan::platform
