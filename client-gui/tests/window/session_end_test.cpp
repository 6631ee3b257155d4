#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "platform/processes/process_identity.hpp"
#include "platform/processes/window_list.hpp"
#include "testing/processes/spawned_program.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/processes/xvfb_display.hpp"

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

// Whether `pid` has a handler of its own for SIGTERM (its SigCgt mask in /proc): the window is
// listed a moment before the client starts watching for the session's end.
bool catches_sigterm(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const auto mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGTERM - 1) & 1U) != 0;
  }
  return false;
}

TEST_F(SessionEndTest, SigtermEndsTheClientThroughItsOwnQuit) {
  ASSERT_FALSE(display.name().empty());
  testing::SpawnedProgram client({kProgram}, env);
  ASSERT_TRUE(started(client));
  const auto limit = std::chrono::steady_clock::now() + kStartLimit;
  while (!catches_sigterm(client.pid()) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(catches_sigterm(client.pid()));
  std::vector<std::string> lines;
  // Killed by the signal it would report -1: 0 is the client's own orderly end.
  EXPECT_EQ(client.stop(lines), 0);
}

// A SIGTERM sent the moment the client's handler shows in its status, as early as anyone can
// send one that the client handles, still ends it through its own quit: the handler never
// finds the session's end unwatched. Each run reads the status without pausing so that the
// signal follows the handler at once; a lost signal leaves the client running, which the bounded
// wait for its end reports.
TEST_F(SessionEndTest, ASigtermTheMomentTheHandlerIsInStillEndsTheClient) {
  ASSERT_FALSE(display.name().empty());
  for (int run = 0; run < 5; ++run) {
    testing::SpawnedProgram client({kProgram, "--background"}, env);
    ASSERT_GT(client.pid(), 0);
    auto process = platform::ProcessHandle::open(static_cast<std::uint32_t>(client.pid()));
    ASSERT_TRUE(process);
    const auto limit = std::chrono::steady_clock::now() + kStartLimit;
    while (!catches_sigterm(client.pid()) && std::chrono::steady_clock::now() < limit) {
    }
    ASSERT_TRUE(catches_sigterm(client.pid())) << run;
    ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    pollfd ended{process->exit_descriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kStartLimit).count())), 1)
        << "run " << run << ": the client still runs after its SIGTERM";
    std::vector<std::string> lines;
    EXPECT_EQ(client.finish(lines), 0) << run;
  }
}

}  // namespace
}  // namespace quorvan::client_gui
