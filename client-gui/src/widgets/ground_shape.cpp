#include "ground_shape.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "client_gui/window/gui_window.hpp"
#include "corner_square.hpp"

namespace quorvan::client_gui {

namespace {

using Box = GroundBox;

bool whole_pixel(ImVec2 p) { return std::floor(p.x) == p.x && std::floor(p.y) == p.y; }

void add_plain(ImDrawList* list, float left, float top, float right, float bottom, ImU32 colour) {
  if (right > left && bottom > top) list->AddRectFilled(ImVec2(left, top), ImVec2(right, bottom), colour);
}


// The rectangles that tile `area` but `holes` (which may overlap), a band of rows at a time: the
// rows between two successive hole edges, cut by the holes that span them.
template <class Piece>
void pieces_around(Box area, std::span<const Box> holes, const Piece& piece) {
  const auto [low, high] = area;
  std::vector<float> rows{low.y, high.y};
  for (const auto& hole : holes) {
    for (const float y : {hole.first.y, hole.second.y}) {
      if (y > low.y && y < high.y) rows.push_back(y);
    }
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<std::pair<float, float>> cuts;
  for (std::size_t r = 0; r + 1 < rows.size(); ++r) {
    const float top = rows[r];
    const float bottom = rows[r + 1];
    cuts.clear();
    for (const auto& [from, to] : holes) {
      if (from.y <= top && to.y >= bottom && to.x > low.x && from.x < high.x) {
        cuts.emplace_back(std::max(from.x, low.x), std::min(to.x, high.x));
      }
    }
    std::sort(cuts.begin(), cuts.end());
    float x = low.x;
    for (const auto& [from, to] : cuts) {
      if (from > x) piece(Box{ImVec2(x, top), ImVec2(from, bottom)});
      x = std::max(x, to);
    }
    if (high.x > x) piece(Box{ImVec2(x, top), ImVec2(high.x, bottom)});
  }
}

// Plain rectangles of `colour` over `area` but `holes`.
void fill_around(ImDrawList* list, Box area, std::span<const Box> holes, ImU32 colour) {
  pieces_around(area, holes, [&](const Box& piece) {
    add_plain(list, piece.first.x, piece.first.y, piece.second.x, piece.second.y, colour);
  });
}

// The whole pixels a filled box paints opaque, as runs of rows of one span: those whose centres lie
// inside its straight edges and, in its corners' rows, a pixel and a half inside the arc, clear of
// the soft edge the draw list gives it and of the arc's chords. The rest keeps what lies under it.
void opaque_rows(const theme::PaintedBox& box, std::vector<Box>& rows) {
  const float width = box.max.x - box.min.x;
  const float height = box.max.y - box.min.y;
  // As the draw list rounds a box rounded at all four corners.
  const float r = std::max(0.0F, std::min({box.rounding, width * 0.5F - 1, height * 0.5F - 1}));
  const float inner = r - 1.5F;
  const std::size_t first = rows.size();
  for (float y = std::ceil(box.min.y); y + 1 <= std::floor(box.max.y); ++y) {
    const float centre = y + 0.5F;
    const float dy = std::max({0.0F, box.min.y + r - centre, centre - (box.max.y - r)});
    // A centre half a pixel inside a straight edge is past its soft edge.
    float inset = 0.5F;
    if (dy > 0) {
      if (inner <= dy) continue;
      inset = std::max(inset, r - std::sqrt(inner * inner - dy * dy));
    }
    const float left = std::ceil(box.min.x + inset - 0.5F);
    const float right = std::floor(box.max.x - inset - 0.5F) + 1;
    if (right <= left) continue;
    if (rows.size() > first && rows.back().second.y == y && rows.back().first.x == left &&
        rows.back().second.x == right) {
      rows.back().second.y = y + 1;
    } else {
      rows.push_back({ImVec2(left, y), ImVec2(right, y + 1)});
    }
  }
}

ImTextureID glyph_texture(std::uint64_t name) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name));
}

