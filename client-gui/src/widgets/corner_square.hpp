#pragma once

// The corner squares of a rounded, outlined box at whole pixels, over a plain ground, as an
// opaque picture: the colours its anti-aliased fill and outline leave there, worked out on the
// CPU from the draw list's own geometry once per look and kept, so that each pixel of a corner
// can be shaded once, from a texture, instead of fill, soft edge and stroke blended over each
// other.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ground_text.hpp"

namespace quorvan::client_gui {

struct CornerLook {
  float rounding = 0;
  float side = 0;    // of each square, whole pixels
  ImU32 ground = 0;  // opaque, under the box
  ImU32 fill = 0;    // opaque
  ImU32 border = 0;  // the 1-pixel outline, straight alpha; transparent for none
  ImDrawListFlags flags = 0;  // the draw list's anti-aliasing
  bool operator==(const CornerLook&) const = default;
};

// The squares top left, top right, bottom left, bottom right: as a picture two squares wide and
// two high, in that order, and in each the pixels that are not of the plain fill, where no text
// may lie, as runs along its rows from its top left.
struct CornerSquares {
  CornerLook look;
  std::vector<std::uint8_t> rgba;
  std::array<std::vector<GroundBox>, 4> edges;
};

// The squares of `look`, from a cache of the looks seen lately: none when the atlas's pixels,
// which the outline samples, are no longer on the CPU, or the box would be rounded less than
// asked for. Must be called inside a frame.
std::shared_ptr<const CornerSquares> corner_squares(const CornerLook& look);

// The top left of each square of a box from `low` to `high`, in the order of the runs.
std::array<ImVec2, 4> corner_origins(ImVec2 low, ImVec2 high, float side);

}  // namespace quorvan::client_gui
