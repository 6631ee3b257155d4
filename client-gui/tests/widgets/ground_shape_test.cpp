#include "ground_shape.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client_gui/views/route_map.hpp"
#include "client_gui/widgets/theme.hpp"
#include "client_gui/window/gui_window.hpp"
#include "support/png_file.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/processes/xvfb_display.hpp"

namespace quorvan::client_gui {
namespace {

// A window of the route map's fonts on a display of its own.
base::Result<std::unique_ptr<GuiWindow>> open_test_window(int width, int height) {
  GuiWindowOptions options;
  options.title = "Quorvan ground shape test";
  options.width = width;
  options.height = height;
  options.font_sizes = route_map_font_sizes();
  return GuiWindow::open(options);
}

// A framed shape with text on its fill, an opaque box its content paints and a chip with text
// whose descenders reach the chip's rounded rows: painted in pieces it looks as painted whole.
TEST(GroundShape, PaintedInPiecesLooksAsPaintedWhole) {
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  auto window = open_test_window(240, 140);
  ASSERT_TRUE(window.ok()) << window.error().message;
  (*window)->capture_frames(true);
  constexpr ImU32 kFill = IM_COL32(10, 15, 22, 255);
  constexpr ImU32 kBorder = IM_COL32(43, 53, 71, 255);
  constexpr ImU32 kPill = IM_COL32(216, 255, 69, 255);
  constexpr ImU32 kChip = IM_COL32(29, 36, 50, 255);
  const theme::PaintedBox pill{ImVec2(120.5F, 20), ImVec2(200.5F, 48), 8};
  const std::vector<GroundChip> chips{{{ImVec2(30.25F, 70), ImVec2(140.75F, 91), 8}, kChip}};
  const auto draw = [&](bool pieces) {
    bool painted = false;
    int on_grounds = 0;  // runs of text drawn on a ground
    (*window)->draw_frame([&](GuiWindow& w) {
      const ImGuiViewport* viewport = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(viewport->Pos);
      ImGui::SetNextWindowSize(viewport->Size);
      ImGui::Begin("##ground-shape-test", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImDrawList* list = ImGui::GetWindowDrawList();
      ImFont* font = w.font(FontFace::sans, 13);
      ImDrawListSplitter splitter;
      splitter.Split(list, 2);
      splitter.SetCurrentChannel(list, 1);
      list->AddText(font, 13, ImVec2(24.3F, 26), IM_COL32(149, 163, 181, 255), "Automatic");
      list->AddRectFilled(pill.min, pill.max, kPill, pill.rounding);
      list->AddText(font, 13, ImVec2(136.6F, 27), IM_COL32(17, 22, 0, 255), "Manual");
      list->AddText(font, 13, ImVec2(34.25F, 73), IM_COL32(245, 248, 252, 255), "1  Singapore 1");
      splitter.SetCurrentChannel(list, 0);
      const GroundShape shape{ImVec2(10, 10), ImVec2(220, 120), kFill, kBorder, 3,
                              std::nullopt,  std::span(&pill, 1), chips,   std::nullopt};
      painted = pieces && paint_in_pieces(w, *list, splitter._Channels[1], shape);
      for (const ImDrawCmd& cmd : splitter._Channels[1]._CmdBuffer) {
        if (cmd.ElemCount > 0 && cmd.TextureId != ImGui::GetIO().Fonts->TexID) ++on_grounds;
      }
      if (!pieces) {
        list->AddRectFilled(shape.start, shape.end, kFill, shape.rounding);
        list->AddRect(shape.start, shape.end, kBorder, shape.rounding, 0, 1.0F);
        paint_chips_plainly(*list, chips);
      }
      splitter.Merge(list);
      ImGui::End();
    });
    const auto& c = (*window)->last_capture();
    EXPECT_EQ(painted, pieces);
    // The label on the fill, and the chip's, in one or more runs; the pill's is left blended.
    if (pieces) {
      EXPECT_GE(on_grounds, 2);
    } else {
      EXPECT_EQ(on_grounds, 0);
    }
    return test::RgbaImage{static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height),
                           c.rgba};
  };
  (void)draw(false);
  const auto whole = draw(false);
  const auto in_pieces = draw(true);
  EXPECT_EQ(test::differing_share(whole, in_pieces, 1), 0.0);
}

// How many of `list`'s triangles shade the pixel centre (x, y), within their command's clip: a
// centre on an edge is shaded by the triangle whose left or top side the edge is.
int shading(const ImDrawList& list, float x, float y) {
  int count = 0;
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    if (cmd.UserCallback != nullptr || x < cmd.ClipRect.x || x >= cmd.ClipRect.z ||
        y < cmd.ClipRect.y || y >= cmd.ClipRect.w) {
      continue;
    }
    for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
      std::array<ImVec2, 3> p{};
      for (unsigned k = 0; k < 3; ++k) {
        p[k] = list.VtxBuffer[static_cast<int>(cmd.VtxOffset) +
                              list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i + k)]]
                   .pos;
      }
      const float doubled =
          (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[1].y - p[0].y) * (p[2].x - p[0].x);
      if (doubled == 0) continue;
      const float sign = doubled > 0 ? 1.0F : -1.0F;
      bool inside = true;
      for (unsigned k = 0; k < 3 && inside; ++k) {
        const ImVec2 from = p[k];
        const ImVec2 along(sign * (p[(k + 1) % 3].x - from.x), sign * (p[(k + 1) % 3].y - from.y));
        const float w = along.x * (y - from.y) - along.y * (x - from.x);
        inside = w > 0 || (w == 0 && (along.y < 0 || (along.y == 0 && along.x > 0)));
      }
      count += inside ? 1 : 0;
    }
  }
  return count;
}