// The pixels of a box, whole ones, that lie outside `rows` (its opaque rows): its corners and
// soft edges, as boxes a row high.
std::vector<Box> soft_parts(Box outer, std::span<const Box> rows) {
  std::vector<Box> parts;
  for (float y = outer.first.y; y < outer.second.y; ++y) {
    const auto run = std::find_if(rows.begin(), rows.end(), [y](const Box& row) {
      return row.first.y <= y && y < row.second.y;
    });
    if (run == rows.end()) {
      parts.push_back({ImVec2(outer.first.x, y), ImVec2(outer.second.x, y + 1)});
      continue;
    }
    if (run->first.x > outer.first.x) parts.push_back({ImVec2(outer.first.x, y), ImVec2(run->first.x, y + 1)});
    if (outer.second.x > run->second.x) parts.push_back({ImVec2(run->second.x, y), ImVec2(outer.second.x, y + 1)});
  }
  return parts;
}

// The whole pixels a chip paints, its soft edge, which reaches half a pixel past its box, and the
// ground around that edge included.
Box chip_tile(const GroundChip& chip) {
  return {ImVec2(std::floor(chip.box.min.x - 0.5F), std::floor(chip.box.min.y - 0.5F)),
          ImVec2(std::ceil(chip.box.max.x + 0.5F), std::ceil(chip.box.max.y + 0.5F))};
}

// The side of the square of a corner past which the outline runs straight: the stroke's ends
// bend the pixels a little past where the arc meets the straight run.
float corner_size(float rounding) { return std::ceil(rounding) + 3; }

// A look's corner squares, and their picture as a texture of the window, made the first time.
struct Corners {
  std::shared_ptr<const CornerSquares> squares;
  ImTextureID texture = nullptr;
};
using Squares = std::optional<Corners>;

Squares corners_of(GuiWindow& window, const CornerLook& look) {
  auto squares = corner_squares(look);
  if (!squares) return std::nullopt;
  std::array<char, 128> name{};
  std::snprintf(name.data(), name.size(), "corner squares %g %g %08x %08x %08x %x",
                static_cast<double>(look.rounding), static_cast<double>(look.side),
                static_cast<unsigned>(look.ground), static_cast<unsigned>(look.fill),
                static_cast<unsigned>(look.border), static_cast<unsigned>(look.flags));
  auto texture = window.texture(name.data());
  if (!texture) {
    const int width = 2 * static_cast<int>(look.side);
    auto made = window.upload_texture(name.data(), width, width, squares->rgba, false);
    if (!made) return std::nullopt;
    texture = *made;
  }
  return Corners{std::move(squares), glyph_texture(texture->id)};
}

// The whole pixels of the corner squares of a box from `low` to `high`.
std::array<Box, 4> square_boxes(ImVec2 low, ImVec2 high, float side) {
  std::array<Box, 4> boxes{};
  const auto origins = corner_origins(low, high, side);
  for (std::size_t k = 0; k < 4; ++k) {
    boxes[k] = {origins[k], ImVec2(origins[k].x + side, origins[k].y + side)};
  }
  return boxes;
}

// A box's corner squares as quads of their picture, pixel for texel, but the pixels in `holes`
// (lines of text on the fill, which `square_edges` keeps them clear of, and what the content
// paints opaque).
void add_squares(ImDrawList* list, const Corners& corners, ImVec2 low, ImVec2 high,
                 std::span<const Box> holes) {
  const float side = corners.squares->look.side;
  const float width = 2 * side;
  const auto boxes = square_boxes(low, high, side);
  std::vector<Box> near;
  list->PushTextureID(corners.texture);
  for (std::size_t k = 0; k < 4; ++k) {
    const Box square = boxes[k];
    // Where the square lies in the picture, less where it lies in the window.
    const ImVec2 shift(static_cast<float>(k % 2) * side - square.first.x,
                       static_cast<float>(k / 2) * side - square.first.y);
    const auto quad = [&](const Box& piece) {
      const auto [from, to] = piece;
      list->PrimReserve(6, 4);
      list->PrimRectUV(from, to, ImVec2((from.x + shift.x) / width, (from.y + shift.y) / width),
                       ImVec2((to.x + shift.x) / width, (to.y + shift.y) / width), IM_COL32_WHITE);
    };
    near.clear();
    for (const auto& hole : holes) {
      if (hole.first.x < square.second.x && hole.second.x > square.first.x &&
          hole.first.y < square.second.y && hole.second.y > square.first.y) {
        near.push_back(hole);
      }
    }
    if (near.empty()) {
      quad(square);
    } else {
      pieces_around(square, near, quad);
    }
  }
  list->PopTextureID();
}

