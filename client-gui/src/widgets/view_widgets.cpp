/*
 * Draws themed Dear ImGui widgets in immediate mode: a call pushes its fonts, colours and style
 * values, submits its items and pops as many as it pushed, so the next widget starts from the
 * caller's style. The secondary, primary and danger buttons only pick colours and a minimum size,
 * and themed_button does the drawing and reports the click. Text is also passed to
 * record_drawn_text as it is drawn. card declares its fill as the ground while its body runs,
 * which is what a dimmed button in the body can mix its own fill with.
 */
#include "view_widgets.hpp"

#include <algorithm>

#include "client_gui/widgets/theme.hpp"

namespace quorvan::client_gui::widgets {
namespace {

constexpr float kButtonSize = 14;
constexpr float kNoticeSize = 13;
constexpr float kButtonRounding = 10;

// `min_size` is a floor, not a fixed size. `border_line` switches the outline's width between 1
// and 0; the border colour is pushed in both cases.
struct ButtonLook {
  Rgb text, idle, hovered, pressed, border;
  bool border_line = true;
  ImVec2 min_size;
};

// Pushes and pops are nested in three layers here: the look, the disabled state, and the mixed
// colours. They must be undone from the inside out.
bool themed_button(const client_gui::GuiWindow& window, std::string_view text, bool enabled,
                   const ButtonLook& look, std::string_view hover) {
  ImGui::PushFont(window.font(FontFace::sans_bold, kButtonSize));
  ImGui::PushStyleColor(ImGuiCol_Text, look.text.vec());
  ImGui::PushStyleColor(ImGuiCol_Button, look.idle.vec());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, look.hovered.vec());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, look.pressed.vec());
  ImGui::PushStyleColor(ImGuiCol_Border, look.border.vec());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, kButtonRounding);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, look.border_line ? 1.0F : 0.0F);
  ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  // Leaves 16 pixels at each side of the text and 8 above and below. With a minimum width of 96,
  // text 50 wide gives max(82, 96) = 96, and text 100 wide gives 132.
  size = ImVec2(std::max(size.x + 32, look.min_size.x), std::max(size.y + 16, look.min_size.y));
  // Comes before the style's alpha is read, because disabling multiplies that alpha and the choice
  // of how to fill depends on the dimmed value.
  ImGui::BeginDisabled(!enabled);
  // Dimmed over a known plain ground, the fill is mixed with the ground, opaque, rather than
  // blended over it: the same pixels, and the ground's fill need not be drawn under it. The
  // border and the text stay blended over it at the dimmed alpha, as before.
  const float alpha = ImGui::GetStyle().Alpha;
  // Empty at full alpha, and also when over_ground gives no colour; ImGui then fills and blends
  // the button in its usual way.
  const auto mixed = alpha < 1 ? theme::over_ground(look.idle.rgba(), alpha) : std::nullopt;
  // On a ground that paints chips, the fill is left to it, and the label lies once on the fill.
  const bool chip = mixed && theme::ground_takes_chips();
  if (mixed) {
    const ImVec4 fill = chip ? ImVec4(0, 0, 0, 0) : theme::to_vec4(*mixed);
    // One fill for all three states, so a dimmed button looks the same under the pointer.
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
    ImGui::PushStyleColor(ImGuiCol_Text, look.text.vec(alpha));
    // A chip's outline is left to the ground too, which paints its straight runs once.
    ImGui::PushStyleColor(ImGuiCol_Border, chip ? ImVec4(0, 0, 0, 0) : look.border.vec(alpha));
    // The colours above already carry the dimming. With the style's alpha left in force it would
    // apply twice: at 0.6 the text would come out at 0.36.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 1.0F);
  }
  // ImGui hides what follows "##" but hashes the whole string into the ID, so two buttons with the
  // same text need different ID scopes. The copy also gives the terminating null that c_str needs.
  const std::string id = std::string(text) + "##themed";
  const bool clicked = ImGui::Button(id.c_str(), size);
  // Refers to the item just submitted, so it has to follow the button directly. The flag lets a
  // disabled button still show its tooltip.
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  if (mixed) {
    // Popped before EndDisabled, since this puts back the dimmed alpha that was in force at the
    // push. In the other order the dimming would outlast the button.
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(5);
  }
  const theme::PaintedBox box{ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), kButtonRounding};
  if (chip) {
    const ImU32 border =
        look.border_line ? ImGui::ColorConvertFloat4ToU32(look.border.vec(alpha)) : 0;
    theme::add_ground_chip({box, theme::to_u32(*mixed), border});
  } else if (alpha >= 1 || mixed) {
    // Noted only when the fill is opaque: at full alpha, or mixed beforehand. A fill blended at a
    // lower alpha still shows what lies under it, so it is not noted.
    theme::note_painted(box);
  }
  ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  client_gui::record_drawn_text(text, enabled);
  if (hovered && !hover.empty()) {
    // Shown after the pops, so the tooltip keeps the caller's font and colours. The length is
    // passed because a string_view need not end in a null, and "%.*s" keeps a percent sign in the
    // text literal.
    ImGui::SetTooltip("%.*s", static_cast<int>(hover.size()), hover.data());
  }
  return clicked && enabled;
}

}  // namespace

void label(const client_gui::GuiWindow& window, FontFace face, float size, Rgb colour,
           std::string_view text, bool wrap) {
  ImGui::PushFont(window.font(face, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec());
  if (wrap) ImGui::PushTextWrapPos(theme::wrap_position());
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  client_gui::record_drawn_text(text);
}

// Changes only the bytes a to z, whatever the locale; the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void section_caption(const client_gui::GuiWindow& window, std::string_view text) {
  label(window, FontFace::sans_bold, 11, kCaptionText, upper_ascii(std::string(text)));
}

