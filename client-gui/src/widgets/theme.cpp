/*
 * Draws the client's look on Dear ImGui: text, buttons, rows, switches, icons and rounded frames.
 * Buttons, sidebar rows, switches and badges take their place in the layout from click_area and
 * then paint themselves straight onto the window's draw list. Frames nest: begin_frame splits the
 * draw list and opens a ground, content drawn inside notes its opaque boxes and chips there, and
 * end_frame reads them to paint the fill beneath. The bound window, the open frames and the stack
 * of grounds are shared state, so each begin needs its end, in reverse order and on the same draw
 * list.
 */
#include "client_gui/widgets/theme.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "client_core/games/library_games.hpp"
#include "client_core/redaction.hpp"
#include "client_gui/window/gui_window.hpp"
#include "ground_shape.hpp"

namespace quorvan::client_gui::theme {

namespace {

// Not owned. While it is null, font() falls back to the toolkit's current font and frames are
// painted plainly instead of in pieces.
client_gui::GuiWindow* bound_window = nullptr;

// Turns a linear channel into an sRGB byte. The constants are the sRGB curve's, already multiplied
// by 255 (12.92 * 255 = 3294.6), and the 0.5 rounds to nearest: 0.5 gives about 187.5 + 0.5, so
// 188.
std::uint8_t encode_srgb(float c) {
  float out = 0;
  if (c <= 0) {
    out = 0;
  } else if (c <= 0.0031308F) {
    out = 3294.6F * c + 0.5F;
  } else if (c > 1) {
    out = 255;
  } else {
    out = 269.025F * std::pow(c, 1.0F / 2.4F) - 14.025F + 0.5F;
  }
  return static_cast<std::uint8_t>(std::clamp(out, 0.0F, 255.0F));
}

Rgba hsv(float h6, float s, float v) {
  int i = static_cast<int>(std::floor(h6)) % 6;
  float f = h6 - std::floor(h6);
  float p = v * (1 - s);
  float q = v * (1 - s * f);
  float t = v * (1 - s * (1 - f));
  float r = 0, g = 0, b = 0;
  switch (i) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
  }
  return {encode_srgb(r), encode_srgb(g), encode_srgb(b), 255};
}

ImVec2 operator+(ImVec2 a, ImVec2 b) { return {a.x + b.x, a.y + b.y}; }
ImVec2 operator-(ImVec2 a, ImVec2 b) { return {a.x - b.x, a.y - b.y}; }
ImVec2 centre_of(ImVec2 min, ImVec2 max) { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }

void hand_cursor_when_hovered(bool hovered) {
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// A clickable area of exactly `size` at the cursor; none when clipped away.
struct Area {
  ImRect rect;
  bool visible = false;
  bool hovered = false;
  bool held = false;
  bool clicked = false;
  bool focused = false;
};
// ItemSize runs before ItemAdd, so an area that is clipped away still takes its room and what
// follows does not jump. In that case the flags stay false and only `rect` is set. Without
// `senses_clicks` the area can be hovered but never held or clicked.
Area click_area(ImGuiID id, ImVec2 size, bool senses_clicks = true) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  Area area;
  area.rect = ImRect(window->DC.CursorPos, window->DC.CursorPos + size);
  ImGui::ItemSize(size);
  area.visible = ImGui::ItemAdd(area.rect, id);
  if (!area.visible) return area;
  if (senses_clicks) {
    area.clicked = ImGui::ButtonBehavior(area.rect, id, &area.hovered, &area.held);
  } else {
    area.hovered = ImGui::IsItemHovered();
  }
  area.focused = keyboard_focused(id);
  return area;
}

// The flags the next item is submitted with (inside BeginDisabled they carry Disabled), not the
// flags of the item drawn last.
bool area_disabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

}  // namespace

// NavId may stay on an item after the user has gone back to the mouse; the highlight flag tells
// the two apart, so the focus outline shows only during keyboard or gamepad navigation.
bool keyboard_focused(ImGuiID id) {
  ImGuiContext& g = *GImGui;
  return g.NavId == id && !g.NavDisableHighlight;
}

ImU32 to_u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
// The reverse of to_u32. The shifts come from the toolkit's macros, so both follow whichever
// channel order it is built with.
Rgba from_u32(ImU32 c) {
  const auto part = [c](int shift) { return static_cast<std::uint8_t>((c >> shift) & 0xFF); };
  return {part(IM_COL32_R_SHIFT), part(IM_COL32_G_SHIFT), part(IM_COL32_B_SHIFT), part(IM_COL32_A_SHIFT)};
}
ImVec4 to_vec4(Rgba c) {
  // The toolkit's style colours are straight alpha; the palette's opaque colours are the same.
  float a = static_cast<float>(c.a) / 255.0F;
  // Dividing by alpha undoes what scale_colour does to the colour channels: 200 at alpha 255
  // scaled by a half is 100 at 128, and comes back here as about 0.78, which is 200 / 255. Alpha
  // zero has to leave first, as it would divide by zero.
  if (c.a == 0) return ImVec4(0, 0, 0, 0);
  return ImVec4(static_cast<float>(c.r) / 255.0F / a, static_cast<float>(c.g) / 255.0F / a,
                static_cast<float>(c.b) / 255.0F / a, a);
}

// Scales alpha together with the colour channels, so a factor below 1 makes a fainter tint of the
// same colour rather than a darker opaque one. Results are rounded and held to 0 to 255.
Rgba scale_colour(Rgba c, float factor) {
  auto scale = [factor](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::clamp(static_cast<float>(v) * factor + 0.5F, 0.0F, 255.0F));
  };
  return {scale(c.r), scale(c.g), scale(c.b), scale(c.a)};
}

std::pair<Rgba, Rgba> hue_colours(float hue) {
  float h = hue / 360.0F;
  h = h - std::floor(h);
  h = h + 1;
  h = h - std::floor(h);
  h *= 6;
  return {hsv(h, 0.55F, 0.42F), hsv(h, 0.45F, 0.62F)};
}

// Keeps the bare pointer, so the window must outlive all drawing done here, or null be bound
// before it goes.
void bind_window(client_gui::GuiWindow* window) {
  bound_window = window;
}