// The pixels of a box's corner squares that are not of its plain fill, where no text may lie.
std::vector<Box> square_edges(const CornerSquares& squares, ImVec2 low, ImVec2 high) {
  std::vector<Box> edges;
  const auto boxes = square_boxes(low, high, squares.look.side);
  for (std::size_t k = 0; k < 4; ++k) {
    const ImVec2 from = boxes[k].first;
    for (const auto& [low_edge, high_edge] : squares.edges[k]) {
      edges.push_back({ImVec2(from.x + low_edge.x, from.y + low_edge.y),
                       ImVec2(from.x + high_edge.x, from.y + high_edge.y)});
    }
  }
  return edges;
}

// `over` (straight alpha) blended over the opaque `under`, opaque.
ImU32 blended(ImU32 over, ImU32 under) {
  const auto alpha = static_cast<float>((over >> IM_COL32_A_SHIFT) & 0xFF) / 255.0F;
  ImU32 out = IM_COL32_A_MASK;
  for (const int shift : {IM_COL32_R_SHIFT, IM_COL32_G_SHIFT, IM_COL32_B_SHIFT}) {
    const auto a = static_cast<float>((over >> shift) & 0xFF);
    const auto b = static_cast<float>((under >> shift) & 0xFF);
    out |= static_cast<ImU32>(std::lround(a * alpha + b * (1 - alpha))) << shift;
  }
  return out;
}

// The straight runs of a chip's outline, which the 1-pixel stroke paints as one row or column of
// its colour over the fill and nothing beside, so that they can be painted once, opaque, as the
// blend would leave them. None when the chip lies off whole pixels (the stroke then spreads over
// two rows) or is too small for its corners' squares.
std::vector<Box> border_runs(const GroundChip& chip) {
  const auto [low, high] = std::pair(chip.box.min, chip.box.max);
  const float c = corner_size(chip.box.rounding);
  if ((chip.border & IM_COL32_A_MASK) == 0 || !whole_pixel(low) || !whole_pixel(high) ||
      high.x - low.x < 2 * c || high.y - low.y < 2 * c) {
    return {};
  }
  return {Box{ImVec2(low.x + c, low.y), ImVec2(high.x - c, low.y + 1)},
          Box{ImVec2(low.x + c, high.y - 1), ImVec2(high.x - c, high.y)},
          Box{ImVec2(low.x, low.y + c), ImVec2(low.x + 1, high.y - c)},
          Box{ImVec2(high.x - 1, low.y + c), ImVec2(high.x, high.y - c)}};
}

// A chip's corner squares, worked out on the shape's fill under it, when its outline is painted
// in straight runs; none else.
Squares chip_squares(GuiWindow& window, const ImDrawList& list, const GroundChip& chip,
                     ImU32 ground) {
  if (border_runs(chip).empty()) return std::nullopt;
  return corners_of(window, {chip.box.rounding, corner_size(chip.box.rounding), ground, chip.fill,
                             chip.border, list.Flags});
}

// A chip's outline as the button would stroke it over the chip. Its straight runs, given, are
// painted opaque, and the stroke only in its corners' squares, unless they are painted already.
void add_chip_border(ImDrawList* list, const GroundChip& chip, std::span<const Box> runs,
                     bool corners_painted) {
  if ((chip.border & IM_COL32_A_MASK) == 0) return;
  const auto stroke = [&] {
    list->AddRect(chip.box.min, chip.box.max, chip.border, chip.box.rounding, 0, 1.0F);
  };
  if (runs.empty()) {
    stroke();
    return;
  }
  const ImU32 opaque = blended(chip.border, chip.fill);
  for (const auto& [from, to] : runs) add_plain(list, from.x, from.y, to.x, to.y, opaque);
  if (corners_painted) return;
  const auto [low, high] = std::pair(chip.box.min, chip.box.max);
  const float c = corner_size(chip.box.rounding);
  for (const ImVec2 corner : {low, ImVec2(high.x - c, low.y), ImVec2(low.x, high.y - c),
                              ImVec2(high.x - c, high.y - c)}) {
    list->PushClipRect(corner, ImVec2(corner.x + c, corner.y + c), true);
    stroke();
    list->PopClipRect();
  }
}

