/*
 * Works out on the CPU the colours that a list of triangles leaves in a box of pixels over a plain
 * ground. drawn_pixels first looks for the same drawing among those kept, comparing positions
 * relative to the box. Failing that, it blends the triangles one by one in list order, each over
 * the result of those before, and keeps the outcome. The kept drawings are shared without a lock,
 * so calls must stay on the window thread.
 */
#include "drawn_pixels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "atlas_alpha.hpp"

namespace quorvan::client_gui {

namespace {

float channel(ImU32 colour, int shift) { return static_cast<float>((colour >> shift) & 0xFF); }

using Pixel = std::array<float, 3>;

// One triangle of a draw list blended into `pixels` (a box from `low`, `width` by `height`) as
// the renderer does: the pixels whose centres it covers, a centre on an edge going to the triangle
// whose left or top side it is; colours and texture coordinates interpolated, straight alpha
// over what is there, rounded to the frame's eight bits.
void blend_triangle(const std::array<const ImDrawVert*, 3>& v, const AtlasAlpha& atlas,
                    const DrawnPixels& box, std::vector<Pixel>& pixels) {
  const auto& [a, b, c] = v;
  // Twice the signed area. Zero means a triangle without surface, which would otherwise be divided
  // by below; the sign lets both windings pass the same inside test.
  const float doubled =
      (b->pos.x - a->pos.x) * (c->pos.y - a->pos.y) - (b->pos.y - a->pos.y) * (c->pos.x - a->pos.x);
  if (doubled == 0) return;
  const float sign = doubled > 0 ? 1.0F : -1.0F;
  const float area = std::fabs(doubled);
  const auto low = [](float p, int from, int size) {
    return std::clamp(static_cast<int>(std::floor(p)), from, from + size);
  };
  const auto high = [](float p, int from, int size) {
    return std::clamp(static_cast<int>(std::ceil(p)), from, from + size);
  };
  // The upper bounds are exclusive: corners from 1.2 to 3.5 give 1 and 4, so pixels 1 to 3 are
  // tried. Clamping to the box keeps the later index into the pixels in range.
  const int x0 = low(std::min({a->pos.x, b->pos.x, c->pos.x}), box.left, box.width);
  const int x1 = high(std::max({a->pos.x, b->pos.x, c->pos.x}), box.left, box.width);
  const int y0 = low(std::min({a->pos.y, b->pos.y, c->pos.y}), box.top, box.height);
  const int y1 = high(std::max({a->pos.y, b->pos.y, c->pos.y}), box.top, box.height);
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
        // Two triangles that share an edge run along it in opposite directions, so a centre
        // exactly on it passes for only one of them. Without this rule a translucent seam would be
        // blended twice or left out.
        inside = w > 0 || (w == 0 && (along.y < 0 || (along.y == 0 && along.x > 0)));
        // The edge from k is opposite the vertex after the next.
        weight[static_cast<std::size_t>((k + 2) % 3)] = w / area;
      }
      // The edge loop stops at the first edge that fails, so the weights are complete, and add up
      // to 1, only past this point.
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
      // Vertex alpha times atlas coverage: an alpha of 255 where the atlas gives 0.25 lays a
      // colour of 200 over 100 as 50 + 75 = 125.
      const float alpha = std::clamp(colour[3] / 255.0F * atlas.sample(uv), 0.0F, 1.0F);
      Pixel& under = pixels[static_cast<std::size_t>((py - box.top) * box.width + px - box.left)];
      for (std::size_t n = 0; n < 3; ++n) {
        under[n] = std::round(std::clamp(colour[n] * alpha + under[n] * (1 - alpha), 0.0F, 255.0F));
      }
    }
  }
}

// Triangles drawn lately, from their box's top left, and what they left: a frame mostly draws
// what the one before drew, where it drew it or whole pixels away.
struct Drawn {
  ImTextureID atlas = nullptr;
  int width = 0;
  int height = 0;
  ImU32 ground = 0;
  // Positions are relative to the box's top left, unlike those the caller passes in.
  std::vector<ImDrawVert> vertices;
  std::vector<ImDrawIdx> indices;
  std::vector<ImU32> colours;
};
constexpr std::size_t kKept = 64;
std::vector<Drawn> kept;  // the window thread's only
// The slot to overwrite next once the store is full; going round in turn replaces the oldest
// drawing first.
std::size_t next_kept = 0;

