#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/window_list.hpp"
#include "testing/spawned_program.hpp"
#include "testing/temporary_machine.hpp"
#include "testing/xvfb_display.hpp"

namespace quorvan::client_gui {
namespace {

const std::string kProgram = std::string(QUORVAN_BINARY_DIR) + "/client-gui/QuorvanClient";
// Far beyond a start under the sanitizers on a loaded machine; the wait ends with the window.
constexpr auto kStartLimit = std::chrono::seconds(60);

class SessionEndTest : public ::testing::Test {
 protected:
  std::optional<platform::ListedWindow> started(testing::SpawnedProgram& client) {
    auto window = platform::find_window("Quorvan", std::chrono::steady_clock::now() + kStartLimit);
    if (window) {
      EXPECT_EQ(window->pid, static_cast<std::uint32_t>(client.pid()));
    }
    return window;
  }
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  std::vector<std::string> env{"LOCALAPPDATA=" + (machine.root() / "local").string()};
};

TEST_F(SessionEndTest, TheSessionMayEndAndItsEndClosesTheClient) {
  ASSERT_FALSE(display.name().empty());
  testing::SpawnedProgram client({kProgram}, env);
  auto window = started(client);
  ASSERT_TRUE(window);
  EXPECT_EQ(platform::send_window_message(*window, platform::WindowMessage::query_end_session,
                                          std::chrono::seconds(30)),
            platform::WindowAnswer::answered);
  EXPECT_EQ(platform::send_window_message(*window, platform::WindowMessage::end_session,
                                          std::chrono::seconds(30)),
            platform::WindowAnswer::answered);
  std::vector<std::string> lines;
  EXPECT_EQ(client.finish(lines), 0);
}

TEST_F(SessionEndTest, SigtermEndsTheClientThroughItsOwnQuit) {
  ASSERT_FALSE(display.name().empty());
  testing::SpawnedProgram client({kProgram}, env);
  ASSERT_TRUE(started(client));
  std::vector<std::string> lines;
  // Killed by the signal it would report -1: 0 is the client's own orderly end.
  EXPECT_EQ(client.stop(lines), 0);
}

}  // namespace
}  // namespace quorvan::client_gui