// Whether the draw list gives a chip the soft edge `add_chip_tile` fades to the ground: a rounded
// fill, its edge anti-aliased.
bool soft_edged(const ImDrawList& list, const GroundChip& chip) {
  return (list.Flags & ImDrawListFlags_AntiAliasedFill) != 0 && chip.box.rounding >= 0.5F &&
         list._FringeScale == 1.0F;
}

// A chip and the ground around it to the edges of its tile, every pixel of the tile shaded once
// and opaque: its rounded fill as the draw list gives it, but its soft edge fading to `ground`
// rather than to nothing (the same colours as the edge blended over the ground), and the ground
// from that edge out to the tile's. So the ground need not be drawn under the chip's edge.
void add_chip_tile(ImDrawList* list, const GroundChip& chip, ImU32 ground) {
  const int first = list->VtxBuffer.Size;
  list->AddRectFilled(chip.box.min, chip.box.max, chip.fill, chip.box.rounding);
  // The draw list writes each point of the outline as an inner vertex of the fill and an outer
  // one faded to nothing, corner by corner from the top left, as many points to each corner.
  const int points = (list->VtxBuffer.Size - first) / 2;
  const ImU32 faded = chip.fill & ~IM_COL32_A_MASK;
  for (int i = 0; i < points; ++i) {
    ImDrawVert& outer = list->VtxBuffer[first + 2 * i + 1];
    if (outer.col == faded) outer.col = ground;
  }
  if (points < 4 || points % 4 != 0) return;
  const Box tile = chip_tile(chip);
  const std::array<ImVec2, 4> corners{tile.first, ImVec2(tile.second.x, tile.first.y), tile.second,
                                      ImVec2(tile.first.x, tile.second.y)};
  const int per_corner = points / 4;
  // Between the soft edge and the tile: a fan from each tile corner to its own corner's points,
  // and from it over the straight side to the next corner's first point and the next tile corner.
  list->PrimReserve(points * 3 + 4 * 3, points + 4);
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
  for (const ImVec2& corner : corners) list->PrimWriteVtx(corner, uv, ground);
  for (int i = 0; i < points; ++i) {
    list->PrimWriteVtx(list->VtxBuffer[first + 2 * i + 1].pos, uv, ground);
  }
  const auto point = [&](int i) { return static_cast<ImDrawIdx>(base + 4 + i % points); };
  for (int c = 0; c < 4; ++c) {
    const auto corner = static_cast<ImDrawIdx>(base + c);
    const auto next_corner = static_cast<ImDrawIdx>(base + (c + 1) % 4);
    for (int i = c * per_corner; i + 1 < (c + 1) * per_corner; ++i) {
      for (const ImDrawIdx at : {corner, point(i), point(i + 1)}) list->PrimWriteIdx(at);
    }
    const int last = (c + 1) * per_corner - 1;
    for (const ImDrawIdx at :
         {corner, point(last), point(last + 1), corner, point(last + 1), next_corner}) {
      list->PrimWriteIdx(at);
    }
  }
}

