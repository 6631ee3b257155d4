#pragma once

// Text on a plain ground drawn once: the lines of glyphs a content channel draws over nothing but
// a plain fill are drawn opaque over that fill's colour, and the fill leaves them out.

#include <imgui.h>

#include <span>
#include <utility>
#include <vector>

namespace quorvan::client_gui {

using GroundBox = std::pair<ImVec2, ImVec2>;

// In `content`, a channel of `list` split off and no longer current, the lines of glyphs that lie
// wholly inside `area` and their command's clip, a pixel clear of everything else the channel
// draws, of each other and of `keep_out`: their glyphs take `glyphs` (the atlas drawn opaque over
// `ground`) as their texture, and the pixels of their lines between and around the glyphs are
// filled with `ground` into `list`'s current channel. Gives the lines' boxes, which the ground's
// fill is to leave out.
std::vector<GroundBox> draw_text_on_ground(ImDrawList& list, ImDrawChannel& content,
                                           ImTextureID glyphs, ImU32 ground, GroundBox area,
                                           std::span<const GroundBox> keep_out);

// One ground of several the same channel's text may lie on.
struct GroundPass {
  ImTextureID glyphs;
  ImU32 ground = 0;
  GroundBox area;
  std::vector<GroundBox> keep_out;
};
// As `draw_text_on_ground` for each pass over one reading of the channel, a line going to the
// first pass it suits; the lines' boxes, a list for each pass.
std::vector<std::vector<GroundBox>> draw_text_on_grounds(ImDrawList& list, ImDrawChannel& content,
                                                         std::span<const GroundPass> passes);

}  // namespace quorvan::client_gui