// How many pixels of `a` and `b` differ in a channel by more than `tolerance` gives for the
// pixel centre (x, y).
int pixels_off(const test::RgbaImage& a, const test::RgbaImage& b,
               const std::function<int(float, float)>& tolerance) {
  int off = 0;
  for (std::uint32_t y = 0; y < a.height; ++y) {
    for (std::uint32_t x = 0; x < a.width; ++x) {
      const int most = tolerance(static_cast<float>(x) + 0.5F, static_cast<float>(y) + 0.5F);
      const std::size_t at = (static_cast<std::size_t>(y) * a.width + x) * 4;
      for (std::size_t n = 0; n < 3; ++n) {
        if (std::abs(static_cast<int>(a.rgba[at + n]) - static_cast<int>(b.rgba[at + n])) > most) {
          ++off;
          break;
        }
      }
    }
  }
  return off;
}

// What one frame shows of a label over a shape, the shape painted in pieces or plainly (its
// chips too): how many of the shape's pixels that `counted` names are shaded other than once (in
// pieces only), how many of the label's glyph commands lie on the shape's fill, and the picture.
struct LabelOverShape {
  int wrong = 0;
  int on_ground = 0;
  test::RgbaImage picture;
};

LabelOverShape draw_label_over_shape(GuiWindow& window, const GroundShape& shape, ImVec2 at,
                                     ImU32 colour, const char* label, bool pieces,
                                     const std::function<bool(float, float)>& counted) {
  // Its content paints the shape's `painted` boxes opaque.
  constexpr ImU32 kPainted = IM_COL32(216, 255, 69, 255);
  LabelOverShape seen;
  window.draw_frame([&](GuiWindow& w) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::Begin("##label-over-shape", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings);
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImDrawListSplitter splitter;
    splitter.Split(list, 2);
    splitter.SetCurrentChannel(list, 1);
    list->AddText(w.font(FontFace::sans, 13), 13, at, colour, label);
    for (const auto& box : shape.painted) {
      list->AddRectFilled(box.min, box.max, kPainted, box.rounding);
    }
    splitter.SetCurrentChannel(list, 0);
    if (pieces) {
      EXPECT_TRUE(paint_in_pieces(w, *list, splitter._Channels[1], shape));
    } else {
      list->AddRectFilled(shape.start, shape.end, shape.fill, shape.rounding);
      list->AddRect(shape.start, shape.end, shape.border, shape.rounding, 0, 1.0F);
      paint_chips_plainly(*list, shape.chips);
    }
    for (const ImDrawCmd& cmd : splitter._Channels[1]._CmdBuffer) {
      if (cmd.ElemCount > 0 && cmd.TextureId != ImGui::GetIO().Fonts->TexID) ++seen.on_ground;
    }
    splitter.Merge(list);
    for (float y = shape.start.y + 0.5F; pieces && y < shape.end.y; ++y) {
      for (float x = shape.start.x + 0.5F; x < shape.end.x; ++x) {
        if (counted(x, y) && shading(*list, x, y) != 1) ++seen.wrong;
      }
    }
    ImGui::End();
  });
  const auto& c = window.last_capture();
  seen.picture = test::RgbaImage{static_cast<std::uint32_t>(c.width),
                                 static_cast<std::uint32_t>(c.height), c.rgba};
  return seen;
}

