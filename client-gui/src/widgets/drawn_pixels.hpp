#pragma once

// What a draw list's triangles leave over a plain opaque ground in a box of whole pixels, worked
// out on the CPU as the renderer draws them: so that a few pixels several things blend over (a
// rounded corner and its outline, glyphs that share a column) can be shaded once, opaque, in
// the colours the blend would have left.

#include <imgui.h>

#include <optional>
#include <span>
#include <vector>

namespace quorvan::client_gui {

struct DrawnPixels {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::vector<ImU32> colours;  // opaque, row by row

  ImU32 at(int x, int y) const {
    return colours[static_cast<std::size_t>((y - top) * width + (x - left))];
  }
};

// The pixels from (left, top), `width` by `height`, that the triangles `indices` name leave over
// `ground` (texture coordinates sampling the font atlas); none when the atlas's pixels are no
// longer on the CPU.
std::optional<DrawnPixels> drawn_pixels(std::span<const ImDrawVert> vertices,
                                        std::span<const ImDrawIdx> indices, int left, int top,
                                        int width, int height, ImU32 ground);
// The same of a list of one's own, drawn with no clip and from its first vertex.
std::optional<DrawnPixels> drawn_pixels(const ImDrawList& list, int left, int top, int width,
                                        int height, ImU32 ground);

}  // namespace quorvan::client_gui