// The ground of the text over each chip: the chip's fill, over its opaque rows,
// opaque[rows[i]], alone; the rest of its tile, holes[first_tile + i], and every other hole of the
// card's fill kept out. The rest of the tile is the chip's soft edge over the card's `ground`,
// which a glyph with no line of its own may lie on.
void add_chip_passes(GuiWindow& window, std::span<const GroundChip> chips,
                     std::span<const Squares> squares, const std::vector<Box>& holes,
                     std::size_t first_tile, std::span<const Box> opaque,
                     std::span<const std::pair<std::size_t, std::size_t>> rows,
                     ImU32 ground, ImDrawListFlags flags, std::vector<GroundPass>& passes,
                     std::vector<std::size_t>& pass_of) {
  for (std::size_t i = 0; i < chips.size(); ++i) {
    const auto& chip = chips[i];
    const auto glyphs = window.glyphs_over(chip.fill);
    pass_of.push_back(glyphs ? passes.size() : SIZE_MAX);
    if (!glyphs) continue;
    const auto [from, to] = rows[i];
    std::vector<Box> keep_out(holes.begin(),
                              holes.begin() + static_cast<std::ptrdiff_t>(first_tile + i));
    keep_out.insert(keep_out.end(), holes.begin() + static_cast<std::ptrdiff_t>(first_tile + i + 1),
                    holes.end());
    const Box tile = chip_tile(chip);
    auto soft = soft_parts(tile, opaque.subspan(from, to - from));
    // A glyph may lie on the soft edge of a chip with no outline, which would be stroked over it.
    std::optional<GroundEdge> edge;
    if ((chip.border & IM_COL32_A_MASK) == 0) {
      edge =
          GroundEdge{chip.box.min, chip.box.max, chip.box.rounding, ground, flags, std::move(soft)};
    } else {
      keep_out.insert(keep_out.end(), soft.begin(), soft.end());
    }
    const auto runs = border_runs(chip);
    keep_out.insert(keep_out.end(), runs.begin(), runs.end());
    if (squares[i]) {
      const auto edges = square_edges(*squares[i]->squares, chip.box.min, chip.box.max);
      keep_out.insert(keep_out.end(), edges.begin(), edges.end());
    }
    passes.push_back(
        {glyph_texture(*glyphs), chip.fill, tile, std::move(keep_out), std::move(edge)});
  }
}

// Whether the chips' tiles lie inside `interior` and clear of each other and of `holes`: each
// tile paints the ground around its chip, which would cover what lies there.
bool tiles_apart(std::span<const GroundChip> chips, Box interior, std::span<const Box> holes) {
  const auto overlap = [](const Box& a, const Box& b) {
    return a.first.x < b.second.x && b.first.x < a.second.x && a.first.y < b.second.y &&
           b.first.y < a.second.y;
  };
  for (std::size_t i = 0; i < chips.size(); ++i) {
    const Box tile = chip_tile(chips[i]);
    if (tile.first.x < interior.first.x || tile.first.y < interior.first.y ||
        tile.second.x > interior.second.x || tile.second.y > interior.second.y) {
      return false;
    }
    if (std::any_of(holes.begin(), holes.end(),
                    [&](const Box& hole) { return overlap(tile, hole); })) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (overlap(tile, chip_tile(chips[j]))) return false;
    }
  }
  return true;
}

// The part `part` of a rounded box, its fill and, given one, its 1-pixel outline, as the whole
// box would paint it there: a box of the same edges and arcs only as large as the part needs,
// clipped to it. The software renderer takes far longer over a big shape clipped small. A box
// the draw list rounds less than asked for is drawn whole, clipped, as the arcs would differ.
void add_rounded_part(ImDrawList* list, const theme::PaintedBox& box, Box part, ImU32 fill,
                      std::optional<ImU32> border) {
  const float r = box.rounding;
  // Past the soft edge of the part's own outline, which must not reach into it.
  const float reach = r + 4;
  ImVec2 low = box.min;
  ImVec2 high = box.max;
  const bool whole = r > std::min(high.x - low.x, high.y - low.y) * 0.5F - 2;
  if (!whole) {
    if (part.first.x > box.min.x + reach) low.x = part.first.x - 4;
    if (part.first.y > box.min.y + reach) low.y = part.first.y - 4;
    if (part.second.x < box.max.x - reach) high.x = part.second.x + 4;
    if (part.second.y < box.max.y - reach) high.y = part.second.y + 4;
    high.x = std::min(box.max.x, std::max(high.x, low.x + reach));
    high.y = std::min(box.max.y, std::max(high.y, low.y + reach));
    low.x = std::max(box.min.x, std::min(low.x, high.x - reach));
    low.y = std::max(box.min.y, std::min(low.y, high.y - reach));
  }
  ImDrawFlags corners = 0;
  if (low.x == box.min.x && low.y == box.min.y) corners |= ImDrawFlags_RoundCornersTopLeft;
  if (high.x == box.max.x && low.y == box.min.y) corners |= ImDrawFlags_RoundCornersTopRight;
  if (low.x == box.min.x && high.y == box.max.y) corners |= ImDrawFlags_RoundCornersBottomLeft;
  if (high.x == box.max.x && high.y == box.max.y) corners |= ImDrawFlags_RoundCornersBottomRight;
  if (corners == 0) corners = ImDrawFlags_RoundCornersNone;
  list->PushClipRect(part.first, part.second, true);
  list->AddRectFilled(low, high, fill, r, corners);
  if (border) list->AddRect(low, high, *border, r, corners, 1.0F);
  list->PopClipRect();
}