// A chip, at whole pixels or between them, painted with its shape on a known ground: every pixel
// of the shape is shaded once, its corners' squares, the chip's soft edge and its label's glyphs
// included, and the picture is the chip's blended over the fill.
// A chip with an outline has its straight runs and corners' squares shaded once too; only off
// whole pixels, where its stroke spreads over two rows, is the stroke drawn over its edge. A
// glyph whose descender lies on the chip's soft edge is drawn once with that edge under it.
struct ChipCase {
  const char* name;
  theme::PaintedBox box;
  ImU32 border = 0;
};

void PrintTo(const ChipCase& c, std::ostream* out) { *out << c.name; }

class GroundShapeChips : public ::testing::TestWithParam<ChipCase> {};

TEST_P(GroundShapeChips, EachPixelAroundAndUnderAChipIsShadedOnce) {
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  auto window = open_test_window(200, 80);
  ASSERT_TRUE(window.ok()) << window.error().message;
  (*window)->capture_frames(true);
  const theme::PaintedBox& chip = GetParam().box;
  const std::vector<GroundChip> chips{{chip, IM_COL32(216, 255, 69, 255), GetParam().border}};
  // What the test's window, which paints no background, is cleared to.
  constexpr ImU32 kUnder = IM_COL32(0, 0, 0, 255);
  const GroundShape shape{ImVec2(10, 10),
                          ImVec2(190, 70),
                          IM_COL32(10, 15, 22, 255),
                          IM_COL32(43, 53, 71, 255),
                          3,
                          std::nullopt,
                          {},
                          chips,
                          kUnder};
  const float chip_c = std::ceil(chip.rounding) + 3;
  const auto in_corner = [](ImVec2 low, ImVec2 high, float side, float x, float y) {
    return (x < low.x + side || x > high.x - side) && (y < low.y + side || y > high.y - side) &&
           x > low.x && x < high.x && y > low.y && y < high.y;
  };
  // Off whole pixels, the stroke spreads over two rows and is drawn whole over the chip's edge.
  const bool at_pixels =
      std::floor(chip.min.x) == chip.min.x && std::floor(chip.min.y) == chip.min.y;
  const auto on_the_ring = [&](float x, float y) {
    const bool near = x > chip.min.x - 2 && x < chip.max.x + 2 && y > chip.min.y - 2 &&
                      y < chip.max.y + 2;
    return near && !(x > chip.min.x + 2 && x < chip.max.x - 2 && y > chip.min.y + 2 &&
                     y < chip.max.y - 2);
  };
  const auto counted = [&](float x, float y) {
    if (GetParam().border == 0 || at_pixels) return true;
    return !in_corner(chip.min, chip.max, chip_c, x, y) && !on_the_ring(x, y);
  };
  // The corners' squares, their colours worked out apart from the renderer, within a few units.
  const float c = std::ceil(shape.rounding) + 3;
  const auto tolerance = [&](float x, float y) {
    const bool apart = in_corner(shape.start, shape.end, c, x, y) ||
                       (at_pixels && GetParam().border != 0 &&
                        in_corner(chip.min, chip.max, chip_c, x, y));
    return apart ? 3 : 1;
  };
  const auto draw = [&](bool pieces) {
    return draw_label_over_shape(**window, shape,
                                 ImVec2(chip.min.x + 8, chip.min.y + 4),
                                 IM_COL32(17, 22, 0, 255), "Apply route", pieces, counted);
  };
  (void)draw(false);
  const auto whole = draw(false);
  const auto in_pieces = draw(true);
  EXPECT_EQ(in_pieces.wrong, 0);
  EXPECT_EQ(pixels_off(whole.picture, in_pieces.picture, tolerance), 0);
}

