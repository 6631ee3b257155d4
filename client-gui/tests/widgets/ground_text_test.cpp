#include "ground_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvan::client_gui {
namespace {

// A context of the test's own, no window: the draw lists need only its shared data and atlas.
class GroundTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = ImGui::GetCurrentContext();
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
    io.DisplaySize = ImVec2(400, 300);
    io.DeltaTime = 1.0F / 60;
    ImGui::NewFrame();
    list_ = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
    list_->_ResetForNewFrame();
    list_->PushTextureID(io.Fonts->TexID);
    list_->PushClipRect(ImVec2(0, 0), ImVec2(400, 300));
    splitter_.Split(list_.get(), 2);
    splitter_.SetCurrentChannel(list_.get(), 1);
  }
  void TearDown() override {
    splitter_.ClearFreeMemory();
    list_.reset();
    ImGui::EndFrame();
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous_);
  }

  // A glyph's quad as the font writes one, sampling the atlas away from its white pixel.
  void glyph(ImVec2 low, ImVec2 high, ImVec2 uv_low = ImVec2(0.5F, 0.5F),
             ImVec2 uv_high = ImVec2(0.6F, 0.6F)) {
    list_->PrimReserve(6, 4);
    list_->PrimRectUV(low, high, uv_low, uv_high, kText);
  }

  // The atlas's coverage at `uv`, filtered linearly between its pixels.
  static float atlas_alpha(ImVec2 uv) {
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const auto texel = [&](int x, int y) {
      x = std::clamp(x, 0, atlas.TexWidth - 1);
      y = std::clamp(y, 0, atlas.TexHeight - 1);
      return static_cast<float>(
                 (atlas.TexPixelsRGBA32[y * atlas.TexWidth + x] >> IM_COL32_A_SHIFT) & 0xFF) /
             255.0F;
    };
    const float x = uv.x * static_cast<float>(atlas.TexWidth) - 0.5F;
    const float y = uv.y * static_cast<float>(atlas.TexHeight) - 0.5F;
    const int ix = static_cast<int>(std::floor(x));
    const int iy = static_cast<int>(std::floor(y));
    const float tx = x - std::floor(x);
    const float ty = y - std::floor(y);
    return (texel(ix, iy) * (1 - tx) + texel(ix + 1, iy) * tx) * (1 - ty) +
           (texel(ix, iy + 1) * (1 - tx) + texel(ix + 1, iy + 1) * tx) * ty;
  }

  // The colour of the plain rectangle of the fill that covers the pixel centre (x, y); none
  // when none does.
  std::optional<ImU32> fill_colour(float x, float y) const {
    for (const ImDrawCmd& cmd : list_->CmdBuffer) {
      for (unsigned t = 0; t + 5 < cmd.ElemCount; t += 6) {
        const ImDrawVert& a =
            list_->VtxBuffer[list_->IdxBuffer[static_cast<int>(cmd.IdxOffset + t)]];
        const ImDrawVert& c =
            list_->VtxBuffer[list_->IdxBuffer[static_cast<int>(cmd.IdxOffset + t + 2)]];
        if (x >= a.pos.x && x < c.pos.x && y >= a.pos.y && y < c.pos.y) return a.col;
      }
    }
    return std::nullopt;
  }

  // A line of three glyphs from x 20 to 38, rows 20 to 30 but the middle one's `middle`, drawn on
  // a ground that keeps clear of `corner`, its glyphs retextured as `glyphs_`: the boxes placed.
  std::vector<GroundBox> draw_line_clear_of(GroundBox middle, GroundBox corner) {
    glyph(ImVec2(20, 20), ImVec2(26, 30));
    glyph(middle.first, middle.second);
    glyph(ImVec2(32.5F, 20), ImVec2(38, 30));
    splitter_.SetCurrentChannel(list_.get(), 0);
    const GroundPass pass{
        glyphs_, kGround, {ImVec2(10, 10), ImVec2(290, 290)}, {corner}, std::nullopt};
    return draw_text_on_grounds(*list_, splitter_._Channels[1], std::span(&pass, 1)).front();
  }
  const ImTextureID glyphs_ = reinterpret_cast<ImTextureID>(std::uintptr_t{7});

  // How many of the triangles of `commands` (over `indices`) cover the pixel centre (x, y), each
  // a quad of two: the plain rectangles and glyphs the cut leaves are axis-aligned, and a centre
  // on a left or top edge is the quad's.
  int covering(const ImVector<ImDrawCmd>& commands, const ImVector<ImDrawIdx>& indices, float x,
               float y, ImTextureID only) const {
    int count = 0;
    for (const ImDrawCmd& cmd : commands) {
      if (cmd.UserCallback != nullptr || (only != nullptr && cmd.TextureId != only)) continue;
      for (unsigned t = 0; t + 5 < cmd.ElemCount; t += 6) {
        const ImDrawVert& a = list_->VtxBuffer[indices[static_cast<int>(cmd.IdxOffset + t)]];
        const ImDrawVert& c = list_->VtxBuffer[indices[static_cast<int>(cmd.IdxOffset + t + 2)]];
        if (x >= a.pos.x && x < c.pos.x && y >= a.pos.y && y < c.pos.y) ++count;
      }
    }
    return count;
  }

  // A box the ground text drew on, corner by corner.
  template <typename Box>
  static void expect_box(const Box& box, ImVec2 low, ImVec2 high) {
    EXPECT_EQ(box.first.x, low.x);
    EXPECT_EQ(box.first.y, low.y);
    EXPECT_EQ(box.second.x, high.x);
    EXPECT_EQ(box.second.y, high.y);
  }

  // The indices of `content`'s glyph commands: six a glyph drawn.
  static int glyph_indices(const ImDrawChannel& content, ImTextureID glyphs) {
    int count = 0;
    for (const ImDrawCmd& cmd : content._CmdBuffer) {
      if (cmd.TextureId == glyphs) count += static_cast<int>(cmd.ElemCount);
    }
    return count;
  }

  // Every pixel centre below `until`: shaded once, by a glyph or the ground's fill, where
  // `drawn_once` says so, and by neither of them elsewhere.
  template <typename Area>
  void expect_shaded_once(const ImDrawChannel& content, ImTextureID glyphs, ImVec2 until,
                          Area drawn_once) const {
    for (float y = 10.5F; y < until.y; ++y) {
      for (float x = 10.5F; x < until.x; ++x) {
        const int fill = covering(list_->CmdBuffer, list_->IdxBuffer, x, y, nullptr);
        const int glyph_pixels = covering(content._CmdBuffer, content._IdxBuffer, x, y, glyphs);
        EXPECT_EQ(fill + glyph_pixels, drawn_once(x, y) ? 1 : 0) << x << ", " << y;
      }
    }
  }

  static constexpr ImU32 kText = IM_COL32(149, 163, 181, 255);
  static constexpr ImU32 kGround = IM_COL32(22, 27, 38, 255);
  ImGuiContext* previous_ = nullptr;
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<ImDrawList> list_;
  ImDrawListSplitter splitter_;
};

