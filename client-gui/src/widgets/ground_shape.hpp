#pragma once

// A rounded, outlined shape of one opaque fill (a card, a frame) painted so that each pixel of it
// is shaded once: its fill leaves out what its content paints opaque, and the text that lies on
// the fill alone is drawn on it once.

#include <imgui.h>

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "client_gui/widgets/theme.hpp"
#include "ground_text.hpp"

namespace quorvan::client_gui {

class GuiWindow;

using GroundChip = theme::GroundChip;

struct GroundShape {
  ImVec2 start;
  ImVec2 end;
  ImU32 fill = 0;
  ImU32 border = 0;  // its 1-pixel outline
  float rounding = 0;
  // Whole pixels its content paints opaque (the world map).
  std::optional<GroundBox> covered;
  // Boxes its content paints opaque but for their corners and soft edges.
  std::span<const theme::PaintedBox> painted;
  std::span<const GroundChip> chips;
  // The opaque colour it lies on, when known: its corners are then painted on it, once.
  std::optional<ImU32> ground;
};

// Paints `shape` into `painter`'s current channel, reading the text of `content` (a channel of
// the painter split off and no longer current) and drawing what lies on a ground once. False,
// drawing nothing, when its fill or outline is translucent, when it or what it leaves out lies
// off whole pixels, when points are not pixels, or when its corners would meet: the caller paints
// it plainly then, its chips with `paint_chips_plainly`.
bool paint_in_pieces(GuiWindow& window, ImDrawList& painter, ImDrawChannel& content,
                     const GroundShape& shape);
void paint_chips_plainly(ImDrawList& painter, std::span<const GroundChip> chips);
// What a shape painted in pieces paints opaque to its very edge: its whole box when it lies on a
// known ground, else its box but its corners' squares, as two boxes that cross.
std::vector<GroundBox> opaque_parts(const GroundShape& shape);

}  // namespace quorvan::client_gui