// A chip's tile around the lines of text drawn on it, the card's fill around the tile.
// Its outline over it, its straight runs, and its corner squares when given, left out of the
// tile.
void paint_chip_fill(ImDrawList* list, const GroundChip& chip, ImU32 ground,
                     std::vector<Box> lines, const Squares& squares) {
  // A line's ground fills the pixels whose centres lie in its box.
  for (auto& [low, high] : lines) {
    low = ImVec2(std::ceil(low.x - 0.5F), std::ceil(low.y - 0.5F));
    high = ImVec2(std::ceil(high.x - 0.5F), std::ceil(high.y - 0.5F));
  }
  const std::size_t text = lines.size();
  const auto runs = border_runs(chip);
  lines.insert(lines.end(), runs.begin(), runs.end());
  if (squares) {
    const auto boxes = square_boxes(chip.box.min, chip.box.max, squares->squares->look.side);
    lines.insert(lines.end(), boxes.begin(), boxes.end());
  }
  // The tile is made once and copied into each piece, clipped there.
  ImDrawList tile(list->_Data);
  tile._ResetForNewFrame();
  tile.Flags = list->Flags;
  tile.PushClipRectFullScreen();
  add_chip_tile(&tile, chip, ground);
  pieces_around(chip_tile(chip), lines, [&](const Box& piece) {
    list->PushClipRect(piece.first, piece.second, true);
    list->PrimReserve(tile.IdxBuffer.Size, tile.VtxBuffer.Size);
    const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
    std::copy(tile.VtxBuffer.begin(), tile.VtxBuffer.end(), list->_VtxWritePtr);
    for (int i = 0; i < tile.IdxBuffer.Size; ++i) {
      list->_IdxWritePtr[i] = static_cast<ImDrawIdx>(base + tile.IdxBuffer[i]);
    }
    list->_VtxWritePtr += tile.VtxBuffer.Size;
    list->_IdxWritePtr += tile.IdxBuffer.Size;
    list->_VtxCurrentIdx += static_cast<unsigned>(tile.VtxBuffer.Size);
    list->PopClipRect();
  });
  if (squares) {
    add_squares(list, *squares, chip.box.min, chip.box.max, std::span(lines).first(text));
  }
  add_chip_border(list, chip, runs, squares.has_value());
}