TEST_F(GroundTextTest, OnlyALineClearOfEverythingIsCutAndItsBoxIsShadedOnce) {
  const auto glyphs = reinterpret_cast<ImTextureID>(std::uintptr_t{7});
  // A line whose two glyphs overlap by less than a column between pixel centres, and glyphs of
  // various heights after a gap.
  glyph(ImVec2(20, 20), ImVec2(26.3F, 30));
  glyph(ImVec2(26.1F, 22), ImVec2(32, 30));
  glyph(ImVec2(35.5F, 21.4F), ImVec2(39, 31.2F));
  // Two glyphs sharing the column of centres at 60.5: the second cut there, the line going on.
  glyph(ImVec2(55, 20), ImVec2(60.8F, 30));
  glyph(ImVec2(60.4F, 20), ImVec2(66, 30));
  // A glyph over a chip drawn before it, and one past the area.
  list_->AddRectFilled(ImVec2(18, 58), ImVec2(60, 72), IM_COL32(66, 150, 250, 255));
  glyph(ImVec2(22, 60), ImVec2(28, 70));
  glyph(ImVec2(300, 20), ImVec2(306, 30));
  splitter_.SetCurrentChannel(list_.get(), 0);
  ImDrawChannel& content = splitter_._Channels[1];
  const GroundPass pass{glyphs, kGround, {ImVec2(10, 10), ImVec2(290, 290)}, {}, std::nullopt};
  const auto boxes = draw_text_on_grounds(*list_, content, std::span(&pass, 1)).front();

  ASSERT_EQ(boxes.size(), 1U);
  expect_box(boxes[0], ImVec2(20, 20), ImVec2(66, 31.2F));
  EXPECT_EQ(glyph_indices(content, glyphs), 5 * 6) << "the line's five glyphs, none of the others";
  // Every pixel of the line's box: its glyph or the ground's fill, once; none of the box's pixels
  // is left to anything else the channel draws.
  expect_shaded_once(content, glyphs, ImVec2(70, 40),
                     [](float x, float y) { return x >= 20 && x < 66 && y >= 20 && y < 31.2F; });
}