// The fallback ignores both `size` and `strong`. Callers therefore give the size again when they
// draw: paint_text passes it to AddText and label sets a font scale.
ImFont* font(float size, bool strong) {
  if (bound_window == nullptr) return ImGui::GetFont();
  return bound_window->font(strong ? client_gui::FontFace::sans_bold : client_gui::FontFace::sans,
                            size);
}

// `align` is the share of the text's extent that lies left of and above `at`: (0.5, 0.5) centres
// it, (0, 0.5) starts it at `at` and centres it in height only. The corner is floored to a whole
// pixel to keep the glyphs sharp: centred on 100, a text 41 wide starts at 79, not 79.5.
void paint_text(ImDrawList* painter, ImVec2 at, ImVec2 align, std::string_view text, float size,
                Rgba colour, bool strong) {
  ImFont* face = font(size, strong);
  ImVec2 extent = face->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  ImVec2 pos(std::floor(at.x - extent.x * align.x), std::floor(at.y - extent.y * align.y));
  painter->AddText(face, size, pos, to_u32(colour), text.data(), text.data() + text.size());
}

void paint_artwork_placeholder(ImDrawList* painter, ImVec2 min, ImVec2 max, std::string_view text,
                               float hue) {
  auto [base, light] = hue_colours(hue);
  // The corner radius follows the width, 22 for a tile 100 wide, and the letters follow the
  // height. The upper half's tint must use the same radius, or it would show outside the base's
  // corners.
  float k = std::floor(std::clamp((max.x - min.x) * 0.22F, 0.0F, 255.0F));
  painter->AddRectFilled(min, max, to_u32(base), k, ImDrawFlags_RoundCornersAll);
  float middle = (min.y + max.y) / 2;
  painter->AddRectFilled(min, ImVec2(max.x, middle), to_u32(scale_colour(light, 0.22F)), k,
                         ImDrawFlags_RoundCornersTop);
  painter->AddRect(ImVec2(min.x + 0.5F, min.y + 0.5F), ImVec2(max.x - 0.5F, max.y - 0.5F),
                   to_u32(kTileStroke), k, ImDrawFlags_RoundCornersAll, 1);
  if (!text.empty()) {
    paint_text(painter, centre_of(min, max), ImVec2(0.5F, 0.5F), text, (max.y - min.y) * 0.36F,
               kTileText);
  }
}

void paint_star(ImDrawList* painter, ImVec2 centre, bool filled, Rgba colour) {
  ImVec2 p[10];
  for (int i = 0; i < 10; ++i) {
    // Ten points, a tenth of a turn apart, starting straight up since y grows downwards. Even ones
    // are the tips at radius 8, odd ones the notches at 3.6.
    float angle = static_cast<float>(i) * std::numbers::pi_v<float> / 5 - std::numbers::pi_v<float> / 2;
    float radius = i % 2 == 0 ? 8.0F : 8.0F * 0.45F;
    p[i] = ImVec2(centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle));
  }
  ImU32 c = to_u32(colour);
  if (filled) {
    // A star is not convex, so it cannot go to AddConvexPolyFilled whole: the five notches make a
    // pentagon, and each tip is a triangle on one of its sides. For k = 0 that is points 9, 0 and
    // 1.
    ImVec2 pentagon[5] = {p[1], p[3], p[5], p[7], p[9]};
    painter->AddConvexPolyFilled(pentagon, 5, c);
    for (int k = 0; k < 5; ++k) {
      painter->AddTriangleFilled(p[(2 * k + 9) % 10], p[2 * k], p[2 * k + 1], c);
    }
  } else {
    painter->AddPolyline(p, 10, c, ImDrawFlags_Closed, 1.4F);
  }
}

// Takes no clicks; the result says whether the pointer is over it, for a caller that wants to show
// more.
bool status_dot(Rgba colour) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGuiID id = window->GetID("##status_dot");
  Area area = click_area(id, ImVec2(10, 10), false);
  if (area.visible) {
    ImVec2 c = area.rect.GetCenter();
    window->DrawList->AddCircleFilled(c, 4, to_u32(colour));
    window->DrawList->AddCircle(c, 6, to_u32(scale_colour(colour, 0.25F)), 0, 2);
  }
  return area.hovered;
}

// The box gives only the centre: the icons are drawn at fixed sizes and do not grow with it. A
// `kind` other than 1 to 4 gets the four squares.
void paint_nav_icon(ImDrawList* painter, ImVec2 min, ImVec2 max, std::uint8_t kind, Rgba colour) {
  ImVec2 c = centre_of(min, max);
  ImU32 col = to_u32(colour);
  switch (kind) {
    case 1:
      painter->AddRect(c - ImVec2(8, 5), c + ImVec2(8, 5), col, 5, ImDrawFlags_RoundCornersAll, 1.6F);
      painter->AddLine(c + ImVec2(-6, 0), c + ImVec2(-2, 0), col, 1.6F);
      painter->AddLine(c + ImVec2(-4, -2), c + ImVec2(-4, 2), col, 1.6F);
      painter->AddCircleFilled(c + ImVec2(4, -1), 1.2F, col);
      painter->AddCircleFilled(c + ImVec2(5.5F, 1.5F), 1.2F, col);
      break;
    case 2:
      painter->AddCircle(c, 3, col, 0, 1.6F);
      // Eight short teeth, 45 degrees apart, reaching from the outer ring at 5.5 out to 7.5.
      for (int i = 0; i < 8; ++i) {
        float a = static_cast<float>(i) * std::numbers::pi_v<float> / 4;
        ImVec2 d(std::cos(a), std::sin(a));
        painter->AddLine(c + ImVec2(d.x * 5.5F, d.y * 5.5F), c + ImVec2(d.x * 7.5F, d.y * 7.5F),
                         col, 1.6F);
      }
      painter->AddCircle(c, 5.5F, col, 0, 1.2F);
      break;
    case 3:
      painter->AddLine(ImVec2(c.x - 5, c.y + 6), ImVec2(c.x - 5, c.y + 1), col, 2.4F);
      painter->AddLine(ImVec2(c.x, c.y + 6), ImVec2(c.x, c.y - 3), col, 2.4F);
      painter->AddLine(ImVec2(c.x + 5, c.y + 6), ImVec2(c.x + 5, c.y - 7), col, 2.4F);
      break;
    case 4: {
      painter->AddCircle(c, 8, col, 0, 1.2F);
      painter->AddCircle(c + ImVec2(0, -2.2F), 2.6F, col, 0, 1.6F);
      ImVec2 path[12];
      for (int i = 0; i < 12; ++i) {
        // The angles run from half a turn towards a full one. With y growing downwards that is the
        // upper half of the ellipse, so the arc bulges up as shoulders beneath the head.
        float a = std::numbers::pi_v<float> * (1 + static_cast<float>(i) / 12);
        path[i] = c + ImVec2(4.6F * std::cos(a), 6.4F + 3.6F * std::sin(a));
      }
      painter->AddPolyline(path, 12, col, ImDrawFlags_None, 1.6F);
      break;
    }
    default:
      for (float dx : {-4.0F, 4.0F}) {
        for (float dy : {-4.0F, 4.0F}) {
          ImVec2 m = c + ImVec2(dx, dy);
          painter->AddRect(m - ImVec2(3, 3), m + ImVec2(3, 3), col, 2, ImDrawFlags_RoundCornersAll,
                           1.6F);
        }
      }
      break;
  }
}

