#include "drawn_pixels.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <cstdint>

namespace quorvan::client_gui {
namespace {

// A context of the test's own, no window: the atlas is built and kept on the CPU.
class DrawnPixelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = ImGui::GetCurrentContext();
    context_ = ImGui::CreateContext();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  void TearDown() override {
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous_);
  }

  // A quad of `colour` sampling the atlas's white pixel, as two triangles.
  static std::array<ImDrawVert, 4> quad(ImVec2 low, ImVec2 high, ImU32 colour) {
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    return {ImDrawVert{low, white, colour}, ImDrawVert{ImVec2(high.x, low.y), white, colour},
            ImDrawVert{high, white, colour}, ImDrawVert{ImVec2(low.x, high.y), white, colour}};
  }
  static constexpr std::array<ImDrawIdx, 6> kQuad{0, 1, 2, 0, 2, 3};

  ImGuiContext* previous_ = nullptr;
  ImGuiContext* context_ = nullptr;
};

// A translucent quad over a ground: the pixels whose centres it covers (one on its left edge
// included) are its colour blended over the ground, the rest the ground; the same quad whole
// pixels away gives the same pixels there, and over another ground other pixels.
TEST_F(DrawnPixelsTest, WhatATriangleLeavesIsItsBlendOverTheGroundWhereverItLies) {
  constexpr ImU32 kGround = IM_COL32(0, 0, 200, 255);
  const auto red = quad(ImVec2(10.5F, 10), ImVec2(13, 12), IM_COL32(255, 0, 0, 128));
  const auto drawn = drawn_pixels(red, kQuad, 9, 9, 6, 4, kGround);
  ASSERT_TRUE(drawn.has_value());
  for (int y = 9; y < 13; ++y) {
    for (int x = 9; x < 15; ++x) {
      const bool covered = x >= 10 && x < 13 && y >= 10 && y < 12;
      EXPECT_EQ(drawn->at(x, y), covered ? IM_COL32(128, 0, 100, 255) : kGround) << x << ", " << y;
    }
  }
  const auto away = quad(ImVec2(13.5F, 12), ImVec2(16, 14), IM_COL32(255, 0, 0, 128));
  const auto moved = drawn_pixels(away, kQuad, 12, 11, 6, 4, kGround);
  ASSERT_TRUE(moved.has_value());
  for (int y = 9; y < 13; ++y) {
    for (int x = 9; x < 15; ++x) EXPECT_EQ(moved->at(x + 3, y + 2), drawn->at(x, y));
  }
  const auto other = drawn_pixels(red, kQuad, 9, 9, 6, 4, IM_COL32(0, 200, 0, 255));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->at(11, 10), IM_COL32(128, 100, 0, 255));
  EXPECT_EQ(other->at(9, 9), IM_COL32(0, 200, 0, 255));
}

}  // namespace
}  // namespace quorvan::client_gui