// The pixels of a shape's corner squares that its rounded fill and outline do more than fill
// plainly: those less than 3.5 pixels inside its edge, the arc's included, the outline's stroke
// reaching 2 inside. Text may lie on the rest of a corner's fill. As bands of four rows, each as
// wide as its widest row: fewer boxes for every line of text to be checked against.
std::vector<Box> corner_edges(ImVec2 start, ImVec2 end, float rounding, float c) {
  constexpr float kMargin = 3.5F;
  constexpr int kBand = 4;
  const float r = rounding;
  const float reach = r - kMargin;
  std::vector<Box> edges;
  const int rows = static_cast<int>(c);
  for (int band = 0; band < rows; band += kBand) {
    const int band_end = std::min(rows, band + kBand);
    float width = 0;
    for (int j = band; j < band_end; ++j) {
      const float y = static_cast<float>(j) + 0.5F;  // a centre's, from the corner's outer edge
      float plain = c;                               // where the plain fill starts in that row
      if (y >= r) {
        plain = kMargin;
      } else if (y >= kMargin) {
        plain = std::max(kMargin, r - std::sqrt(reach * reach - (r - y) * (r - y)));
      }
      width = std::max(width, std::min(c, std::ceil(plain - 0.5F)));
    }
    const auto from = static_cast<float>(band);
    const auto to = static_cast<float>(band_end);
    for (const auto& [low, high] :
         {std::pair(start.y + from, start.y + to), std::pair(end.y - to, end.y - from)}) {
      edges.push_back({ImVec2(start.x, low), ImVec2(start.x + width, high)});
      edges.push_back({ImVec2(end.x - width, low), ImVec2(end.x, high)});
    }
  }
  return edges;
}

// A shape's corners. On a known ground, its squares as worked out for its look, around its lines
// of text and what its content paints opaque (a frame reaching into a corner's square); else its
// rounded fill and outline clipped to each square around its lines of text.
void paint_corners(GuiWindow& window, ImDrawList* list, const GroundShape& shape,
                   std::span<const Box> corners, std::span<const Box> own_lines,
                   std::span<const Box> opaque) {
  const float c = corner_size(shape.rounding);
  const auto squares = shape.ground ? corners_of(window, {shape.rounding, c, *shape.ground,
                                                          shape.fill, shape.border, list->Flags})
                                    : std::nullopt;
  if (squares) {
    std::vector<Box> left_out(own_lines.begin(), own_lines.end());
    left_out.insert(left_out.end(), opaque.begin(), opaque.end());
    add_squares(list, *squares, shape.start, shape.end, left_out);
    return;
  }
  const theme::PaintedBox whole{shape.start, shape.end, shape.rounding};
  for (const auto& corner : corners) {
    pieces_around(corner, own_lines, [&](const Box& piece) {
      add_rounded_part(list, whole, piece, shape.fill, shape.border);
    });
  }
}

}  // namespace

std::vector<GroundBox> opaque_parts(const GroundShape& shape) {
  if (shape.ground) return {GroundBox{shape.start, shape.end}};
  const float c = corner_size(shape.rounding);
  return {GroundBox{ImVec2(shape.start.x + c, shape.start.y), ImVec2(shape.end.x - c, shape.end.y)},
          GroundBox{ImVec2(shape.start.x, shape.start.y + c), ImVec2(shape.end.x, shape.end.y - c)}};
}

