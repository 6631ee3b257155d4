#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/window_list.hpp"
#include "testing/xvfb_display.hpp"
#include "testing/run_program.hpp"
#include "testing/spawned_program.hpp"
#include "testing/temporary_machine.hpp"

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

}  // namespace
}  // namespace quorvan::client_gui