// The margins are in the order left, right, top, bottom, as begin_frame and end_frame read them
// from x, y, z and w. segmented_choice_width counts on the 10 at either side.
FrameStyle card_frame() { return {kPanelFill, kBorder, 1, 3, ImVec4(10, 10, 10, 10)}; }
FrameStyle content_card() { return {kCardFill, kBorder, 1, 14, ImVec4(18, 18, 18, 18)}; }

namespace {
// What begin_frame leaves for end_frame. It is held by pointer in `open_frames`, so that the
// splitter, with its channel buffers, stays where it is when a nested frame makes the vector grow.
struct OpenFrame {
  FrameStyle style;
  ImVec2 start;
  float width;
  ImDrawListSplitter splitter;
  std::optional<Rgba> under;  // what it lies on
};
// Nested frames each split the draw list on their own splitter.
std::vector<std::unique_ptr<OpenFrame>> open_frames;
// One level of the stack of surfaces that content lies on. `fill` is set only for an opaque
// colour, `painted` gathers the opaque boxes drawn on it, and `chips` the boxes that its owner is
// to paint for its content.
struct Ground {
  std::optional<Rgba> fill;
  ImDrawList* list = nullptr;  // a window drawn meanwhile (a child, a popup) lies on its own
  std::vector<PaintedBox> painted;
  bool takes_chips = false;
  std::vector<GroundChip> chips;
};
std::vector<Ground> grounds;  // the window thread's only
}  // namespace

void begin_ground(std::optional<Rgba> fill, bool takes_chips) {
  // A translucent fill gives no known colour for what lies on it. The level is pushed all the
  // same, so that it hides the ground further out and end_ground has something to pop.
  if (fill && fill->a != 255) fill.reset();
  grounds.push_back({fill, ImGui::GetWindowDrawList(), {}, takes_chips && fill.has_value(), {}});
}
bool ground_takes_chips() { return current_ground() && grounds.back().takes_chips; }
// A chip is dropped without a word when the ground takes none. Callers ask ground_takes_chips
// first and paint the box themselves if the answer is no.
void add_ground_chip(const GroundChip& chip) {
  if (ground_takes_chips()) grounds.back().chips.push_back(chip);
}
// Moves the chips out but leaves the ground open. It has to come before end_ground, which discards
// the whole level, and both need a ground to be open.
std::vector<GroundChip> take_ground_chips() { return std::move(grounds.back().chips); }
std::vector<PaintedBox> end_ground() {
  std::vector<PaintedBox> painted = std::move(grounds.back().painted);
  grounds.pop_back();
  return painted;
}
// Only the innermost ground counts, and only for the draw list it was opened on. A child window or
// popup begun inside a frame gets nothing here.
std::optional<Rgba> current_ground() {
  if (grounds.empty() || grounds.back().list != ImGui::GetWindowDrawList()) return std::nullopt;
  return grounds.back().fill;
}
// Goes further than current_ground: when no ground applies it climbs from the window through its
// parents until one has an opaque background. It gives nothing when the colour cannot be known.
std::optional<Rgba> colour_under() {
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  while (window != nullptr) {
    if (!grounds.empty() && grounds.back().list == window->DrawList) return grounds.back().fill;
    if ((window->Flags & ImGuiWindowFlags_NoBackground) != 0) return std::nullopt;
    const bool child = (window->Flags & ImGuiWindowFlags_ChildWindow) != 0 &&
                       (window->Flags & ImGuiWindowFlags_Popup) == 0;
    const ImGuiCol slot = child ? ImGuiCol_ChildBg
                          : (window->Flags & ImGuiWindowFlags_Popup) != 0 ? ImGuiCol_PopupBg
                                                                            : ImGuiCol_WindowBg;
    // Read from the style as it stands now, so a background colour pushed only around Begin and
    // popped again is not seen.
    const ImU32 background = ImGui::GetColorU32(slot);
    const auto alpha = (background >> IM_COL32_A_SHIFT) & 0xFF;
    if (alpha == 255) return from_u32(background);
    // A child that paints no background of its own shows its parent's.
    if (alpha != 0 || !child) return std::nullopt;
    window = window->ParentWindow;
  }
  return std::nullopt;
}
// Does nothing where no opaque ground applies, so callers need not check.
void note_painted(const PaintedBox& box) {
  if (current_ground()) grounds.back().painted.push_back(box);
}
// For a caller that wants the finished opaque colour in place of a blend: 200 at alpha 0.25 over
// 100 gives 50 + 75 = 125. `colour`'s own alpha is not used, and without a known ground there is
// no result.
std::optional<Rgba> over_ground(Rgba colour, float alpha) {
  const auto ground = current_ground();
  if (!ground) return std::nullopt;
  // What the blend of `colour` (straight alpha) at `alpha` leaves over the ground.
  const auto mix = [alpha](std::uint8_t over, std::uint8_t under) {
    const float value = static_cast<float>(over) * alpha + static_cast<float>(under) * (1 - alpha);
    return static_cast<std::uint8_t>(std::clamp(value + 0.5F, 0.0F, 255.0F));
  };
  return Rgba{mix(colour.r, ground->r), mix(colour.g, ground->g), mix(colour.b, ground->b), 255};
}

