/*
 * Checks how a saved window position is fitted to the monitors present, written at close and
 * applied at start. The first test calls the placement function on plain rectangles; the others
 * run a client whose position file is prepared by a callback, then compare the window's position
 * or the file's bytes.
 */
#include "client_gui/window/window_position.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/client_window.hpp"

namespace quorvan::client_gui {
namespace {

using Rect = client_gui::GuiWindow::ScreenRect;

std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WindowPosition, ASavedPlaceIsPulledOntoTheMonitorItMeets) {
  // Left, top, right, bottom: the second monitor spans x from -1280 to 0 and y from -200 to 824,
  // so negative positions are valid.
  const std::vector<Rect> monitors{{0, 0, 1920, 1040}, {-1280, -200, 0, 824}};
  struct Case {
    WindowPoint saved;
    std::optional<WindowPoint> placed;
  };
  // Too far right or down, the position is held 96 and 32 short of the edges: (1900, 1030) becomes
  // (1824, 1008). Too far left or up, it stops at the edge itself.
  const Case cases[] = {
      {{100, 120}, WindowPoint{100, 120}},
      {{1900, 1030}, WindowPoint{1920 - 96, 1040 - 32}},  // partly off the right and bottom
      {{-1000, -150}, WindowPoint{-1000, -150}},          // the monitor left of the primary one
      {{-1300, -210}, WindowPoint{-1280, -200}},          // above and left of its work area
      {{5000, 5000}, std::nullopt},                       // the monitor has gone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(placed_window_position(c.saved, monitors), c.placed)
        << c.saved.first << "," << c.saved.second;
  }
  EXPECT_FALSE(placed_window_position({0, 0}, {}));
}

TEST(WindowPosition, TheMovedWindowIsSavedOnCloseAndAShortFileIsIgnored) {
  test::ClientWindow client(test::ClientWindow::backend_config(),
                            [](const std::filesystem::path& local) {
                              // Seven bytes, one short of a full position.
                              std::ofstream(local / "Quorvan" / "window-position",
                                            std::ios::binary)
                                  << std::string("\x01\x02\x03\x04\x05\x06\x07", 7);
                            });
  ASSERT_TRUE(client.ready()) << client.failure();
  const auto file = client.local_app_data() / "Quorvan" / "window-position";
  client.window().move_to(100, 120);
  ASSERT_TRUE(client.frames_until([&] {
    return client.window().normal_position() == std::pair{100, 120};
  }, 200));
  // Moving writes nothing.
  EXPECT_EQ(read_bytes(file).size(), 7u);
  client.window().request_close();
  client.frame();
  // Two little-endian four-byte values, x then y: 0x64 is 100, 0x78 is 120. The literal holds zero
  // bytes, so without the explicit length the string would end after the first byte.
  EXPECT_EQ(read_bytes(file), std::string("\x64\x00\x00\x00\x78\x00\x00\x00", 8));
}

TEST(WindowPosition, AValidFileMovesTheWindowAtStart) {
  test::ClientWindow client(test::ClientWindow::backend_config(),
                            [](const std::filesystem::path& local) {
                              std::ofstream(local / "Quorvan" / "window-position",
                                            std::ios::binary)
                                  << std::string("\x28\x00\x00\x00\x32\x00\x00\x00", 8);
                            });
  ASSERT_TRUE(client.ready()) << client.failure();
  // 0x28 and 0x32 in the file are 40 and 50.
  EXPECT_TRUE(client.frames_until([&] {
    return client.window().normal_position() == std::pair{40, 50};
  }, 200));
}

}  // namespace
}  // namespace quorvan::client_gui