// Two glyphs of a line sharing the column of centres at 60.5: the first is cut at 60 and the
// second at 61, and the column between is drawn once on the ground in the colours the second
// blended over the first over the ground would leave; so it is, unless something the channel
// draws after the second comes near that column, when both are drawn as before.
TEST_F(GroundTextTest, AGlyphSharingAColumnWithTheOneBeforeIsCutThere) {
  for (const bool drawn_over : {false, true}) {
    SCOPED_TRACE(drawn_over ? "drawn over later" : "alone");
    TearDown();
    SetUp();
    const ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
    // Both sample a glyph of the atlas, so that the column has ink of both.
    const ImFontGlyph* ink = ImGui::GetIO().Fonts->Fonts[0]->FindGlyph('M');
    ASSERT_NE(ink, nullptr);
    const ImVec2 uv_low(ink->U0, ink->V0);
    const ImVec2 uv_high(ink->U1, ink->V1);
    glyph(ImVec2(55, 20), ImVec2(60.8F, 30), uv_low, uv_high);
    glyph(ImVec2(60.4F, 20), ImVec2(66, 30), uv_low, uv_high);
    // A box over the shared column, then a line of its own, which goes on the ground.
    if (drawn_over) {
      list_->AddRectFilled(ImVec2(59, 25), ImVec2(62, 34), IM_COL32(66, 150, 250, 255));
      glyph(ImVec2(100, 20), ImVec2(106, 30));
    }
    splitter_.SetCurrentChannel(list_.get(), 0);
    ImDrawChannel& content = splitter_._Channels[1];
    const GroundPass pass{glyphs_, kGround, {ImVec2(10, 10), ImVec2(290, 290)}, {}, std::nullopt};
    const auto boxes = draw_text_on_grounds(*list_, content, std::span(&pass, 1)).front();
    if (drawn_over) {
      ASSERT_EQ(boxes.size(), 1U);
      expect_box(boxes[0], ImVec2(100, 20), ImVec2(106, 30));
      EXPECT_EQ(glyph_indices(content, atlas), 3 * 6) << "the two glyphs and the box, as they were";
      EXPECT_EQ(list_->VtxBuffer[4].pos.x, 60.4F) << "the second glyph as it was";
      continue;
    }
    ASSERT_EQ(boxes.size(), 1U);
    expect_box(boxes[0], ImVec2(55, 20), ImVec2(66, 30));
    EXPECT_EQ(glyph_indices(content, glyphs_), 2 * 6);
    EXPECT_EQ(glyph_indices(content, atlas), 0) << "nothing left on the atlas";
    // Each glyph ends or starts at the column, sampling the atlas at the same share of it.
    const float u_span = uv_high.x - uv_low.x;
    const ImDrawVert& first_right = list_->VtxBuffer[1];
    const ImDrawVert& rest = list_->VtxBuffer[4];
    EXPECT_EQ(first_right.pos.x, 60);
    EXPECT_NEAR(first_right.uv.x, uv_low.x + u_span * (5 / 5.8F), 1e-6F);
    EXPECT_EQ(rest.pos.x, 61);
    EXPECT_NEAR(rest.uv.x, uv_low.x + u_span * (0.6F / 5.6F), 1e-6F);
    // Every pixel of the line once on the ground, its glyphs' or its fill's, the column included.
    expect_shaded_once(content, glyphs_, ImVec2(70, 40),
                       [](float x, float y) { return x >= 55 && x < 66 && y >= 20 && y < 30; });
    // The column: the ground, the first glyph over it, the second over that.
    int inked = 0;
    for (float y = 20.5F; y < 30; ++y) {
      const float v = uv_low.y + (uv_high.y - uv_low.y) * ((y - 20) / 10);
      const float a = atlas_alpha(ImVec2(uv_low.x + u_span * (5.5F / 5.8F), v));
      const float b = atlas_alpha(ImVec2(uv_low.x + u_span * (0.1F / 5.6F), v));
      const auto colour = fill_colour(60.5F, y);
      ASSERT_TRUE(colour.has_value()) << y;
      for (const int shift : {IM_COL32_R_SHIFT, IM_COL32_G_SHIFT, IM_COL32_B_SHIFT}) {
        const auto channel = [shift](ImU32 c) { return static_cast<float>((c >> shift) & 0xFF); };
        const float over_first = channel(kText) * a + channel(kGround) * (1 - a);
        const float expected = channel(kText) * b + over_first * (1 - b);
        EXPECT_NEAR(channel(*colour), expected, 1.0F) << y;
      }
      if (a > 0.2F && b > 0.2F) ++inked;
    }
    EXPECT_GT(inked, 0) << "a row with ink of both glyphs";
  }
}