INSTANTIATE_TEST_SUITE_P(
    GroundShape, GroundShapeChips,
    ::testing::Values(
        ChipCase{"BetweenPixels", {ImVec2(30.25F, 20.4F), ImVec2(140.75F, 51.6F), 8}},
        ChipCase{"AtWholePixels", {ImVec2(30, 20), ImVec2(140, 52), 8}},
        ChipCase{"AtHalfPixels", {ImVec2(40.5F, 24.5F), ImVec2(150.5F, 50.5F), 4}},
        ChipCase{"OutlinedAtWholePixels", {ImVec2(30, 20), ImVec2(140, 56), 10},
                 IM_COL32(43, 53, 71, 140)},
        ChipCase{"OutlinedBetweenPixels", {ImVec2(30.25F, 20.4F), ImVec2(140.75F, 56.6F), 10},
                 IM_COL32(43, 53, 71, 140)},
        // The label's descenders reach the chip's rounded bottom rows.
        ChipCase{"DescendersOnItsSoftEdge", {ImVec2(30.25F, 20.4F), ImVec2(140.75F, 38.6F), 8}}),
    [](const ::testing::TestParamInfo<ChipCase>& chip_case) {
      return std::string(chip_case.param.name);
    });

// "Route map" near a shape's top left corner, over the shape painted plainly and in pieces (after
// a first frame that only warms the window): the label lies whole on the fill and `counted`'s
// pixels are shaded once; the two pictures, to compare.
std::pair<test::RgbaImage, test::RgbaImage> corner_label_pictures(
    GuiWindow& window, const GroundShape& shape, const std::function<bool(float, float)>& counted) {
  const auto draw = [&](bool pieces) {
    return draw_label_over_shape(window, shape, ImVec2(20.3F, 15), IM_COL32(245, 248, 252, 255),
                                 "Route map", pieces, counted);
  };
  (void)draw(false);
  auto whole = draw(false);
  auto in_pieces = draw(true);
  EXPECT_EQ(in_pieces.wrong, 0);
  EXPECT_EQ(in_pieces.on_ground, 1) << "the label, whole, on the fill";
  return {std::move(whole.picture), std::move(in_pieces.picture)};
}

// A label inside a corner's square but clear of its arc and outline goes on the shape's fill:
// every pixel of the shape but those near its edge is shaded once, and the picture is the label
// blended over the shape painted plainly.
TEST(GroundShape, ALabelInACornersSquareClearOfItsEdgeLiesOnTheFill) {
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  auto window = open_test_window(200, 80);
  ASSERT_TRUE(window.ok()) << window.error().message;
  (*window)->capture_frames(true);
  constexpr float kRounding = 12;
  const GroundShape shape{ImVec2(10, 10),
                          ImVec2(190, 70),
                          IM_COL32(10, 15, 22, 255),
                          IM_COL32(43, 53, 71, 255),
                          kRounding,
                          std::nullopt,
                          {},
                          {},
                          std::nullopt};
  // Away from the edge: at least 4 pixels inside it and, in a corner, within the arc's radius
  // less 3.5 of its centre.
  const auto away_from_edge = [&](float x, float y) {
    if (x < shape.start.x + 4 || y < shape.start.y + 4 || x > shape.end.x - 4 ||
        y > shape.end.y - 4) {
      return false;
    }
    const float cx = std::clamp(x, shape.start.x + kRounding, shape.end.x - kRounding);
    const float cy = std::clamp(y, shape.start.y + kRounding, shape.end.y - kRounding);
    return std::hypot(x - cx, y - cy) <= kRounding - 3.5F;
  };
  const auto [whole, in_pieces] = corner_label_pictures(**window, shape, away_from_edge);
  EXPECT_EQ(test::differing_share(whole, in_pieces, 1), 0.0);
}