// Repeats themed_button's font, padding and the default 96 by 36 minimum, so a layout can reserve
// room before drawing. The two must change together, and the result holds only for a button drawn
// with that default minimum.
ImVec2 secondary_button_size(const client_gui::GuiWindow& window, std::string_view text) {
  ImGui::PushFont(window.font(FontFace::sans_bold, kButtonSize));
  ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::PopFont();
  return ImVec2(std::max(size.x + 32, 96.0F), std::max(size.y + 16, 36.0F));
}

bool secondary_button(const client_gui::GuiWindow& window, std::string_view text, bool enabled,
                      std::string_view hover, ImVec2 min_size) {
  return themed_button(window, text, enabled,
                       {kPrimaryText, {29, 36, 50}, {28, 39, 53}, {30, 42, 57}, kBorder, true,
                        min_size},
                       hover);
}

bool primary_button(const client_gui::GuiWindow& window, std::string_view text, bool enabled,
                    ImVec2 min_size) {
  return themed_button(window, text, enabled,
                       {{17, 22, 0}, kAccent, {230, 255, 128}, {184, 222, 46}, kAccent, false,
                        min_size},
                       {});
}

bool danger_button(const client_gui::GuiWindow& window, std::string_view text, bool enabled) {
  return themed_button(window, text, enabled,
                       {kRed, {45, 24, 28}, {56, 26, 31}, {72, 30, 36}, {96, 44, 50}, true,
                        {140, 40}},
                       {});
}

void notice_box(const client_gui::GuiWindow& window, Rgb colour, std::string_view text) {
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushFont(window.font(FontFace::sans, kNoticeSize));
  // Measured in the font label draws with below. The 24 is the 12-pixel padding at both sides, and
  // the 18 added to the height is the 9 above and below: text 30 high gives a box 48 high.
  const ImVec2 size =
      ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, width - 24);
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, colour.vec(0.10F));
  ImGui::PushStyleColor(ImGuiCol_Border, colour.vec(0.45F));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 9));
  // The child's name is fixed, so the text tells several notices in one window apart.
  ImGui::PushID(text.data(), text.data() + text.size());
  ImGui::BeginChild("notice", ImVec2(width, size.y + 18), true, ImGuiWindowFlags_NoScrollbar);
  label(window, FontFace::sans, kNoticeSize, colour, text, true);
  ImGui::EndChild();
  ImGui::PopID();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

void status_dot(Rgb colour) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float line = ImGui::GetTextLineHeight();
  // Draw list shapes take no room in the layout; the Dummy below reserves it, and SameLine puts
  // the caller's next item beside the dot.
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5, at.y + line / 2 + 2), 5,
                                              colour.u32());
  ImGui::Dummy(ImVec2(12, line));
  ImGui::SameLine();
}

bool setting_switch_row(const client_gui::GuiWindow& window, std::string_view title,
                        std::string_view hint, bool& value) {
  ImGui::PushID(title.data(), title.data() + title.size());
  const float right = ImGui::GetContentRegionMax().x;
  ImGui::BeginGroup();
  label(window, FontFace::sans, 14, kPrimaryText, title);
  if (!hint.empty()) label(window, FontFace::sans, 12, kSecondaryText, hint);
  ImGui::EndGroup();
  // Read straight after EndGroup, while the last item is still the whole group of title and hint.
  // A group 36 high puts the 22-high switch 7 pixels below its top.
  const float top = ImGui::GetItemRectMin().y;
  const float height = ImGui::GetItemRectSize().y;
  ImGui::SameLine();
  const ImVec2 size(40, 22);
  // `right` is relative to the window, while the cursor is set in screen coordinates, hence the
  // window's position.
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetWindowPos().x + right - size.x, top + (height - size.y) / 2));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool flipped = ImGui::InvisibleButton("switch", size);
  // Flipped before the drawing, so the new state shows in the same frame.
  if (flipped) value = !value;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y),
                      value ? kAccent.u32() : Rgb{43, 53, 71}.u32(), size.y / 2);
  // The knob's centre is 11 pixels from the left edge when off and 29 when on; its radius of 8
  // leaves a 3-pixel rim.
  const float knob_x = value ? at.x + size.x - size.y / 2 : at.x + size.y / 2;
  draw->AddCircleFilled(ImVec2(knob_x, at.y + size.y / 2), size.y / 2 - 3,
                        value ? Rgb{17, 22, 0}.u32() : kPrimaryText.u32());
  client_gui::record_drawn_text(value ? "on" : "off");
  ImGui::PopID();
  return flipped;
}

// The frame's height is known only once the body has been laid out, so the body goes to channel 1
// first and the frame to channel 0, which the merge puts underneath. ImGui does not nest such
// splits, so the body must not open another card in the same window.
void card(const client_gui::GuiWindow& window, const std::function<void()>& body) {
  (void)window;
  constexpr float kPadding = 18;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(top.x + kPadding, top.y + kPadding));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * kPadding);
  // Holds the group at the full inner width even when the body is narrow or empty.
  ImGui::Dummy(ImVec2(width - 2 * kPadding, 0));
  // What it holds lies on its fill, not on what lies under the card.
  theme::begin_ground(kCardFill.rgba());
  body();
  (void)theme::end_ground();  // its fill is one shape, with nothing left out
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + kPadding;
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(top, ImVec2(top.x + width, bottom), kCardFill.u32(), 14);
  draw->AddRect(top, ImVec2(top.x + width, bottom), kBorder.u32(), 14, 0, 1.0F);
  draw->ChannelsMerge();
  // Goes back to claim the whole frame as one item, so that what follows starts below the bottom
  // padding and not inside it.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(width, bottom - top.y));
}

}  // namespace quorvan::client_gui::widgets