// The toolkit knows nothing of a frame's right margin, so the innermost open frame limits the
// width here. With a frame at 100, 300 wide and a right margin of 10, the edge is 390, and a
// cursor at 110 has 280 left. The result is negative when the cursor is already past the edge.
float available_width() {
  float avail = ImGui::GetContentRegionAvail().x;
  if (open_frames.empty()) return avail;
  const OpenFrame& frame = *open_frames.back();
  float right = frame.start.x + frame.width - frame.style.margin.y;
  return std::min(avail, right - ImGui::GetCursorScreenPos().x);
}

// In window coordinates, as PushTextWrapPos wants it. A narrower wrap already in force wins:
// setting_switch_row relies on this to keep a wrapped description from running under its switch.
float wrap_position() {
  const float edge = ImGui::GetCursorPosX() + available_width();
  const float held = ImGui::GetCurrentWindow()->DC.TextWrapPos;
  return held > 0 ? std::min(held, edge) : edge;
}

// Covers the main viewport and calls `body` between Begin and End. A base layer does not come to
// the front when clicked, while a covering one takes the focus on each call.
void full_window(const char* id, Rgba fill, ImVec2 padding, WindowLayer layer,
                 const std::function<void()>& body) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  // Stays pushed until after `body`, so colour_under finds this fill when a frame inside asks what
  // it lies on.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
  if (layer == WindowLayer::base) flags |= ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin(id, nullptr, flags);
  if (layer == WindowLayer::covering) ImGui::SetWindowFocus();
  body();
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

// Opens a frame whose height is not known yet: the content goes to the upper channel first, and
// end_frame paints the fill in the lower one once it can measure. A `width` of zero or less takes
// all that is available. Needs its end_frame in the same window.
void begin_frame(const char* id, const FrameStyle& style, float width) {
  ImGui::PushID(id);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  auto frame = std::make_unique<OpenFrame>();
  frame->style = style;
  frame->start = ImGui::GetCursorScreenPos();
  frame->width = width > 0 ? width : available_width();
  // Asked before begin_ground, which would make this frame's own fill the answer. The width above
  // likewise has to be read before the frame joins `open_frames`, so that the outer frame limits
  // it.
  frame->under = colour_under();
  // The fill goes under the content, which is drawn first.
  frame->splitter.Split(painter, 2);
  frame->splitter.SetCurrentChannel(painter, 1);
  ImGui::SetCursorScreenPos(ImVec2(frame->start.x + style.margin.x, frame->start.y + style.margin.z));
  ImGui::BeginGroup();
  float inner = frame->width - style.margin.x - style.margin.y;
  ImGui::PushItemWidth(inner);
  // Labels inside wrap at the inner right edge even when they do not ask for wrapping, since plain
  // text follows the wrap position in force.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
  // Its content lies on its fill, and its opaque boxes of one fill (a selected pill) are its chips.
  begin_ground(style.fill, true);
  open_frames.push_back(std::move(frame));
}

// Undoes begin_frame's pushes in reverse, measures the content, paints the fill and outline
// beneath it, and leaves the frame in the layout as a single item.
void end_frame() {
  std::unique_ptr<OpenFrame> owned = std::move(open_frames.back());
  open_frames.pop_back();
  OpenFrame& frame = *owned;
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  const std::vector<GroundChip> chips = take_ground_chips();
  // With this frame's ground popped, the note_painted calls below go to the ground the frame
  // itself lies on, which can then leave this box out of its own fill.
  const std::vector<PaintedBox> painted = end_ground();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // The last item is now the group closed above, so its lower edge is that of all the content.
  float bottom = ImGui::GetItemRectMax().y + frame.style.margin.w;
  ImVec2 max(frame.start.x + frame.width, bottom);
  // Must come before `_Channels[1]` is handed over: the splitter keeps the current channel's
  // commands in the draw list itself, and only switching away puts them back in the channel.
  frame.splitter.SetCurrentChannel(painter, 0);
  // Outlined by a pixel, it is painted in pieces that shade each pixel once, its labels too.
  const client_gui::GroundShape shape{frame.start,         max,           to_u32(frame.style.fill),
                                      to_u32(frame.style.stroke), frame.style.rounding,
                                      std::nullopt,        painted,       chips,
                                      frame.under ? std::optional(to_u32(*frame.under))
                                                  : std::nullopt};
  const bool pieces =
      frame.style.stroke_width == 1 && bound_window != nullptr &&
      client_gui::paint_in_pieces(*bound_window, *painter, frame.splitter._Channels[1], shape);
  if (frame.style.fill.a == 255) note_painted(PaintedBox{frame.start, max, frame.style.rounding});
  if (frame.style.fill.a == 255 && pieces) {
    // Its outline's straight runs too, to the edge, and its corners when painted on their ground.
    for (const auto& [low, high] : client_gui::opaque_parts(shape)) note_painted({low, high, 0});
  }
  // The plain way, for other stroke widths, no bound window, or when paint_in_pieces declines. The
  // chips come last in the lower channel, above the fill but still under their labels.
  if (!pieces) {
    painter->AddRectFilled(frame.start, max, to_u32(frame.style.fill), frame.style.rounding);
    if (frame.style.stroke_width > 0) {
      // The draw list strokes a box half a pixel inside the corners it is given: at whole pixels
      // the stroke is the frame's outer column and row, sharp.
      painter->AddRect(frame.start, max, to_u32(frame.style.stroke), frame.style.rounding,
                       ImDrawFlags_RoundCornersAll, frame.style.stroke_width);
    }
    client_gui::paint_chips_plainly(*painter, chips);
  }
  frame.splitter.Merge(painter);
  // Back to the corner and over the whole outer box, so the layout counts the margins too and what
  // follows clears the frame.
  ImGui::SetCursorScreenPos(frame.start);
  ImGui::Dummy(ImVec2(frame.width, bottom - frame.start.y));
  ImGui::PopID();
}

