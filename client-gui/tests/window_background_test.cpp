/*
 * Checks the pixels a window produces when a half-transparent ImGui background covers all or part
 * of it. The fixture opens the window with frame capture on, draw() renders a frame, and pixel()
 * reads the latest capture, so a test has to draw before it reads.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/gui_window.hpp"
#include "testing/temporary_machine.hpp"
#include "testing/xvfb_display.hpp"

namespace quorvan::client_gui {
namespace {

// A window drawing one ImGui window of a translucent background over part or all of the display,
// and an opaque square in it; what the frame reads back.
class WindowBackground : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::GuiWindowOptions options;
    options.title = "Quorvan window background test";
    options.width = 200;
    options.height = 150;
    options.font_sizes = {13};
    auto opened = platform::GuiWindow::open(options);
    // A fatal failure here keeps the test body from running, so the tests never use a null
    // window_.
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    window_ = std::move(*opened);
    window_->capture_frames(true);
  }

  void draw(float background_width) {
    window_->draw_frame([background_width](platform::GuiWindow&) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(background_width, 150));
      // A border would tint the edge pixels and rounded corners would leave the window's corners
      // uncovered, which would disturb the samples taken near them.
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
      ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.4F, 0.6F, 0.8F, 0.5F));
      ImGui::Begin("##background", nullptr, ImGuiWindowFlags_NoDecoration);
      // Draw list coordinates are display coordinates; they match the window's own because it sits
      // at (0, 0).
      ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(20, 20), ImVec2(60, 60),
                                                IM_COL32(255, 0, 0, 255));
      ImGui::End();
      ImGui::PopStyleColor();
      ImGui::PopStyleVar(2);
    });
  }

  std::array<int, 3> pixel(int x, int y) const {
    const auto& captured = window_->last_capture();
    // Four bytes per pixel, rows from the top: in a capture 200 wide, (150, 100) starts at byte
    // (100 * 200 + 150) * 4 = 80600. Alpha is dropped.
    const auto* p = &captured.rgba[(static_cast<std::size_t>(y) * captured.width + x) * 4];
    return {p[0], p[1], p[2]};
  }

  // Allows a difference of one per channel, since 0.6 * 0.5 * 255 = 76.5 may end up as 76 or 77.
  static bool near(std::array<int, 3> seen, std::array<int, 3> expected) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(seen[i] - expected[i]) > 1) return false;
    }
    return true;
  }

  // Members are destroyed in reverse order, so the window goes before the display and the machine.
  test::TemporaryMachine machine_;
  test::XvfbDisplay display_;
  std::unique_ptr<platform::GuiWindow> window_;
};

// Half of (0.4, 0.6, 0.8) over the black the frame starts from.
constexpr std::array<int, 3> kHalfBackground{51, 77, 102};

TEST_F(WindowBackground, AWholeWindowBackgroundLeavesItsColourOverBlackUnderWhatIsDrawnOnIt) {
  draw(200);
  draw(200);
  EXPECT_TRUE(near(pixel(150, 100), kHalfBackground));
  EXPECT_TRUE(near(pixel(2, 2), kHalfBackground));
  EXPECT_TRUE(near(pixel(198, 148), kHalfBackground));
  // The square is opaque, so nothing of the background mixes in and the match can be exact.
  EXPECT_EQ(pixel(40, 40), (std::array<int, 3>{255, 0, 0}));
}

TEST_F(WindowBackground, ABackgroundOverPartOfTheWindowLeavesTheRestBlack) {
  draw(100);
  draw(100);
  EXPECT_TRUE(near(pixel(50, 100), kHalfBackground));
  // x = 150 lies beyond the 100-wide background, where no blending takes place.
  EXPECT_EQ(pixel(150, 100), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(pixel(40, 40), (std::array<int, 3>{255, 0, 0}));
}

}  // namespace
}  // namespace quorvan::client_gui
