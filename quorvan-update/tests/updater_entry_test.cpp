// The updater's entry: each command line reaches exactly one mode, and every refusal ends with
// exit code 1 and its reason after "Error: ".

#include "quorvan_update/updater_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/processes/run_program.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

// Calls updater_main in-process with lists of arguments and checks the exit code it returns and
// the text it writes to the error stream. EntryMachine gives each of these tests a temporary
// machine root, points ProgramData into it and creates the maintenance folder that completion
// paths are judged against. The last test starts the built program as a process of its own and
// hands it ProgramData directly.
struct EntryMachine {
  EntryMachine() {
    // With both Program Files variables unset, the close-apps case whose completion path is
    // accepted stops at "Program Files missing" and goes no further, whatever the host machine has
    // set.
    environment.set("ProgramData", program_data().string())
        .unset("ProgramW6432")
        .unset("ProgramFiles");
    fs::create_directories(maintenance());
  }
  fs::path program_data() const { return machine.root() / "ProgramData"; }
  fs::path maintenance() const { return program_data() / "Quorvan" / "Runtime" / "Maintenance"; }

  // Declared before the environment, so it is built first and destroyed last; the constructor body
  // needs both.
  test::TemporaryMachine machine;
  testing::ScopedEnvironment environment;
};

TEST(UpdaterEntry, EachCommandLineEndsInItsModesWords) {
  EntryMachine m;
  const std::string done = (m.maintenance() / "done").string();
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--update-window"}, "missing update version"},
      {{"--update-window", "1.2.3", "x"}, "unexpected update window arguments"},
      {{"--update-window", "v1.2.3"}, "invalid semantic version \"v1.2.3\""},
      {{"--update-window", "01.2.3"}, "invalid semantic version \"01.2.3\""},
      {{"--update-window", "1.2.\xff"}, "invalid semantic version \"\""},
      // The window option wins whatever follows it.
      {{"--update-window", "--installer-close-apps"},
       "invalid semantic version \"--installer-close-apps\""},
      {{"--installer-close-apps"}, "Invalid maintenance arguments"},
      {{"--installer-close-apps", done, "x"}, "Invalid maintenance arguments"},
      {{"--installer-close-apps", (m.maintenance() / "DONE").string()},
       "Invalid maintenance completion path"},
      {{"--installer-close-apps", (m.program_data() / "done").string()},
       "Invalid maintenance completion path"},
      {{"--installer-close-apps", done}, "Program Files missing"},
      {{"--maintenance-agent", "42", "1"}, "Invalid restart agent arguments"},
      {{"--maintenance-agent", "42", "1", done, "x"}, "Invalid restart agent arguments"},
      {{"--maintenance-agent", "\xff", "1", done}, "Invalid PID"},
      {{"--maintenance-agent", "-1", "1", done}, "invalid digit in number"},
      {{"--maintenance-agent", "", "1", done}, "cannot parse a number from empty text"},
      {{"--maintenance-agent", "4294967296", "1", done}, "number too large"},
      {{"--maintenance-agent", "42", "\xff", done}, "Invalid process identity"},
      {{"--maintenance-agent", "42", "1x", done}, "invalid digit in number"},
      {{"--maintenance-agent", "+42", "18446744073709551615", (m.maintenance() / "DONE").string()},
       "Invalid maintenance completion path"},
  };
  // The table also fixes the order of the checks. In the last case "+42" and 18446744073709551615,
  // the largest 64-bit value, both parse, so the completion path is what gets refused; 4294967296
  // is one more than 32 bits hold and fails as a PID.
  for (const auto& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(updater_main(c.arguments, err, compiled_release_data()), 1) << c.arguments[0];
    // Compares the whole text, so a second line or a missing newline fails too.
    EXPECT_EQ(err.str(), "Error: " + c.error + "\n") << c.arguments[0];
  }
}

// Options match by exact text: another letter case is the service dispatcher's, which a start
// from a shell cannot connect.
TEST(UpdaterEntry, AnyOtherCommandLineIsTheServiceDispatcherWhichAShellStartRefuses) {
  EntryMachine m;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--Update-Window", "1.2.3"}, {"--maintenance-agent\xff"}}) {
    std::ostringstream err;
    EXPECT_EQ(updater_main(arguments, err, compiled_release_data()), 1);
    // 1063 is the Windows error for a process that the service control manager did not start.
    EXPECT_NE(err.str().find("(os error 1063)"), std::string::npos) << err.str();
    EXPECT_EQ(err.str().rfind("Error: ", 0), 0u);
  }
}

TEST(UpdaterEntry, ALinkOnTheMaintenancePathIsRefused) {
  EntryMachine m;
  const fs::path real = m.program_data() / "Quorvan" / "Runtime" / "Elsewhere";
  // The folder moves and a link takes its old name, so the path still leads to a real directory
  // and only the link can be the reason for the refusal.
  fs::rename(m.maintenance(), real);
  fs::create_directory_symlink(real, m.maintenance());
  auto valid = validate_completion_path(m.maintenance() / "done");
  ASSERT_FALSE(valid.ok());
  EXPECT_EQ(valid.error().message, "Maintenance path contains a reparse point");
}

TEST(UpdaterProgram, FromAShellItFailsAndCreatesNothing) {
  test::TemporaryMachine machine;
  const fs::path program_data = machine.root() / "ProgramData";
  fs::create_directories(program_data);
  const auto run =
      test::run_program_output({QUORVAN_UPDATER_PROGRAM}, {"ProgramData=" + program_data.string()});
  EXPECT_EQ(run.status, 1);
  // Not even the Quorvan folder may appear: a start outside the service manager must end before
  // any folder or log is made.
  EXPECT_TRUE(fs::is_empty(program_data));
}

}  // namespace
}  // namespace quorvan::quorvan_update
