#pragma once

// Text on a plain ground drawn once: the lines of glyphs a content channel draws over nothing but
// a plain fill are drawn opaque over that fill's colour, and the fill leaves them out.

#include <imgui.h>

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quorvan::client_gui {

using GroundBox = std::pair<ImVec2, ImVec2>;

// A pass's ground that is a rounded box of its colour fading at its edge to `beyond` (a chip on
// its card): `soft` are the pixels of that edge, which lines keep clear of; a glyph that fits on
// no line of its own may still lie there, drawn once with what lies under it.
struct GroundEdge {
  ImVec2 min;
  ImVec2 max;
  float rounding = 0;
  ImU32 beyond = 0;
  ImDrawListFlags flags = 0;  // the draw list's, its anti-aliasing
  std::vector<GroundBox> soft;
};

// One plain ground the text of a channel may lie on: its atlas drawn opaque over `ground`, the
// area its lines must lie wholly inside, and what they must keep a pixel clear of.
struct GroundPass {
  ImTextureID glyphs;
  ImU32 ground = 0;
  GroundBox area;
  std::vector<GroundBox> keep_out;
  std::optional<GroundEdge> edge;
};

// In `content`, a channel of `list` split off and no longer current, the lines of glyphs that lie
// wholly inside a pass's area and their command's clip, a pixel clear of everything else the
// channel draws, of each other and of the pass's keep-out, each going to the first pass it suits,
// over one reading of the channel: their glyphs take the pass's atlas as their texture, and the
// pixels of their lines between and around the glyphs are filled with the pass's ground into
// `list`'s current channel. A line whose box as one does not suit a pass may go in runs of its
// glyphs whose boxes do, meeting edge to edge. Gives the boxes of the lines and runs, a list for
// each pass, which each ground's fill is to leave out.
std::vector<std::vector<GroundBox>> draw_text_on_grounds(ImDrawList& list, ImDrawChannel& content,
                                                         std::span<const GroundPass> passes);

}  // namespace quorvan::client_gui