TEST_F(GroundTextTest, LinesThatMayShareAPixelAreLeftAsTheyWere) {
  const auto glyphs = reinterpret_cast<ImTextureID>(std::uintptr_t{7});
  // Two lines that overlap by a fraction of a pixel, the row of centres at 30.5 in both.
  glyph(ImVec2(20, 20), ImVec2(26, 30.6F));
  glyph(ImVec2(20, 30.4F), ImVec2(26, 40));
  // And a line whose last column of centres, at 105.5, what it must keep out of reaches.
  glyph(ImVec2(100, 20), ImVec2(106, 30));
  splitter_.SetCurrentChannel(list_.get(), 0);
  const GroundPass pass{
      glyphs, kGround, {ImVec2(10, 10), ImVec2(290, 290)}, {{ImVec2(105.4F, 10), ImVec2(120, 40)}},
      std::nullopt};
  const auto boxes =
      draw_text_on_grounds(*list_, splitter_._Channels[1], std::span(&pass, 1)).front();
  EXPECT_TRUE(boxes.empty());
  for (const ImDrawCmd& cmd : splitter_._Channels[1]._CmdBuffer) EXPECT_NE(cmd.TextureId, glyphs);
  EXPECT_EQ(list_->IdxBuffer.Size, 0) << "no fill drawn";
}

// A line of three glyphs whose box as one reaches what it must keep clear of goes in runs that
// each clear it, meeting edge to edge, with every pixel of them shaded once and the part of the
// line's box they leave out shaded by nothing of theirs; a glyph that fits on no run of its own
// is left as it was, blended over the fill, and the runs on either side of it stay apart.
struct RunsCase {
  const char* name;
  GroundBox middle;  // the middle glyph
  GroundBox corner;  // what the line keeps clear of
  GroundBox first_run;
  GroundBox second_run;
  int retextured;  // glyphs drawn on the ground
  int blended;     // glyphs left as they were
};

void PrintTo(const RunsCase& c, std::ostream* out) { *out << c.name; }

class GroundTextRuns : public GroundTextTest, public ::testing::WithParamInterface<RunsCase> {};

TEST_P(GroundTextRuns, ALineThatFitsOnlyInPiecesGoesInRuns) {
  const RunsCase& c = GetParam();
  const auto boxes = draw_line_clear_of(c.middle, c.corner);
  ImDrawChannel& content = splitter_._Channels[1];

  ASSERT_EQ(boxes.size(), 2U);
  expect_box(boxes[0], c.first_run.first, c.first_run.second);
  expect_box(boxes[1], c.second_run.first, c.second_run.second);
  EXPECT_EQ(glyph_indices(content, glyphs_), c.retextured * 6);
  EXPECT_EQ(glyph_indices(content, ImGui::GetIO().Fonts->TexID), c.blended * 6);
  const auto inside = [](const GroundBox& box, float x, float y) {
    return x >= box.first.x && x < box.second.x && y >= box.first.y && y < box.second.y;
  };
  expect_shaded_once(content, glyphs_, ImVec2(45, 45), [&](float x, float y) {
    return inside(c.first_run, x, y) || inside(c.second_run, x, y);
  });
}

