#pragma once

// The themed pieces the diagnostics page and the legacy route panels draw with: labels in the
// palette's colours, the primary, secondary and danger buttons (drawn disabled, and never
// clicked, unless enabled), tinted notice boxes, status dots, switches and card frames.

#include <imgui.h>

#include <functional>
#include <string>
#include <string_view>

#include "client_gui/widgets/theme.hpp"
#include "client_gui/window/gui_window.hpp"

namespace quorvan::client_gui::widgets {

using client_gui::FontFace;

struct Rgb {
  int r = 0, g = 0, b = 0;
  ImVec4 vec(float alpha = 1.0F) const {
    return ImVec4(static_cast<float>(r) / 255.0F, static_cast<float>(g) / 255.0F,
                  static_cast<float>(b) / 255.0F, alpha);
  }
  ImU32 u32(int alpha = 255) const { return IM_COL32(r, g, b, alpha); }
  theme::Rgba rgba() const {
    return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b), 255};
  }
};

inline constexpr Rgb kPrimaryText{245, 248, 252};
inline constexpr Rgb kSecondaryText{149, 163, 181};
inline constexpr Rgb kCaptionText{127, 141, 162};
inline constexpr Rgb kAccent{216, 255, 69};
inline constexpr Rgb kBlue{108, 182, 255};
inline constexpr Rgb kGreen{116, 227, 154};
inline constexpr Rgb kAmber{255, 200, 97};
inline constexpr Rgb kRed{255, 112, 112};
inline constexpr Rgb kCardFill{22, 27, 38};
inline constexpr Rgb kBorder{43, 53, 71};

void label(const client_gui::GuiWindow& window, FontFace face, float size, Rgb colour,
           std::string_view text, bool wrap = false);
// The card heading: upper-cased, 11 points, strong.
void section_caption(const client_gui::GuiWindow& window, std::string_view text);
ImVec2 secondary_button_size(const client_gui::GuiWindow& window, std::string_view text);
bool secondary_button(const client_gui::GuiWindow& window, std::string_view text, bool enabled,
                      std::string_view hover = {}, ImVec2 min_size = {96, 36});
bool primary_button(const client_gui::GuiWindow& window, std::string_view text, bool enabled,
                    ImVec2 min_size = {140, 40});
bool danger_button(const client_gui::GuiWindow& window, std::string_view text, bool enabled);
void notice_box(const client_gui::GuiWindow& window, Rgb colour, std::string_view text);
void status_dot(Rgb colour);
// A label with an optional hint under it, and a switch at the right; true when flipped.
bool setting_switch_row(const client_gui::GuiWindow& window, std::string_view title,
                        std::string_view hint, bool& value);
// The card frame (fill, 1-point border, radius 14, margin 18) around `body`.
void card(const client_gui::GuiWindow& window, const std::function<void()>& body);
std::string upper_ascii(std::string text);

}  // namespace quorvan::client_gui::widgets