// Draws text as a layout item, unlike paint_text, which draws at a point and leaves the cursor
// alone. The text is never read as a format, so a percent sign in it is harmless.
void label(std::string_view text, float size, Rgba colour, bool strong, bool wrap) {
  ImFont* face = font(size, strong);
  ImGui::PushFont(face);
  // The font may be made for another size than asked. Scaling by the ratio gives the wanted size:
  // a font of 28 asked for at 14 is scaled by 0.5. Afterwards the scale is set to 1, not to what
  // it was before.
  ImGui::SetWindowFontScale(size / face->FontSize);
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
  if (wrap) ImGui::PushTextWrapPos(wrap_position());
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1);
  ImGui::PopFont();
  client_gui::record_drawn_text(text, !area_disabled());
}

void page_title(std::string_view text) { label(text, 30, kTextBright, true); }
void muted_caption(std::string_view text) { label(text, 11, kTextMuted, true); }
void section_caption(std::string_view text) {
  label(client_core::upper_case_text(text), 11, kTextMuted, true);
}

// Only reports hovering. The size is the text's whole-pixel extent plus 8 at each side and 4 above
// and below, so a text 40.6 wide makes a badge of 56.
bool pill_badge(std::string_view text, Rgba colour) {
  ImFont* face = font(11.5F);
  ImVec2 extent = face->CalcTextSizeA(11.5F, FLT_MAX, 0, text.data(), text.data() + text.size());
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGuiID id = window->GetID(text.data(), text.data() + text.size());
  Area area = click_area(id, ImVec2(std::floor(extent.x) + 16, std::floor(extent.y) + 8), false);
  if (area.visible) {
    // A radius of 255 is more than the badge can hold; the draw list cuts it to half the shorter
    // side, which gives round ends at any height.
    window->DrawList->AddRectFilled(area.rect.Min, area.rect.Max,
                                    to_u32(scale_colour(colour, 0.14F)), 255);
    window->DrawList->AddRect(area.rect.Min + ImVec2(0.5F, 0.5F), area.rect.Max - ImVec2(0.5F, 0.5F),
                              to_u32(scale_colour(colour, 0.45F)), 255, ImDrawFlags_RoundCornersAll, 1);
    paint_text(window->DrawList, area.rect.GetCenter(), ImVec2(0.5F, 0.5F), text, 11.5F, colour);
  }
  // Outside the visibility test, so a badge scrolled out of view is recorded too. The buttons and
  // sidebar rows do the same.
  client_gui::record_drawn_text(text);
  return area.hovered;
}

void callout_box(const char* id, Rgba colour, std::string_view text) {
  begin_frame(id, {scale_colour(colour, 0.1F), scale_colour(colour, 0.4F), 1, 10, ImVec4(12, 12, 9, 9)});
  // Redacted before it is drawn, so callers may pass a raw message. The box's fill is a tenth of
  // `colour` and hence translucent, which means the frame offers its content no ground.
  label(client_core::redact_private_text(text), 13, colour, false, true);
  end_frame();
}

// The three states are normal, hovered and pressed, each a fill, a stroke width and a stroke
// colour. Here the width is 0, so draw_themed_button draws no outline and the stroke colours go
// unused.
ThemedButton primary_button(std::string_view text) {
  return {std::string(text), 14, kOnAccent, true, {kAccent, 0, kAccent}, {kAccentHover, 0, kAccentHover},
          {kAccentPressed, 0, kAccentPressed},
          ImVec2(140, 40)};
}
ThemedButton secondary_button(std::string_view text) {
  return {std::string(text), 14, kTextBright, true,
          {{29, 36, 50, 255}, 1, {43, 53, 71, 255}},
          {{28, 39, 53, 255}, 1, {70, 86, 107, 255}},
          {{30, 42, 57, 255}, 1, {120, 140, 60, 255}},
          ImVec2(96, 36)};
}
ThemedButton danger_button(std::string_view text) {
  return {std::string(text), 14, kDangerText, true,
          {{40, 20, 24, 255}, 1, {96, 44, 50, 255}},
          {{56, 26, 31, 255}, 1, {140, 60, 68, 255}},
          {{72, 30, 36, 255}, 1, {170, 72, 80, 255}},
          ImVec2(140, 40)};
}

// Draws a button and says whether it was clicked. Its id is made from its text, so two buttons
// with the same words in one window need an id pushed around each.
bool draw_themed_button(const ThemedButton& button) {
  ImFont* face = font(button.size, button.strong);
  const char* begin = button.text.data();
  const char* end = begin + button.text.size();
  ImVec2 extent = face->CalcTextSizeA(button.size, FLT_MAX, 0, begin, end);
  // The text with 12 at each side and 6 above and below, but never under the minimum: a secondary
  // button with a text 60 wide stays at 96, one 100 wide grows to 124.
  ImVec2 size(std::max(button.min_size.x, std::floor(extent.x) + 24),
              std::max(button.min_size.y, std::floor(extent.y) + 12));
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGuiID id = window->GetID(begin, end);
  bool disabled = area_disabled();
  Area area = click_area(id, size);
  if (area.visible) {
    const ButtonState& state =
        disabled ? button.normal : (area.held ? button.pressed : (area.hovered ? button.hovered : button.normal));
    // Colours given straight to the draw list skip the toolkit's own dimming inside BeginDisabled,
    // so it is done by hand, on fill, stroke and text alike.
    float alpha = disabled ? ImGui::GetStyle().DisabledAlpha : 1.0F;
    auto dim = [alpha](Rgba c) { return alpha < 1 ? scale_colour(c, alpha) : c; };
    window->DrawList->AddRectFilled(area.rect.Min, area.rect.Max, to_u32(dim(state.fill)), 10);
    if (state.stroke_width > 0) {
      window->DrawList->AddRect(area.rect.Min + ImVec2(0.5F, 0.5F), area.rect.Max - ImVec2(0.5F, 0.5F),
                                to_u32(dim(state.stroke)), 10, ImDrawFlags_RoundCornersAll,
                                state.stroke_width);
    }
    paint_text(window->DrawList, area.rect.GetCenter(), ImVec2(0.5F, 0.5F), button.text,
               button.size, dim(button.colour), button.strong);
    if (area.focused && !disabled) {
      window->DrawList->AddRect(area.rect.Min, area.rect.Max, to_u32(kAccent), 10,
                                ImDrawFlags_RoundCornersAll, 1);
    }
    hand_cursor_when_hovered(area.hovered && !disabled);
  }
  client_gui::record_drawn_text(button.text, !disabled);
  return area.clicked && !disabled;
}