// A shape at whole pixels as pieces that meet edge to edge, so that each pixel but those of its
// corners is shaded once: the outline's straight runs, which the 1-pixel stroke paints as one
// column or row of its colour with nothing beside, as plain rectangles of it; the fill inside
// them as plain rectangles around what the content paints opaque, its text on the fill included;
// and each corner, a square past which the outline runs straight, as the rounded fill and
// outline clipped to it.
bool paint_in_pieces(GuiWindow& window, ImDrawList& painter, ImDrawChannel& content,
                     const GroundShape& shape) {
  ImDrawList* list = &painter;
  const auto [start, end] = std::pair(shape.start, shape.end);
  const ImU32 fill = shape.fill;
  const float rounding = shape.rounding;
  const float c = corner_size(rounding);
  // Points are pixels only at a scale of one; at another the stroke is no column of its own.
  const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
  if (scale.x != 1 || scale.y != 1 || !whole_pixel(start) || !whole_pixel(end) ||
      end.x - start.x < 2 * c || end.y - start.y < 2 * c || (fill >> IM_COL32_A_SHIFT) != 0xFF ||
      (shape.border >> IM_COL32_A_SHIFT) != 0xFF) {
    return false;
  }
  if (shape.covered && (!whole_pixel(shape.covered->first) || !whole_pixel(shape.covered->second))) {
    return false;
  }
  const std::array<Box, 4> corners{Box{start, ImVec2(start.x + c, start.y + c)},
                                   Box{ImVec2(end.x - c, start.y), ImVec2(end.x, start.y + c)},
                                   Box{ImVec2(start.x, end.y - c), ImVec2(start.x + c, end.y)},
                                   Box{ImVec2(end.x - c, end.y - c), end}};
  std::vector<Box> holes(corners.begin(), corners.end());
  if (shape.covered) holes.push_back(*shape.covered);
  for (const auto& box : shape.painted) opaque_rows(box, holes);
  const Box interior{ImVec2(start.x + 1, start.y + 1), ImVec2(end.x - 1, end.y - 1)};
  if (!tiles_apart(shape.chips, interior, holes) ||
      !std::all_of(shape.chips.begin(), shape.chips.end(),
                   [list](const GroundChip& chip) { return soft_edged(*list, chip); })) {
    return false;
  }
  // Each chip paints its whole tile; its text goes on its fill over its opaque rows.
  const std::size_t first_tile = holes.size();
  std::vector<Box> chip_opaque;
  std::vector<std::pair<std::size_t, std::size_t>> chip_rows;
  for (const auto& chip : shape.chips) {
    holes.push_back(chip_tile(chip));
    const std::size_t from = chip_opaque.size();
    opaque_rows(chip.box, chip_opaque);
    chip_rows.emplace_back(from, chip_opaque.size());
  }
  // The text on the shape's fill, then that on each chip's, read from the content at once.
  std::vector<GroundPass> passes;
  if (const auto glyphs = window.glyphs_over(fill)) {
    // Clear of its corners' edges rather than of their whole squares.
    std::vector<Box> keep_out = corner_edges(start, end, rounding, c);
    keep_out.insert(keep_out.end(), holes.begin() + corners.size(), holes.end());
    passes.push_back({glyph_texture(*glyphs), fill, interior, std::move(keep_out), std::nullopt});
  }
  const bool own_pass = !passes.empty();
  std::vector<std::size_t> chip_pass;
  std::vector<Squares> chip_corners;
  for (const auto& chip : shape.chips) {
    chip_corners.push_back(chip_squares(window, *list, chip, fill));
  }
  add_chip_passes(window, shape.chips, chip_corners, holes, first_tile, chip_opaque, chip_rows,
                  fill, list->Flags, passes, chip_pass);
  auto lines = draw_text_on_grounds(*list, content, passes);
  // A line's ground fills the pixels whose centres lie in its box; a corner is drawn around it.
  std::vector<Box> own_lines;
  const std::size_t first_line = holes.size();
  if (own_pass) {
    holes.insert(holes.end(), lines.front().begin(), lines.front().end());
    for (const auto& [low, high] : lines.front()) {
      own_lines.push_back({ImVec2(std::ceil(low.x - 0.5F), std::ceil(low.y - 0.5F)),
                           ImVec2(std::ceil(high.x - 0.5F), std::ceil(high.y - 0.5F))});
    }
  }
  paint_corners(window, list, shape, corners, own_lines,
                std::span(holes).subspan(corners.size(), first_line - corners.size()));
  add_plain(list, start.x + c, start.y, end.x - c, start.y + 1, shape.border);
  add_plain(list, start.x + c, end.y - 1, end.x - c, end.y, shape.border);
  add_plain(list, start.x, start.y + c, start.x + 1, end.y - c, shape.border);
  add_plain(list, end.x - 1, start.y + c, end.x, end.y - c, shape.border);
  fill_around(list, interior, holes, fill);
  for (std::size_t i = 0; i < shape.chips.size(); ++i) {
    paint_chip_fill(list, shape.chips[i], fill,
                    chip_pass[i] == SIZE_MAX ? std::vector<Box>{} : std::move(lines[chip_pass[i]]),
                    chip_corners[i]);
  }
  return true;
}

void paint_chips_plainly(ImDrawList& painter, std::span<const GroundChip> chips) {
  for (const auto& chip : chips) {
    painter.AddRectFilled(chip.box.min, chip.box.max, chip.fill, chip.box.rounding);
    add_chip_border(&painter, chip, {}, false);
  }
}

}  // namespace quorvan::client_gui
