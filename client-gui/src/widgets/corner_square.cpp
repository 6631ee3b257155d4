#include "corner_square.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "drawn_pixels.hpp"

namespace quorvan::client_gui {

namespace {

// A handful of styles (cards, frames, buttons) are on a page at once; a few more keep a page
// change from working them all out again.
constexpr std::size_t kKept = 16;

// The pixels of a box `size` square, rounded and outlined as `look` says, over its ground.
std::optional<DrawnPixels> rasterise(const CornerLook& look, int size) {
  ImDrawList list(ImGui::GetDrawListSharedData());
  list._ResetForNewFrame();
  list.Flags = look.flags;
  list.PushClipRectFullScreen();
  const auto far = static_cast<float>(size);
  list.AddRectFilled(ImVec2(0, 0), ImVec2(far, far), look.fill, look.rounding);
  if ((look.border & IM_COL32_A_MASK) != 0) {
    list.AddRect(ImVec2(0, 0), ImVec2(far, far), look.border, look.rounding, 0, 1.0F);
  }
  return drawn_pixels(list, 0, 0, size, size, look.ground);
}

// The squares of a square box's pixels as one picture, and the pixels of each not of `fill`.
void put_squares(const DrawnPixels& pixels, int side, ImU32 fill, CornerSquares& squares) {
  const int width = 2 * side;
  squares.rgba.assign(static_cast<std::size_t>(width * width) * 4, 0xFF);
  const auto far = static_cast<float>(pixels.width);
  const auto origins = corner_origins(ImVec2(0, 0), ImVec2(far, far), static_cast<float>(side));
  for (std::size_t k = 0; k < 4; ++k) {
    const int left = static_cast<int>(origins[k].x);
    const int top = static_cast<int>(origins[k].y);
    const int to_x = static_cast<int>(k % 2) * side;
    const int to_y = static_cast<int>(k / 2) * side;
    for (int y = 0; y < side; ++y) {
      int edge_from = -1;
      for (int x = 0; x <= side; ++x) {
        bool plain = true;
        if (x < side) {
          const ImU32 colour = pixels.at(left + x, top + y);
          const auto at = static_cast<std::size_t>(((to_y + y) * width + to_x + x) * 4);
          const std::array<int, 3> shifts{IM_COL32_R_SHIFT, IM_COL32_G_SHIFT, IM_COL32_B_SHIFT};
          for (std::size_t n = 0; n < 3; ++n) {
            squares.rgba[at + n] = static_cast<std::uint8_t>((colour >> shifts[n]) & 0xFF);
          }
          plain = colour == fill;
        }
        if (!plain && edge_from < 0) edge_from = x;
        if (plain && edge_from >= 0) {
          const auto row = static_cast<float>(y);
          squares.edges[k].push_back({ImVec2(static_cast<float>(edge_from), row),
                                      ImVec2(static_cast<float>(x), row + 1)});
          edge_from = -1;
        }
      }
    }
  }
}

struct Kept {
  ImTextureID atlas;
  std::shared_ptr<const CornerSquares> squares;
};
std::vector<Kept> kept;  // the window thread's only

}  // namespace

std::array<ImVec2, 4> corner_origins(ImVec2 low, ImVec2 high, float side) {
  return {low, ImVec2(high.x - side, low.y), ImVec2(low.x, high.y - side),
          ImVec2(high.x - side, high.y - side)};
}

std::shared_ptr<const CornerSquares> corner_squares(const CornerLook& look) {
  const ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
  for (const auto& entry : kept) {
    if (entry.atlas == fonts.TexID && entry.squares->look == look) return entry.squares;
  }
  // The square must hold the arc and the stroke's bend past it, and stay small.
  if (look.rounding < 0 || look.side < look.rounding + 1 || look.side > 64 ||
      std::floor(look.side) != look.side) {
    return nullptr;
  }
  const int side = static_cast<int>(look.side);
  // A box with a straight run between its corners, which the draw list rounds as asked.
  const int size = 2 * side + 2;
  const auto pixels = rasterise(look, size);
  if (!pixels) return nullptr;
  auto squares = std::make_shared<CornerSquares>();
  squares->look = look;
  put_squares(*pixels, side, look.fill, *squares);
  if (kept.size() >= kKept) kept.erase(kept.begin());
  kept.push_back({fonts.TexID, squares});
  return squares;
}

}  // namespace quorvan::client_gui