// A disabled button is still laid out, drawn dimmed and recorded, so the layout stays the same
// whichever way `enabled` goes; the result is then false in every case.
bool add_enabled_button(bool enabled, const ThemedButton& button) {
  if (enabled) return draw_themed_button(button);
  ImGui::BeginDisabled(true);
  bool clicked = draw_themed_button(button);
  ImGui::EndDisabled();
  return clicked && false;
}

// Does not change the state: it reports the click, and the caller has to flip `favourite`. The
// tooltip names what a click would do, not what the state is.
bool favourite_button(const char* id, bool favourite) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  Area area = click_area(window->GetID(id), ImVec2(28, 28));
  if (area.visible) {
    Rgba colour = area.held ? kTextBright
                            : (favourite ? kAccent : (area.hovered ? kTextSecondary : kTextMuted));
    paint_star(window->DrawList, area.rect.GetCenter(), favourite, colour);
    hand_cursor_when_hovered(area.hovered);
    if (area.hovered) {
      ImGui::SetTooltip("%s", favourite ? "Remove from favourites" : "Add to favourites");
    }
  }
  return area.clicked;
}

// A row with the word Account above and the shortened account text below. Being selected looks the
// same as being hovered apart from the icon's accent colour.
bool sidebar_account_entry(std::string_view account_text, Rgba second_line, bool selected) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  float w = available_width();
  Area area = click_area(window->GetID("##account_entry"), ImVec2(w, 46));
  if (area.visible) {
    ImDrawList* painter = window->DrawList;
    if (area.held) {
      painter->AddRectFilled(area.rect.Min, area.rect.Max, to_u32(kSurfacePressed), 9);
    } else if (selected || area.hovered) {
      painter->AddRectFilled(area.rect.Min, area.rect.Max, to_u32(kSurfaceHover), 9);
    }
    float left = area.rect.Min.x;
    float centre = area.rect.GetCenter().y;
    paint_nav_icon(painter, ImVec2(left + 13, centre - 9), ImVec2(left + 31, centre + 9), 4,
                   selected ? kAccent : kTextSecondary);
    paint_text(painter, ImVec2(left + 42, centre - 8), ImVec2(0, 0.5F), "Account", 14, kTextBright);
    // An estimate that counts 6.2 for each character instead of measuring, with at least 8
    // characters: a row 200 wide leaves 148, which makes 23.
    auto limit = static_cast<std::size_t>(std::max((w - 52) / 6.2F, 8.0F));
    std::string shown = client_core::truncate_display_text(account_text, limit);
    paint_text(painter, ImVec2(left + 42, centre + 9), ImVec2(0, 0.5F), shown, 11.5F, second_line);
    hand_cursor_when_hovered(area.hovered);
  }
  // Only the fixed word is recorded; the account text is drawn but not passed on.
  client_gui::record_drawn_text("Account");
  return area.clicked;
}

// The id comes from `text`, so entries in one window need different names. Gives the click only;
// what is selected is the caller's to keep.
bool sidebar_nav_item(std::uint8_t icon, std::string_view text, bool selected,
                      std::optional<Rgba> badge) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  float w = available_width();
  Area area = click_area(window->GetID(text.data(), text.data() + text.size()), ImVec2(w, 38));
  if (area.visible) {
    ImDrawList* painter = window->DrawList;
    ImRect r = area.rect;
    // Tested first, so a selected row keeps its fill while hovered or pressed. The accent bar is
    // 20 high, with 9 above and below it in the row's 38.
    if (selected) {
      painter->AddRectFilled(r.Min, r.Max, to_u32(kSurfaceSelected), 9);
      painter->AddRectFilled(ImVec2(r.Min.x, r.Min.y + 9), ImVec2(r.Min.x + 3, r.Min.y + 29),
                             to_u32(kAccent), 2);
    } else if (area.held) {
      painter->AddRectFilled(r.Min, r.Max, to_u32(kSurfacePressed), 9);
    } else if (area.hovered) {
      painter->AddRectFilled(r.Min, r.Max, to_u32(kSurfaceHover), 9);
    }
    float cy = r.GetCenter().y;
    paint_nav_icon(painter, ImVec2(r.Min.x + 13, cy - 9), ImVec2(r.Min.x + 31, cy + 9), icon,
                   selected ? kAccent : kTextSecondary);
    paint_text(painter, ImVec2(r.Min.x + 42, cy), ImVec2(0, 0.5F), text, 14,
               selected ? kTextBright : kTextSecondary);
    if (badge) painter->AddCircleFilled(ImVec2(r.Max.x - 14, cy), 4, to_u32(*badge));
    if (area.focused) {
      painter->AddRect(r.Min + ImVec2(0.5F, 0.5F), r.Max - ImVec2(0.5F, 0.5F), to_u32(kAccent), 9,
                       ImDrawFlags_RoundCornersAll, 1);
    }
    hand_cursor_when_hovered(area.hovered);
  }
  client_gui::record_drawn_text(text);
  return area.clicked;
}

// Has to agree with the sizes segmented_choice gives its buttons and the gap of 3 it pushes; a
// change to one needs the same change in the other. Three short choices make 3 * 84 + 2 * 3 + 20 =
// 278.
float segmented_choice_width(std::span<const Choice> choices) {
  // As wide as its buttons need: the frame hugs the row.
  float inner = 0;
  for (const Choice& choice : choices) {
    ImVec2 extent = font(14, true)->CalcTextSizeA(14, FLT_MAX, 0, choice.text.data(),
                                                  choice.text.data() + choice.text.size());
    inner += std::max(84.0F, std::floor(extent.x) + 24);
  }
  // The test for none keeps the unsigned size from wrapping round at 0 - 1. With no choices the
  // width is just the 20 of card_frame's side margins.
  inner += 3 * static_cast<float>(choices.size() > 0 ? choices.size() - 1 : 0);
  return inner + 20;
}

