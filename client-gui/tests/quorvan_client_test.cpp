#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fstream>

#include "platform/model/user_interaction.hpp"
#include "platform/processes/window_list.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/processes/xvfb_display.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/processes/spawned_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

const std::string kProgram = std::string(QUORVAN_BINARY_DIR) + "/client-gui/QuorvanClient";
// Far beyond a start under the sanitizers on a loaded machine; the wait ends with the window.
constexpr auto kStartLimit = std::chrono::seconds(60);

std::size_t windows_titled(std::string_view title) {
  std::size_t count = 0;
  for (const auto& window : platform::list_windows()) count += window.title == title ? 1 : 0;
  return count;
}

class QuorvanClientTest : public ::testing::Test {
 protected:
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  std::vector<std::string> env{"LOCALAPPDATA=" + (machine.root() / "local").string()};
};

TEST_F(QuorvanClientTest, ASecondStartLeavesTheOneWindowAndEndsWithZero) {
  ASSERT_FALSE(display.name().empty());
  testing::SpawnedProgram first({kProgram}, env);
  auto window = platform::find_window("Quorvan", std::chrono::steady_clock::now() + kStartLimit);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->pid, static_cast<std::uint32_t>(first.pid()));

  auto second = test::run_program_output({kProgram}, env);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(windows_titled("Quorvan"), 1U);
  // Closed as its player would close it, the client ends with 0 and its window is gone.
  EXPECT_EQ(platform::send_window_message(*window, platform::WindowMessage::close,
                                          std::chrono::seconds(30)),
            platform::WindowAnswer::answered);
  std::vector<std::string> lines;
  EXPECT_EQ(first.finish(lines), 0);
  EXPECT_EQ(windows_titled("Quorvan"), 0U);
}

TEST_F(QuorvanClientTest, InTheBackgroundWithoutATrayTheWindowStillOpens) {
  ASSERT_FALSE(display.name().empty());
  testing::SpawnedProgram client({kProgram, "--background"}, env);
  auto window = platform::find_window("Quorvan", std::chrono::steady_clock::now() + kStartLimit);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->pid, static_cast<std::uint32_t>(client.pid()));
  std::vector<std::string> lines;
  client.stop(lines);
}

TEST_F(QuorvanClientTest, TheDemonstrationModeReadsItsArgumentsBeforeAnyInstanceCheck) {
  // Every argument after the program path is the demonstration's, the word itself anywhere.
  auto run = test::run_program_output({kProgram, "x", "--ui-demo"}, env);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.errors, "--ui-demo: unknown argument x\n");
  EXPECT_EQ(windows_titled("Quorvan"), 0U);
}

// A client that cannot make its session's instance marker (here a file stands where the
// session's folder of named objects belongs) or cannot open its window says why, on standard
// error and in a message box, and ends with 1, never silently with 0.
TEST_F(QuorvanClientTest, AClientThatCannotStartSaysWhyAndEndsWithOne) {
  ASSERT_FALSE(display.name().empty());
  std::ofstream(machine.root() / "session-objects") << "not a folder";
  auto blocked = test::run_program_output({kProgram}, env);
  EXPECT_EQ(blocked.status, 1);
  const std::string marker =
      "Quorvan could not start: it could not create its session's instance marker "
      "(Local\\Quorvan-Single-Instance): ";
  EXPECT_EQ(blocked.errors.rfind("Error: " + marker, 0), 0U) << blocked.errors;
  EXPECT_EQ(windows_titled("Quorvan"), 0U);
  std::filesystem::remove(machine.root() / "session-objects");

  quorvan::testing::ScopedEnvironment no_display;
  no_display.set("DISPLAY", ":9999");
  auto windowless = test::run_program_output({kProgram}, env);
  EXPECT_EQ(windowless.status, 1);
  EXPECT_EQ(windowless.errors.rfind("Error: Quorvan could not open its window: ", 0), 0U)
      << windowless.errors;

  const auto shown = platform::shown_messages();
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[0].caption, "Quorvan");
  EXPECT_EQ(shown[0].text.rfind(marker, 0), 0U) << shown[0].text;
  EXPECT_EQ(shown[0].flags & 0xFFU, platform::kMbIconError);
  EXPECT_EQ(shown[1].text.rfind("Quorvan could not open its window: ", 0), 0U) << shown[1].text;
}

}  // namespace
}  // namespace quorvan::client_gui