ImDrawVert moved(const ImDrawVert& v, ImVec2 by) {
  ImDrawVert out = v;
  out.pos = ImVec2(v.pos.x - by.x, v.pos.y - by.y);
  return out;
}

// An exact comparison. A corner at 110.5 in a box at 100 and one at 120.5 in a box at 110 both
// become 10.5 and match, while a shift of a fraction of a pixel does not.
bool same(const ImDrawVert& a, const ImDrawVert& b) {
  return a.pos.x == b.pos.x && a.pos.y == b.pos.y && a.uv.x == b.uv.x && a.uv.y == b.uv.y &&
         a.col == b.col;
}

const Drawn* kept_drawing(std::span<const ImDrawVert> vertices, std::span<const ImDrawIdx> indices,
                          ImVec2 origin, int width, int height, ImU32 ground, ImTextureID atlas) {
  for (const Drawn& d : kept) {
    // The sizes are compared before the contents because std::equal is given no end for the kept
    // indices and would read past them if they were fewer.
    if (d.atlas != atlas || d.width != width || d.height != height || d.ground != ground ||
        d.vertices.size() != vertices.size() || d.indices.size() != indices.size() ||
        !std::equal(indices.begin(), indices.end(), d.indices.begin())) {
      continue;
    }
    bool all = true;
    for (std::size_t i = 0; i < vertices.size() && all; ++i) {
      all = same(moved(vertices[i], origin), d.vertices[i]);
    }
    // The pointer holds only until the store next changes; the caller copies the colours out at
    // once.
    if (all) return &d;
  }
  return nullptr;
}

}  // namespace

std::optional<DrawnPixels> drawn_pixels(std::span<const ImDrawVert> vertices,
                                        std::span<const ImDrawIdx> indices, int left, int top,
                                        int width, int height, ImU32 ground) {
  const auto atlas = AtlasAlpha::current();
  if (!atlas || width <= 0 || height <= 0) return std::nullopt;
  const ImTextureID texture = ImGui::GetIO().Fonts->TexID;
  const ImVec2 origin(static_cast<float>(left), static_cast<float>(top));
  if (const Drawn* d = kept_drawing(vertices, indices, origin, width, height, ground, texture)) {
    return DrawnPixels{left, top, width, height, d->colours};
  }
  // Worked out from the box's top left, so that what is kept depends on nothing else.
  Drawn drawn{texture, width, height, ground, {}, {indices.begin(), indices.end()}, {}};
  for (const ImDrawVert& v : vertices) drawn.vertices.push_back(moved(v, origin));
  const DrawnPixels box{0, 0, width, height, {}};
  std::vector<Pixel> pixels(
      static_cast<std::size_t>(width * height),
      Pixel{channel(ground, IM_COL32_R_SHIFT), channel(ground, IM_COL32_G_SHIFT),
            channel(ground, IM_COL32_B_SHIFT)});
  // Each index is used directly as a position in the vertices, so it must be below their count.
  // One or two indices left over at the end are ignored.
  for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
    const std::array<const ImDrawVert*, 3> v{&drawn.vertices[indices[i]],
                                             &drawn.vertices[indices[i + 1]],
                                             &drawn.vertices[indices[i + 2]]};
    blend_triangle(v, *atlas, box, pixels);
  }
  drawn.colours.reserve(pixels.size());
  for (const Pixel& p : pixels) {
    // The values are already whole numbers from 0 to 255, so the casts lose nothing. The result is
    // opaque whatever alpha the ground had.
    drawn.colours.push_back(IM_COL32(static_cast<int>(p[0]), static_cast<int>(p[1]),
                                     static_cast<int>(p[2]), 255));
  }
  // The colours are copied before the drawing is moved into the store, which leaves it without
  // them.
  DrawnPixels out{left, top, width, height, drawn.colours};
  if (kept.size() < kKept) {
    kept.push_back(std::move(drawn));
  } else {
    kept[next_kept] = std::move(drawn);
    next_kept = (next_kept + 1) % kKept;
  }
  return out;
}

// Takes all of the list's triangles together without reading its draw commands, so clip rectangles
// have no effect and everything is sampled from the font atlas.
std::optional<DrawnPixels> drawn_pixels(const ImDrawList& list, int left, int top, int width,
                                        int height, ImU32 ground) {
  return drawn_pixels(std::span(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size)),
                      std::span(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size)),
                      left, top, width, height, ground);
}

}  // namespace quorvan::client_gui