// Draws a row of buttons of which the one equal to `value` is marked. Writes `value` and gives
// true only for a click on another choice while enabled; a click on the selected one changes
// nothing. If no choice matches, none is marked.
bool segmented_choice(const char* id, std::uint8_t& value, std::span<const Choice> choices) {
  bool changed = false;
  bool disabled = area_disabled();
  begin_frame(id, card_frame(), segmented_choice_width(choices));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(3, 3));
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const Choice& choice = choices[i];
    if (i > 0) ImGui::SameLine();
    ImVec2 extent = font(14, true)->CalcTextSizeA(14, FLT_MAX, 0, choice.text.data(),
                                                  choice.text.data() + choice.text.size());
    ImVec2 size(std::max(84.0F, std::floor(extent.x) + 24), 28);
    Area area = click_area(window->GetID(choice.text.data(), choice.text.data() + choice.text.size()), size);
    bool selected = choice.value == value;
    if (area.visible) {
      float alpha = disabled ? ImGui::GetStyle().DisabledAlpha : 1.0F;
      auto dim = [alpha](Rgba c) { return alpha < 1 ? scale_colour(c, alpha) : c; };
      std::optional<Rgba> pill;
      if (selected) {
        pill = dim(kAccent);
      } else if (!disabled && area.held) {
        pill = kSurfacePressed;
      } else if (!disabled && area.hovered) {
        pill = kSurfaceCardHover;
      }
      const PaintedBox box{area.rect.Min, area.rect.Max, 8};
      // An opaque pill inside the frame is left for end_frame to paint. A disabled one is dimmed
      // to a translucent colour, fails this test and is drawn at once among the content.
      if (pill && pill->a == 255 && ground_takes_chips()) {
        // The frame paints it after its own fill, and its label goes once on it.
        add_ground_chip({box, to_u32(*pill)});
      } else if (pill) {
        window->DrawList->AddRectFilled(area.rect.Min, area.rect.Max, to_u32(*pill), 8);
        // Opaque, the frame's fill leaves it out.
        if (pill->a == 255) note_painted(box);
      }
      paint_text(window->DrawList, area.rect.GetCenter(), ImVec2(0.5F, 0.5F), choice.text, 14,
                 dim(selected ? kOnAccent : kTextSecondary), true);
      hand_cursor_when_hovered(area.hovered && !disabled);
    }
    client_gui::record_drawn_text(choice.text, !disabled);
    if (area.clicked && !disabled && !selected) {
      value = choice.value;
      changed = true;
    }
  }
  // Popped before end_frame, so that the gap after the whole frame is the caller's own spacing and
  // not the 3 used between buttons.
  ImGui::PopStyleVar();
  end_frame();
  return changed;
}

// `changed` is set on a click and never cleared, so one flag, set to false by the caller, can
// gather the changes of several switches.
void switch_toggle(const char* id, bool& value, bool& changed) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGuiID widget = window->GetID(id);
  Area area = click_area(widget, ImVec2(40, 22));
  if (area.clicked && !area_disabled()) {
    value = !value;
    changed = true;
  }
  // The knob eases towards its side over the toolkit's default animation time, kept per id.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // On first use the knob starts at its resting side, so a switch that is already on does not
  // slide when it appears. The pointer into the storage holds only until a new key is added there.
  float* t = storage->GetFloatRef(widget, value ? 1.0F : 0.0F);
  float target = value ? 1.0F : 0.0F;
  // The share of the way covered this frame, a full crossing in 0.1 seconds: at 60 frames a second
  // about 0.17, so six frames. It is applied before the visibility test, so a switch out of view
  // finishes its move too.
  float step = ImGui::GetIO().DeltaTime / 0.1F;
  *t = *t < target ? std::min(target, *t + step) : std::max(target, *t - step);
  if (!area.visible) return;
  ImDrawList* painter = window->DrawList;
  ImRect r = area.rect;
  Rgba track = value ? kAccent : (area.hovered ? Rgba{28, 39, 53, 255} : Rgba{29, 36, 50, 255});
  painter->AddRectFilled(r.Min, r.Max, to_u32(track), 11);
  painter->AddRect(r.Min + ImVec2(0.5F, 0.5F), r.Max - ImVec2(0.5F, 0.5F),
                   to_u32(value ? kAccent : kBorder), 11, ImDrawFlags_RoundCornersAll, 1);
  // From 11 inside the left end to 11 inside the right, 11 to 29 across the 40. With a radius of 8
  // the knob keeps 3 clear of the track's edge.
  float x = (1 - *t) * (r.Min.x + 11) + *t * (r.Max.x - 11);
  painter->AddCircleFilled(ImVec2(x, r.GetCenter().y), 8,
                           to_u32(value ? kOnAccent : kTextSecondary));
  hand_cursor_when_hovered(area.hovered);
}

void setting_text_block(std::string_view title, std::string_view description) {
  label(title, 14, kTextBright);
  if (!description.empty()) label(description, 12, kTextSecondary, false, true);
}

// The text is laid out first, since its height decides where the switch goes; the cursor is then
// placed by hand. The pushed id lets each row use the same name for its switch.
void setting_switch_row(const char* id, std::string_view title, std::string_view description,
                        bool& value, bool& changed) {
  ImGui::PushID(id);
  float width = available_width();
  ImVec2 start = ImGui::GetCursorPos();
  ImGui::BeginGroup();
  // 56 is the switch's 40 and a gap of 16: in a row 400 wide the text wraps at 344 and the switch
  // starts at 360. A very narrow row still gives the text 40.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(width - 56, 40.0F));
  setting_text_block(title, description);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  float height = ImGui::GetItemRectSize().y;
  ImVec2 after = ImGui::GetCursorPos();
  // Centred on the text's height, so 14 down beside a text 50 high. Text lower than the switch's
  // 22 leaves it at the row's top.
  ImGui::SetCursorPos(ImVec2(start.x + width - 40, start.y + std::max((height - 22) / 2, 0.0F)));
  switch_toggle("##switch", value, changed);
  // Goes on below whichever reaches lower, the text or the switch, and back at the row's left
  // edge.
  ImGui::SetCursorPos(ImVec2(start.x, std::max(after.y, ImGui::GetCursorPos().y)));
  ImGui::PopID();
}

// Needs a table of at least two columns to be open already. Values wrap at the width of their
// cell; names do not ask for wrapping.
void show_section_rows(std::span<const std::pair<std::string, std::string>> rows) {
  for (const auto& [name, value] : rows) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    label(name, 12.5F, kTextSecondary);
    ImGui::TableSetColumnIndex(1);
    label(value, 12.5F, kTextBright, false, true);
  }
}