// On a known ground the corners are painted on it around such a label and around a box the
// content paints opaque that reaches into another corner's square: every pixel of the shape is
// shaded once, the label still lies on the fill, and the corners' colours, worked out apart from
// the renderer, are within a few units of the shape painted plainly.
TEST(GroundShape, ALabelInACornersSquareOnAKnownGroundLeavesEachPixelShadedOnce) {
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  auto window = open_test_window(200, 80);
  ASSERT_TRUE(window.ok()) << window.error().message;
  (*window)->capture_frames(true);
  constexpr float kRounding = 12;
  const theme::PaintedBox frame{ImVec2(165, 16), ImVec2(182, 40), 0};
  const GroundShape shape{ImVec2(10, 10),
                          ImVec2(190, 70),
                          IM_COL32(29, 36, 50, 255),
                          IM_COL32(96, 112, 140, 255),
                          kRounding,
                          std::nullopt,
                          std::span(&frame, 1),
                          {},
                          IM_COL32(0, 0, 0, 255)};
  const float c = std::ceil(kRounding) + 3;
  const auto in_a_corner = [&](float x, float y) {
    return (x < shape.start.x + c || x > shape.end.x - c) &&
           (y < shape.start.y + c || y > shape.end.y - c);
  };
  const auto [whole, in_pieces] =
      corner_label_pictures(**window, shape, [](float, float) { return true; });
  const auto tolerance = [&](float x, float y) { return in_a_corner(x, y) ? 3 : 1; };
  EXPECT_EQ(pixels_off(whole, in_pieces, tolerance), 0);
}

// The selected choice of a row of pills is its frame's chip: painted by the frame after its own
// fill, with its label drawn once on it.
TEST(GroundShape, TheSelectedPillIsItsFramesChipWithItsLabelOnIt) {
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  auto window = open_test_window(320, 100);
  ASSERT_TRUE(window.ok()) << window.error().message;
  theme::apply_client_style();
  const std::vector<theme::Choice> choices{{0, "Automatic"}, {1, "Manual"}};
  std::uint8_t value = 1;
  (*window)->draw_frame([&](GuiWindow& w) {
    theme::bind_window(&w);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::Begin("##pill-test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    (void)theme::segmented_choice("##mode", value, choices);
    ImGui::End();
  });
  const auto pill_glyphs = (*window)->glyphs_over(theme::to_u32(theme::kAccent));
  theme::bind_window(nullptr);
  ASSERT_TRUE(pill_glyphs.has_value());
  int on_pill = 0;  // glyph indices drawn on the pill's fill
  const ImDrawData* data = ImGui::GetDrawData();
  ASSERT_NE(data, nullptr);
  for (int n = 0; n < data->CmdListsCount; ++n) {
    for (const ImDrawCmd& cmd : data->CmdLists[n]->CmdBuffer) {
      if (reinterpret_cast<std::uintptr_t>(cmd.TextureId) == *pill_glyphs) {
        on_pill += static_cast<int>(cmd.ElemCount);
      }
    }
  }
  // "Manual": six glyphs, six indices each.
  EXPECT_EQ(on_pill, 6 * 6);
}

}  // namespace
}  // namespace quorvan::client_gui
