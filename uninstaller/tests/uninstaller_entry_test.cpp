// The uninstaller as the Apps list, its own elevated relaunch and the RunOnce continuation start
// it: which command lines it takes, what it proves of itself, and what the continuation and the
// client's autostart are left as after each outcome of the removal.

#include "uninstaller/uninstaller_entry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/processes/exit_codes.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/model/user_interaction.hpp"
#include "quorvan_enrollment/installer/public_uninstall.hpp"
#include "quorvan_migration/removal/uninstall_entry.hpp"
#include "support/installed_root.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "uninstaller/removal_handoff.hpp"

namespace quorvan::uninstaller {
namespace {

constexpr std::uint32_t kIconWarning = 0x10030;
constexpr std::uint32_t kIconInformation = 0x10040;

std::string report(int code) {
  return "{\"code\":" + std::to_string(code) +
         ",\"schema\":\"quorvan-public-uninstall/1\"}\n";
}

// The exit code the program meant, read back from its exit status.
std::uint32_t code_of(const quorvan::test::ProgramOutput& run) {
  return platform::exchanged_exit_code(static_cast<std::uint32_t>(run.status));
}

TEST(UninstallerArguments, OnlyTheFourCommandLinesAreTaken) {
  const struct {
    std::vector<std::string> arguments;
    std::optional<UninstallerOptions> options;
  } cases[] = {
      {{}, UninstallerOptions{false, false}},
      {{"--after-restart"}, UninstallerOptions{false, true}},
      {{"--elevated"}, UninstallerOptions{true, false}},
      {{"--elevated", "--after-restart"}, UninstallerOptions{true, true}},
      {{"--after-restart", "--elevated"}, std::nullopt},
      {{"--uninstall"}, std::nullopt},
      {{"--Elevated"}, std::nullopt},
      {{"--elevated", "--after-restart", "x"}, std::nullopt},
      {{"--elevated", "x"}, std::nullopt},
      {{"a", "b", "c"}, std::nullopt},
      {{""}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_uninstaller_arguments(c.arguments), c.options)
        << (c.arguments.empty() ? "(none)" : c.arguments[0]);
  }
}

TEST(UninstallerProgram, ACommandLineItDoesNotTakeExitsTwoAndShowsNothing) {
  quorvan::test::TemporaryMachine machine;
  const auto run = quorvan::test::run_program_output({QUORVAN_UNINSTALLER_PROGRAM, "a", "b", "c"});
  EXPECT_EQ(run.status, kRefusedCommandLine);
  EXPECT_TRUE(platform::shown_messages().empty());
  EXPECT_FALSE(migration::uninstall_continuation_present());
}

class Uninstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the protected folders belong to the administrator";
    ASSERT_TRUE(root_.ready);
    root_.put_client_autostart();
    ASSERT_TRUE(root_.client_autostart().has_value());
  }
  quorvan::test::ProgramOutput run(std::vector<std::string> arguments = {}) const {
    arguments.insert(arguments.begin(), root_.uninstaller().string());
    return quorvan::test::run_program_output(std::move(arguments));
  }
  std::string continuation() const {
    auto drive = platform::system_drive_path(root_.uninstaller());
    return "\"" + (drive.ok() ? drive.value() : std::string()) + "\" --after-restart";
  }
  test::InstalledRoot root_;
};

TEST_F(Uninstaller, ACopyOutsideTheInstallFolderIsRefusedEvenForAnAdministrator) {
  const auto refused = quorvan::test::run_program_output({QUORVAN_UNINSTALLER_PROGRAM});
  EXPECT_EQ(code_of(refused), kHandOffFailed);
  EXPECT_EQ(platform::shown_messages(),
            (std::vector<platform::ShownMessage>{
                {kIconWarning, "Quorvan", std::string(kVerificationFailedMessage)}}));
  EXPECT_FALSE(root_.run_once().has_value());
  EXPECT_TRUE(root_.tool_runs().empty());
}

TEST_F(Uninstaller, AnInstalledCopyOfAnotherContentIsRefusedByTheFullCheck) {
  // The record names other bytes than the installed program's.
  root_.release.members.back().sha256.fill(9);
  ASSERT_TRUE(root_.put_recovery_tool(report(0), 0));
  EXPECT_EQ(code_of(run()), kHandOffFailed);
  EXPECT_EQ(platform::shown_messages().size(), 1u);
  EXPECT_TRUE(root_.tool_runs().empty());
  EXPECT_FALSE(root_.run_once().has_value());
}

