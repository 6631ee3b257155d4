#include "corner_square.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "atlas_alpha.hpp"

namespace quorvan::client_gui {

namespace {

// A handful of styles (cards, frames, buttons) are on a page at once; a few more keep a page
// change from working them all out again.
constexpr std::size_t kKept = 16;

float channel(ImU32 colour, int shift) { return static_cast<float>((colour >> shift) & 0xFF); }

using Pixel = std::array<float, 3>;

// One triangle of a draw list blended into `pixels` (a `size` square from the origin) as the
// renderer does: the pixels whose centres it covers, a centre on an edge going to the triangle
// whose left or top side it is; colours and texture coordinates interpolated, straight alpha
// over what is there, rounded to the frame's eight bits.
void blend_triangle(const std::array<const ImDrawVert*, 3>& v, const AtlasAlpha& atlas, int size,
                    std::vector<Pixel>& pixels) {
  const auto& [a, b, c] = v;
  const float doubled =
      (b->pos.x - a->pos.x) * (c->pos.y - a->pos.y) - (b->pos.y - a->pos.y) * (c->pos.x - a->pos.x);
  if (doubled == 0) return;
  const float sign = doubled > 0 ? 1.0F : -1.0F;
  const float area = std::fabs(doubled);
  const auto low = [size](float p) { return std::clamp(static_cast<int>(std::floor(p)), 0, size); };
  const auto high = [size](float p) { return std::clamp(static_cast<int>(std::ceil(p)), 0, size); };
  const int x0 = low(std::min({a->pos.x, b->pos.x, c->pos.x}));
  const int x1 = high(std::max({a->pos.x, b->pos.x, c->pos.x}));
  const int y0 = low(std::min({a->pos.y, b->pos.y, c->pos.y}));
  const int y1 = high(std::max({a->pos.y, b->pos.y, c->pos.y}));
  for (int py = y0; py < y1; ++py) {
    for (int px = x0; px < x1; ++px) {
      const float x = static_cast<float>(px) + 0.5F;
      const float y = static_cast<float>(py) + 0.5F;
      std::array<float, 3> weight{};
      bool inside = true;
      for (int k = 0; k < 3 && inside; ++k) {
        const ImVec2 from = v[static_cast<std::size_t>(k)]->pos;
        const ImVec2 to = v[static_cast<std::size_t>((k + 1) % 3)]->pos;
        const ImVec2 along(sign * (to.x - from.x), sign * (to.y - from.y));
        const float w = along.x * (y - from.y) - along.y * (x - from.x);
        inside = w > 0 || (w == 0 && (along.y < 0 || (along.y == 0 && along.x > 0)));
        // The edge from k is opposite the vertex after the next.
        weight[static_cast<std::size_t>((k + 2) % 3)] = w / area;
      }
      if (!inside) continue;
      ImVec2 uv(0, 0);
      std::array<float, 4> colour{};
      for (std::size_t k = 0; k < 3; ++k) {
        uv.x += weight[k] * v[k]->uv.x;
        uv.y += weight[k] * v[k]->uv.y;
        const std::array<int, 4> shifts{IM_COL32_R_SHIFT, IM_COL32_G_SHIFT, IM_COL32_B_SHIFT,
                                        IM_COL32_A_SHIFT};
        for (std::size_t n = 0; n < 4; ++n) colour[n] += weight[k] * channel(v[k]->col, shifts[n]);
      }
      const float alpha = std::clamp(colour[3] / 255.0F * atlas.sample(uv), 0.0F, 1.0F);
      Pixel& under = pixels[static_cast<std::size_t>(py * size + px)];
      for (std::size_t n = 0; n < 3; ++n) {
        under[n] = std::round(std::clamp(colour[n] * alpha + under[n] * (1 - alpha), 0.0F, 255.0F));
      }
    }
  }
}

// The pixels of a box `size` square, rounded and outlined as `look` says, over its ground.
std::vector<Pixel> rasterise(const CornerLook& look, int size, const AtlasAlpha& atlas) {
  ImDrawList list(ImGui::GetDrawListSharedData());
  list._ResetForNewFrame();
  list.Flags = look.flags;
  list.PushClipRectFullScreen();
  const auto far = static_cast<float>(size);
  list.AddRectFilled(ImVec2(0, 0), ImVec2(far, far), look.fill, look.rounding);
  if ((look.border & IM_COL32_A_MASK) != 0) {
    list.AddRect(ImVec2(0, 0), ImVec2(far, far), look.border, look.rounding, 0, 1.0F);
  }
  std::vector<Pixel> pixels(static_cast<std::size_t>(size * size),
                            Pixel{channel(look.ground, IM_COL32_R_SHIFT),
                                  channel(look.ground, IM_COL32_G_SHIFT),
                                  channel(look.ground, IM_COL32_B_SHIFT)});
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
      std::array<const ImDrawVert*, 3> v{};
      for (unsigned k = 0; k < 3; ++k) {
        const ImDrawIdx index = list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i + k)];
        v[k] = &list.VtxBuffer[static_cast<int>(cmd.VtxOffset + index)];
      }
      blend_triangle(v, atlas, size, pixels);
    }
  }
  return pixels;
}

// The squares of a box `size` square as one picture, and the pixels of each not of `fill`.
void put_squares(const std::vector<Pixel>& pixels, int size, int side, ImU32 fill,
                 CornerSquares& squares) {
  const int width = 2 * side;
  squares.rgba.assign(static_cast<std::size_t>(width * width) * 4, 0xFF);
  const auto far = static_cast<float>(size);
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
          const Pixel& p = pixels[static_cast<std::size_t>((top + y) * size + left + x)];
          const auto at = static_cast<std::size_t>(((to_y + y) * width + to_x + x) * 4);
          for (std::size_t n = 0; n < 3; ++n) squares.rgba[at + n] = static_cast<std::uint8_t>(p[n]);
          plain = IM_COL32(static_cast<int>(p[0]), static_cast<int>(p[1]), static_cast<int>(p[2]),
                           255) == fill;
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
  const auto atlas = AtlasAlpha::current();
  // The square must hold the arc and the stroke's bend past it, and stay small.
  if (!atlas || look.rounding < 0 || look.side < look.rounding + 1 || look.side > 64 ||
      std::floor(look.side) != look.side) {
    return nullptr;
  }
  const int side = static_cast<int>(look.side);
  // A box with a straight run between its corners, which the draw list rounds as asked.
  const int size = 2 * side + 2;
  const auto pixels = rasterise(look, size, *atlas);
  auto squares = std::make_shared<CornerSquares>();
  squares->look = look;
  put_squares(pixels, size, side, look.fill, *squares);
  if (kept.size() >= kKept) kept.erase(kept.begin());
  kept.push_back({fonts.TexID, squares});
  return squares;
}

}  // namespace quorvan::client_gui
