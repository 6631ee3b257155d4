#pragma once

// The main window's dark theme: the palette, the colour rules, the shapes painted directly (the
// placeholder tile, the favourite star, status dots, navigation icons) and the themed widgets
// the pages are built from. Window thread only; nothing here keeps state between frames except
// what the toolkit keeps under the widgets' ids (animation values, scroll positions).

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvan::client_gui {
class GuiWindow;
}

namespace quorvan::client_gui::theme {

// 8-bit RGBA, premultiplied alpha, as the painter takes it.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
ImU32 to_u32(Rgba colour);
Rgba from_u32(ImU32 colour);
// Focus is shown only while the keyboard moves it, not after a click.
bool keyboard_focused(ImGuiID id);
ImVec4 to_vec4(Rgba colour);

inline constexpr Rgba kAccent{216, 255, 69, 255};
inline constexpr Rgba kAccentHover{230, 255, 128, 255};
inline constexpr Rgba kAccentPressed{184, 222, 46, 255};
inline constexpr Rgba kOnAccent{17, 22, 0, 255};
inline constexpr Rgba kTextBright{245, 248, 252, 255};
inline constexpr Rgba kTextSecondary{149, 163, 181, 255};
inline constexpr Rgba kTextMuted{127, 141, 162, 255};
inline constexpr Rgba kCaptionMuted{154, 168, 186, 255};
inline constexpr Rgba kSurfaceHover{22, 27, 38, 255};
inline constexpr Rgba kSurfaceCardHover{29, 36, 50, 255};
inline constexpr Rgba kSurfacePressed{30, 42, 57, 255};
inline constexpr Rgba kSurfaceSelected{33, 42, 18, 255};
inline constexpr Rgba kPanelFill{10, 15, 22, 255};
inline constexpr Rgba kBorder{43, 53, 71, 255};
inline constexpr Rgba kDangerText{255, 112, 112, 255};
inline constexpr Rgba kStatusBusy{108, 182, 255, 255};
inline constexpr Rgba kStatusGood{116, 227, 154, 255};
inline constexpr Rgba kStatusAttention{255, 200, 97, 255};
inline constexpr Rgba kTileStroke{28, 28, 28, 28};
inline constexpr Rgba kTileText{235, 235, 235, 235};
// Surfaces of the main layout.
inline constexpr Rgba kCentralFill{12, 15, 21, 255};
inline constexpr Rgba kSidebarFill{16, 20, 28, 255};
inline constexpr Rgba kCardFill{22, 27, 38, 255};

// Each component, alpha included, times the factor, rounded, clamped to 0..255.
Rgba scale_colour(Rgba colour, float factor);
// The base and light colours of a game's tile, from its hue in degrees.
std::pair<Rgba, Rgba> hue_colours(float hue);

// The window whose faces the views draw with; set by the frame before any view draws.
void bind_window(client_gui::GuiWindow* window);
// The loaded face nearest the size; the painter scales it to the exact size.
ImFont* font(float size, bool strong = false);

void paint_artwork_placeholder(ImDrawList* painter, ImVec2 min, ImVec2 max, std::string_view text,
                               float hue);
void paint_star(ImDrawList* painter, ImVec2 centre, bool filled, Rgba colour);
// Allocates 10 x 10 points that only sense hovering; true while hovered.
bool status_dot(Rgba colour);

enum class NavIcon : std::uint8_t { grid = 0, gamepad = 1, gear = 2, bars = 3, person = 4 };
void paint_nav_icon(ImDrawList* painter, ImVec2 min, ImVec2 max, std::uint8_t kind, Rgba colour);

// A toolkit window covering the whole window area without decoration, drawn by `body`. A
// covering layer (the busy overlay) stays above the rest and takes the keyboard; a base layer
// never comes to the front, so layers drawn over it stay visible.
enum class WindowLayer : std::uint8_t { base, covering };
void full_window(const char* id, Rgba fill, ImVec2 padding, WindowLayer layer,
                 const std::function<void()>& body);

// A framed group: fill, stroke, rounding and inner margin; `begin_frame` opens a child area that
// grows to its content, `end_frame` closes and paints it.
struct FrameStyle {
  Rgba fill;
  Rgba stroke;
  float stroke_width = 1;
  float rounding = 0;
  ImVec4 margin;  // left, right, top, bottom
};
FrameStyle card_frame();     // the grouped-content frame of the library pages
FrameStyle content_card();   // the shared card of every page: radius 14, margin 18
void begin_frame(const char* id, const FrameStyle& style, float width = 0);
// The width left on the current line, inside the open frame when there is one.
float available_width();
// Where a wrapped text ends: the nearer of the enclosing wrap position (a row's own) and the open
// frame's inner edge (else the area's), never only the window's edge. Every wrapped text of the
// window pushes this.
float wrap_position();
void end_frame();
// A box a widget fills opaque, rounded as the draw list rounds a filled box by `rounding`: its
// corners and soft edges let what lies under it show.
struct PaintedBox {
  ImVec2 min;
  ImVec2 max;
  float rounding = 0;
};
// The plain fill an area (a card, a frame) paints under the content drawn between
// `begin_ground` and `end_ground`, none when it lets what lies under it show. A widget drawn over
// it that would be translucent mixes its fill with it instead, and says which boxes it paints
// opaque, which the area's fill may leave out; `end_ground` gives them. Grounds nest; a window
// drawn inside (a child, a popup) lies on none of them.
void begin_ground(std::optional<Rgba> fill, bool takes_chips = false);
std::vector<PaintedBox> end_ground();
std::optional<Rgba> current_ground();
// The opaque colour what is drawn next lies on: the current ground's, else the window's own
// background's; none when it is translucent or not known.
std::optional<Rgba> colour_under();
void note_painted(const PaintedBox& box);
// A box of one opaque fill on a ground that the ground's owner paints after its own fill, the
// content drawing only what lies over it, so that its text too is drawn once on its fill. A
// ground begun to take them (a card's) does; its owner takes them before it ends.
struct GroundChip {
  PaintedBox box;
  ImU32 fill = 0;
  // Its 1-pixel outline as a button draws it, blended over it; none when transparent.
  ImU32 border = 0;
};
bool ground_takes_chips();
void add_ground_chip(const GroundChip& chip);
std::vector<GroundChip> take_ground_chips();
// `colour` at `alpha` over the current ground, opaque; none without a known ground.
std::optional<Rgba> over_ground(Rgba colour, float alpha);

// Labels: the text at a size and colour, wrapped to the area when `wrap` is set. Each records
// the text for the window's tests.
void label(std::string_view text, float size, Rgba colour, bool strong = false, bool wrap = false);
void page_title(std::string_view text);     // 30 points, strong, bright
void muted_caption(std::string_view text);  // 11 points, strong, muted
void section_caption(std::string_view text);  // upper-cased, 11 points, strong, muted
// Paints a text without a layout item, anchored by `align` (0 left/top .. 1 right/bottom).
void paint_text(ImDrawList* painter, ImVec2 at, ImVec2 align, std::string_view text, float size,
                Rgba colour, bool strong = false);
bool pill_badge(std::string_view text, Rgba colour);
void callout_box(const char* id, Rgba colour, std::string_view text);

struct ButtonState {
  Rgba fill;
  float stroke_width = 0;
  Rgba stroke;
};
struct ThemedButton {
  std::string text;
  float size = 14;
  Rgba colour;
  bool strong = true;
  ButtonState normal, hovered, pressed;
  ImVec2 min_size;
};
ThemedButton primary_button(std::string_view text);
ThemedButton secondary_button(std::string_view text);
ThemedButton danger_button(std::string_view text);
// Draws the button; true on a click (also a keyboard activation). In a disabled area it is
// drawn dimmed and reports nothing.
bool draw_themed_button(const ThemedButton& button);
// The one way a view places a button that may be unavailable: a disabled one is dimmed, reports
// no click, and the widgets after it are untouched.
bool add_enabled_button(bool enabled, const ThemedButton& button);

bool favourite_button(const char* id, bool favourite);
bool sidebar_account_entry(std::string_view account_text, Rgba second_line, bool selected);
bool sidebar_nav_item(std::uint8_t icon, std::string_view text, bool selected,
                      std::optional<Rgba> badge = std::nullopt);

// One of a row of pill buttons; true when a click changed `value`.
struct Choice {
  std::uint8_t value;
  std::string_view text;
};
bool segmented_choice(const char* id, std::uint8_t& value, std::span<const Choice> choices);
// Its width with the frame, for a caller that places it against the right edge.
float segmented_choice_width(std::span<const Choice> choices);

// The animated on/off switch: 40 x 22 points; a click inverts `value` and sets `changed`.
void switch_toggle(const char* id, bool& value, bool& changed);
void setting_text_block(std::string_view title, std::string_view description);
// One setting row: the title and description at the left, the switch at the right edge.
void setting_switch_row(const char* id, std::string_view title, std::string_view description,
                        bool& value, bool& changed);
// The two-column rows of a diagnostics section, inside a table the caller opened.
void show_section_rows(std::span<const std::pair<std::string, std::string>> rows);

// A single-line field with a hint and inner margins; true while it has keyboard focus.
bool search_field(const char* id, std::string_view hint, std::string& text, float width,
                  ImVec2 margin);
void spinner(float radius = 9);
void vertical_space(float points);
// The client's colours, strokes and spacing on the toolkit's style; once, after the window opens.
void apply_client_style();

// The "Quorvan" name, a spinner and the status line, centred: the start-up screen.
void show_startup_screen(std::string_view status);

}  // namespace quorvan::client_gui::theme