TEST_F(Uninstaller, ARemovalNeedingARestartGoesOnAtTheNextSignInThroughItsRunOnceValue) {
  ASSERT_TRUE(root_.put_recovery_tool(report(3010), 0));
  EXPECT_EQ(code_of(run()), 3010u);
  EXPECT_EQ(root_.run_once(), continuation());
  EXPECT_FALSE(root_.client_autostart().has_value());

  // At the sign-in the system runs the continuation's command.
  ASSERT_TRUE(root_.put_recovery_tool(report(0), 0));
  EXPECT_EQ(code_of(run({"--after-restart"})), 0u);
  EXPECT_FALSE(root_.run_once().has_value());
  EXPECT_EQ(root_.tool_runs(), (std::vector<std::string>{"--uninstall-launched",
                                                          "--uninstall-launched --after-restart"}));
  EXPECT_TRUE(platform::shown_messages().empty());

  // A continuation that finds the removal already done only drops the autostart.
  ASSERT_TRUE(migration::delete_uninstall_key().ok());
  root_.put_client_autostart();
  EXPECT_EQ(code_of(run({"--after-restart"})), 0u);
  EXPECT_FALSE(root_.client_autostart().has_value());
  EXPECT_EQ(root_.tool_runs().size(), 2u);
}

TEST_F(Uninstaller, AnUnfinishedRemovalKeepsTheContinuationAndTheAutostart) {
  for (const int code : {4, 23, 25}) {
    ASSERT_TRUE(root_.put_recovery_tool(report(code), 0));
    EXPECT_EQ(code_of(run()), static_cast<std::uint32_t>(code));
    EXPECT_EQ(root_.run_once(), continuation());
    EXPECT_TRUE(root_.client_autostart().has_value());
  }
  EXPECT_TRUE(platform::shown_messages().empty());
}

TEST_F(Uninstaller, TheElevatedRelaunchOnlyHandsTheRemovalOver) {
  ASSERT_TRUE(root_.put_recovery_tool(report(0), 0));
  EXPECT_EQ(code_of(run({"--elevated", "--after-restart"})), 0u);
  EXPECT_EQ(root_.tool_runs(), (std::vector<std::string>{"--uninstall-launched --after-restart"}));
  // The books are the relaunching parent's.
  EXPECT_FALSE(root_.run_once().has_value());
  EXPECT_TRUE(root_.client_autostart().has_value());
}

TEST_F(Uninstaller, WithoutElevationItRelaunchesThroughThePromptAndKeepsTheBooks) {
  ASSERT_TRUE(root_.put_recovery_tool(report(0), 0));
  root_.run_unelevated();

  // The prompt declined: the continuation this run wrote goes again, silently.
  root_.decline_elevation();
  EXPECT_EQ(code_of(run()), quorvan_enrollment::kUninstallDeclined);
  EXPECT_FALSE(root_.run_once().has_value());
  EXPECT_TRUE(platform::shown_messages().empty());

  // Declined in a continuation: the user is told the product stays.
  EXPECT_EQ(code_of(run({"--after-restart"})), quorvan_enrollment::kUninstallDeclined);
  EXPECT_EQ(platform::shown_messages(),
            (std::vector<platform::ShownMessage>{
                {kIconInformation, "Quorvan", std::string(quorvan_enrollment::kNotRemovedMessage)}}));
  EXPECT_FALSE(root_.run_once().has_value());

  // A relaunch that still has no administrator rights is refused by the relaunched copy; the
  // continuation stays for a later attempt.
  std::filesystem::remove(root_.machine.root() / "desktop" / "elevation");
  EXPECT_EQ(code_of(run()), kHandOffFailed);
  const auto shown = platform::shown_messages();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], (platform::ShownMessage{kIconWarning, "Quorvan",
                                              std::string(quorvan_enrollment::kNotAdministratorMessage)}));
  EXPECT_EQ(root_.run_once(), continuation());
  EXPECT_TRUE(root_.client_autostart().has_value());
  EXPECT_TRUE(root_.tool_runs().empty());

  // One that was there before a declined run stays.
  root_.decline_elevation();
  EXPECT_EQ(code_of(run()), quorvan_enrollment::kUninstallDeclined);
  EXPECT_EQ(root_.run_once(), continuation());
}

}  // namespace
}  // namespace quorvan::uninstaller