INSTANTIATE_TEST_SUITE_P(
    GroundText, GroundTextRuns,
    ::testing::Values(
        // The middle glyph's descender reaches the corner: cut after it.
        RunsCase{"ADescenderIntoACorner", {ImVec2(26.5F, 22), ImVec2(32, 36)},
                 {ImVec2(34, 32), ImVec2(40, 40)}, {ImVec2(20, 20), ImVec2(32, 36)},
                 {ImVec2(32, 20), ImVec2(38, 30)}, 3, 0},
        // The middle glyph reaches the corner below on its own: left out of both runs.
        RunsCase{"AGlyphThatFitsOnNoRun", {ImVec2(26.5F, 20), ImVec2(32, 30)},
                 {ImVec2(28, 28), ImVec2(30, 40)}, {ImVec2(20, 20), ImVec2(26, 30)},
                 {ImVec2(32, 20), ImVec2(38, 30)}, 2, 1}),
    [](const ::testing::TestParamInfo<RunsCase>& run) { return std::string(run.param.name); });

// Text over a card and over a chip on it, each on its own ground: a line goes to the first ground
// whose area holds it and whose keep-out it clears, takes that ground's glyphs and has its box
// filled with that ground's colour; a line that suits none is left.
TEST_F(GroundTextTest, EachLineTakesTheFirstGroundItSuits) {
  const auto card_glyphs = reinterpret_cast<ImTextureID>(std::uintptr_t{7});
  const auto chip_glyphs = reinterpret_cast<ImTextureID>(std::uintptr_t{8});
  constexpr ImU32 kChip = IM_COL32(29, 36, 50, 255);
  // Three lines, on rows of their own.
  glyph(ImVec2(20, 20), ImVec2(26, 30));    // on the card
  glyph(ImVec2(120, 40), ImVec2(126, 50));  // on the chip
  glyph(ImVec2(150, 60), ImVec2(156, 70));  // on the chip, but at its soft edge
  splitter_.SetCurrentChannel(list_.get(), 0);
  const GroundBox chip{ImVec2(110, 38), ImVec2(160, 78)};
  const std::vector<GroundPass> passes{
      {card_glyphs, kGround, {ImVec2(10, 10), ImVec2(290, 290)}, {chip}, std::nullopt},
      {chip_glyphs, kChip, chip, {{ImVec2(154, 38), ImVec2(160, 78)}}, std::nullopt}};
  ImDrawChannel& content = splitter_._Channels[1];
  const auto boxes = draw_text_on_grounds(*list_, content, passes);

  ASSERT_EQ(boxes.size(), 2U);
  ASSERT_EQ(boxes[0].size(), 1U);
  EXPECT_EQ(boxes[0][0].first.x, 20);
  ASSERT_EQ(boxes[1].size(), 1U);
  EXPECT_EQ(boxes[1][0].first.x, 120);
  std::vector<ImTextureID> textures;
  for (const ImDrawCmd& cmd : content._CmdBuffer) {
    if (cmd.ElemCount > 0) textures.push_back(cmd.TextureId);
  }
  const ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
  EXPECT_EQ(textures, (std::vector<ImTextureID>{card_glyphs, chip_glyphs, atlas}));
  // What each fill is drawn with: none inside the glyphs' boxes here, whose lines are the glyphs.
  EXPECT_EQ(list_->IdxBuffer.Size, 0);
  // A line with a gap between its glyphs has the gap filled with its own ground's colour.
  splitter_.SetCurrentChannel(list_.get(), 1);
  glyph(ImVec2(130, 40), ImVec2(133, 50));
  glyph(ImVec2(136, 40), ImVec2(139, 50));
  splitter_.SetCurrentChannel(list_.get(), 0);
  const auto gap = draw_text_on_grounds(*list_, content, passes);
  ASSERT_EQ(gap[1].size(), 1U);
  EXPECT_TRUE(gap[0].empty());
  ASSERT_GT(list_->IdxBuffer.Size, 0);
  for (const ImDrawIdx index : list_->IdxBuffer) EXPECT_EQ(list_->VtxBuffer[index].col, kChip);
}

}  // namespace
}  // namespace quorvan::client_gui
