#include "platform/ipc/fence_events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <vector>

#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FencedGame {
  test::TemporaryMachine machine;
  fs::path file = machine.root() / "C" / "Games" / "a.exe";
  std::shared_ptr<FencedExecutable> fenced;
  std::vector<bool> told;

  FencedGame() {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "game";
    auto made = fence_game_executable("C:\\Games\\a.exe");
    quorvan::testing::required(made);
    fenced = std::make_shared<FencedExecutable>(std::move(made).value());
    fenced->fence->authority = [this](bool bound_elapsed) { told.push_back(bound_elapsed); };
  }
};

// Each way the file can go while fenced is heard without anyone comparing it, and told once.
TEST(FenceEvents, AChangedReplacedOrRemovedFileIsHeardAndToldOnce) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"written", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "patched"; }},
      {"replaced by rename",
       [](const fs::path& f) {
         std::ofstream(f.string() + ".new") << "other";
         fs::rename(f.string() + ".new", f);
       }},
      {"removed", [](const fs::path& f) { fs::remove(f); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    FencedGame game;
    boost::asio::io_context io;
    auto events = watch_fence_events(io.get_executor(), game.fenced);
    ASSERT_TRUE(events.ok());
    io.poll();
    EXPECT_TRUE(game.told.empty());  // nothing happened yet
    change(game.file);
    // The runtime runs only until the event was heard: no timer compares the file.
    boost::asio::steady_timer limit(io, 5s);
    limit.async_wait([&](const boost::system::error_code&) { io.stop(); });
    while (game.told.empty() && !io.stopped()) io.run_one();
    EXPECT_EQ(game.told, (std::vector<bool>{false}));
    EXPECT_TRUE(fence_lost_or_changed(*game.fenced));
    EXPECT_EQ(game.told.size(), 1u);  // a later comparison tells no one again
  }
}

// A file changed before the watch began breaks the fence at the start; a closed watch hears
// nothing more.
TEST(FenceEvents, AnEarlierChangeIsToldAtTheStartAndAClosedWatchHearsNothing) {
  {
    FencedGame game;
    std::ofstream(game.file, std::ios::app) << "patched";
    boost::asio::io_context io;
    auto events = watch_fence_events(io.get_executor(), game.fenced);
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(game.told, (std::vector<bool>{false}));
  }
  FencedGame game;
  boost::asio::io_context io;
  auto events = watch_fence_events(io.get_executor(), game.fenced);
  ASSERT_TRUE(events.ok());
  (*events)->close();
  io.poll();
  std::ofstream(game.file, std::ios::app) << "patched";
  io.restart();
  io.poll();
  EXPECT_TRUE(game.told.empty());
  EXPECT_EQ(io.run(), 0u);  // nothing is left waiting
}

}  // namespace
}  // namespace quorvan::platform