// Edits `text` in place through the std::string overload. The result says whether the field is
// being edited, not whether the text changed.
bool search_field(const char* id, std::string_view hint, std::string& text, float width,
                  ImVec2 margin) {
  ImFont* face = font(14);
  ImGui::PushFont(face);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, margin);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, to_vec4(kCardFill));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, to_vec4(kSurfaceCardHover));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, to_vec4(kSurfaceCardHover));
  ImGui::PushStyleColor(ImGuiCol_Border, to_vec4(kBorder));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(kTextBright));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_vec4(kTextMuted));
  ImGui::SetNextItemWidth(width);
  // A string_view need not end in a null, which the toolkit's hint parameter relies on, hence the
  // copy.
  std::string hint_text(hint);
  ImGui::InputTextWithHint(id, hint_text.c_str(), &text);
  // Asked straight after the field, while it is still the last item.
  bool focused = ImGui::IsItemActive();
  ImGui::PopStyleColor(6);
  ImGui::PopStyleVar(3);
  ImGui::PopFont();
  // The hint is on screen only while the field is empty, so only then is it recorded. What the
  // user typed is not.
  if (text.empty()) client_gui::record_drawn_text(hint);
  return focused;
}

void spinner(float radius) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The extra 4 gives the stroke room: at 2.5 thick it reaches 1.25 beyond the radius, and the box
  // leaves 2 on each side.
  ImVec2 size(radius * 2 + 4, radius * 2 + 4);
  ImRect r(window->DC.CursorPos, window->DC.CursorPos + size);
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(r, 0)) return;
  auto time = static_cast<float>(ImGui::GetTime());
  // The angle comes from the clock and nothing is kept between frames: 6 radians a second is a
  // turn in a little over a second. The arc spans 252 degrees, which leaves a gap that makes the
  // turning visible.
  float start = time * 6;
  window->DrawList->PathArcTo(r.GetCenter(), radius, start, start + std::numbers::pi_v<float> * 1.4F, 24);
  window->DrawList->PathStroke(to_u32(kTextSecondary), ImDrawFlags_None, 2.5F);
}

// The toolkit adds its item spacing after this as after any item, so the gap seen is larger than
// `points`.
void vertical_space(float points) { ImGui::Dummy(ImVec2(0, points)); }

// Writes to the current context's style, so that context must exist first. Widgets that push
// colours of their own override these values only while they draw.
void apply_client_style() {
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 0;
  style.FrameRounding = 8;
  style.PopupRounding = 8;
  style.ScrollbarRounding = 6;
  style.GrabRounding = 6;
  style.ScrollbarSize = 10;
  style.WindowBorderSize = 0;
  style.PopupBorderSize = 1;
  style.DisabledAlpha = 0.5F;
  ImVec4* colours = style.Colors;
  colours[ImGuiCol_Text] = to_vec4(kTextBright);
  colours[ImGuiCol_TextDisabled] = to_vec4(kTextMuted);
  colours[ImGuiCol_WindowBg] = to_vec4(kCentralFill);
  // Child windows show what is behind them, and colour_under then climbs to the parent to find the
  // colour.
  colours[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  colours[ImGuiCol_PopupBg] = to_vec4(kCardFill);
  colours[ImGuiCol_Border] = to_vec4(kBorder);
  colours[ImGuiCol_FrameBg] = to_vec4(kSurfaceCardHover);
  colours[ImGuiCol_FrameBgHovered] = to_vec4(Rgba{28, 39, 53, 255});
  colours[ImGuiCol_FrameBgActive] = to_vec4(kSurfacePressed);
  colours[ImGuiCol_TitleBg] = to_vec4(kSidebarFill);
  colours[ImGuiCol_TitleBgActive] = to_vec4(kSidebarFill);
  colours[ImGuiCol_TitleBgCollapsed] = to_vec4(kSidebarFill);
  colours[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  colours[ImGuiCol_ScrollbarGrab] = to_vec4(kBorder);
  colours[ImGuiCol_ScrollbarGrabHovered] = to_vec4(Rgba{70, 86, 107, 255});
  colours[ImGuiCol_ScrollbarGrabActive] = to_vec4(kTextMuted);
  colours[ImGuiCol_CheckMark] = to_vec4(kAccent);
  colours[ImGuiCol_Button] = to_vec4(kSurfaceCardHover);
  colours[ImGuiCol_ButtonHovered] = to_vec4(Rgba{28, 39, 53, 255});
  colours[ImGuiCol_ButtonActive] = to_vec4(kSurfacePressed);
  colours[ImGuiCol_Header] = to_vec4(kSurfaceHover);
  colours[ImGuiCol_HeaderHovered] = to_vec4(kSurfaceCardHover);
  colours[ImGuiCol_HeaderActive] = to_vec4(kSurfacePressed);
  colours[ImGuiCol_Separator] = to_vec4(kBorder);
  colours[ImGuiCol_TableRowBgAlt] = ImVec4(1, 1, 1, 0.03F);
  colours[ImGuiCol_NavHighlight] = to_vec4(kAccent);
}

void show_startup_screen(std::string_view status) {
  // 35 percent of the height left, but at least 24, then rounded to a 32nd of a point: 701 high
  // gives 245.35 and so 245.34375.
  float gap = std::max(ImGui::GetContentRegionAvail().y * 0.35F, 24.0F);
  vertical_space(std::round(gap * 32) / 32);
  float width = ImGui::GetContentRegionAvail().x;
  // Moves the cursor to centre the next item only. An item wider than the window gets no negative
  // shift and starts at the left, so its beginning stays readable.
  auto centred = [width](float item) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((width - item) / 2, 0.0F));
  };
  ImVec2 name = font(24, true)->CalcTextSizeA(24, FLT_MAX, 0, "Quorvan");
  centred(name.x);
  label("Quorvan", 24, kTextBright, true);
  vertical_space(14);
  // The width spinner takes at a radius of 9, 9 * 2 + 4; it has to follow if the spinner's size
  // changes.
  centred(22);
  spinner();
  ImVec2 line = font(14)->CalcTextSizeA(14, FLT_MAX, 0, status.data(), status.data() + status.size());
  centred(line.x);
  label(status, 14, kTextSecondary);
}

}  // namespace quorvan::client_gui::theme
