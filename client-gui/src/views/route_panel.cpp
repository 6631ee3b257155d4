/*
 * Draws the route panel, in which the player picks a game, an exit region and a route and then
 * connects, along with its header, its live status box and a few sort, relay and region lists.
 * show_route_panel runs the panel for a frame: clicks on its choices write straight into
 * ClientApp, the region and route pair is then compared with the last saved one, and a connect or
 * disconnect click is handed on as a view command. Region buttons come before the routing rows
 * because those rows are worked out from the region just chosen. Small helpers do the drawing, and
 * boxed shares its inner width with them through box_inner_width.
 */
#include "client_gui/views/route_panel.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "client_core/redaction.hpp"
#include "client_gui/client_app.hpp"
#include "client_gui/views/legacy_route_panel.hpp"
#include "client_gui/widgets/theme.hpp"
#include "client_gui/relay_regions.hpp"
#include "client_gui/route_choice.hpp"

namespace quorvan::client_gui {
namespace {

using client_gui::FontFace;

// Packed and fully opaque, the form draw-list calls take. rgbf gives the same 0 to 255 channels as
// floats for style colours, so 255 becomes 1.0.
ImU32 rgb(int r, int g, int b) { return IM_COL32(r, g, b, 255); }
ImVec4 rgbf(int r, int g, int b) {
  return ImVec4(static_cast<float>(r) / 255.0F, static_cast<float>(g) / 255.0F,
                static_cast<float>(b) / 255.0F, 1.0F);
}
const ImVec4 kMainText = rgbf(247, 249, 252);
const ImVec4 kMutedText = rgbf(154, 168, 186);
const ImVec4 kAccentText = rgbf(216, 255, 69);
const ImVec4 kErrorText = rgbf(255, 112, 112);
// The same colour as kAccentText in packed form; change the two together or the accent text and
// the selected border drift apart.
const ImU32 kAccent = rgb(216, 255, 69);
const ImU32 kSelectedFill = rgb(38, 49, 33);
const ImU32 kPlainFill = rgb(17, 25, 35);
const ImU32 kPlainBorder = rgb(38, 50, 67);
const ImU32 kErrorBorder = rgb(94, 45, 51);
const ImU32 kErrorFill = rgb(45, 24, 28);
const ImU32 kNoticeBorder = rgb(89, 101, 43);
const ImU32 kNoticeFill = rgb(31, 35, 20);

// Dummy is an ordinary layout item, so the style's vertical item spacing is added to `points` and
// the visible gap comes out larger than the number passed.
void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

// The width rows may use: the inner width of the box being drawn, else what the area has left.
float box_inner_width = 0;  // the window thread's only
// Gives the full inner width of the box wherever the cursor stands in it, so callers measure from
// the left edge. ImGui's own remaining width would run on to the window's edge, past the box's
// margin.
float area_width() {
  return box_inner_width > 0 ? box_inner_width : ImGui::GetContentRegionAvail().x;
}

void separator_line() {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + area_width(), at.y), kPlainBorder, 1);
  ImGui::Dummy(ImVec2(area_width(), 1));
}

// The begin and end pointers let a string_view without a terminating NUL be drawn, and a percent
// sign in the value stays literal. Pass wrap as false for text that shares its line with something
// placed beside it.
void text(const client_gui::GuiWindow& window, FontFace face, float size, const ImVec4& colour,
          std::string_view value, bool wrap = true) {
  ImGui::PushFont(window.font(face, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  if (wrap) ImGui::PushTextWrapPos(theme::wrap_position());
  ImGui::TextUnformatted(value.data(), value.data() + value.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  client_gui::record_drawn_text(value);
}

void heading(const client_gui::GuiWindow& window, std::string_view value, float size = 11) {
  text(window, FontFace::sans_bold, size, kMutedText, value);
}

void muted(const client_gui::GuiWindow& window, std::string_view value, float size = 12) {
  text(window, FontFace::sans, size, kMutedText, value);
}

// A choice button: the selected fill with a 2-point accent border, or the plain fill with a
// 1-point border; its label centred (wrapped to the button when too long). Only an enabled
// button takes a click.
bool choice_button(const client_gui::GuiWindow& window, std::string_view id, std::string_view label,
                   ImVec2 size, float rounding, bool selected, bool enabled, FontFace face,
                   float font_size, bool centred = true) {
  // Taken before InvisibleButton, which moves the cursor on to the next item. The invisible button
  // handles layout and clicks; the visible parts are then painted over its rectangle from this
  // corner.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const std::string widget = "##" + std::string(id);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::InvisibleButton(widget.c_str(), size);
  ImGui::EndDisabled();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + size.x, at.y + size.y);
  draw->AddRectFilled(at, end, selected ? kSelectedFill : kPlainFill, rounding);
  if (selected) {
    // A stroke is centred on its path, so the 2-point border is inset by one point to stay within
    // the button's rectangle.
    draw->AddRect(ImVec2(at.x + 1, at.y + 1), ImVec2(end.x - 1, end.y - 1), kAccent, rounding, 0, 2);
  } else {
    draw->AddRect(at, end, kPlainBorder, rounding, 0, 1);
  }
  ImFont* font = window.font(face, font_size);
  const float wrap = size.x - 20;
  // Measured with the same wrap width that AddText gets below, so that a label of several lines is
  // centred by its real height. In a 190-point button the text wraps at 170, and a label 100 wide
  // starts 45 points in.
  const ImVec2 extent =
      font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap, label.data(), label.data() + label.size());
  const float x = centred ? at.x + (size.x - extent.x) / 2 : at.x + 14;
  const float y = at.y + (size.y - extent.y) / 2;
  ImU32 colour = ImGui::GetColorU32(kMainText);
  // The label goes straight to the draw list after EndDisabled, so ImGui's own dimming doesn't
  // reach it. Replacing the alpha byte with 140 of 255 fades it to a little over half strength.
  if (!enabled) colour = (colour & 0x00FFFFFF) | (static_cast<ImU32>(140) << IM_COL32_A_SHIFT);
  draw->AddText(font, font->FontSize, ImVec2(x, y), colour, label.data(),
                label.data() + label.size(), wrap);
  client_gui::record_drawn_text(label, enabled);
  return clicked && enabled;
}

// Lays buttons of one width out in rows that wrap at the area's right edge.
class WrappingRow {
 public:
  // The right limit is measured once, here, so create the row while the cursor is at the start of
  // the area, before its first button.
  explicit WrappingRow(float item_width) : width_(item_width), right_(ImGui::GetContentRegionAvail().x) {}
  // Call once before each button. With 190-point buttons, a gap of 8 and 600 points of room, the
  // used width grows 190, 388, 586; a fourth would need 784, so it starts a new row at 190. The
  // first button is placed without a check, even when it is wider than the area.
  void next() {
    if (count_++ == 0) {
      used_ = width_;
      return;
    }
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    if (used_ + gap + width_ <= right_) {
      ImGui::SameLine();
      used_ += gap + width_;
    } else {
      used_ = width_;
    }
  }

 private:
  float width_;
  float right_;
  float used_ = 0;
  int count_ = 0;
};

// A box with a border and fill around what `body` draws.
template <class Body>
void boxed(const char* id, ImU32 border, ImU32 fill, float margin, float rounding, Body body) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // A splitter of its own: boxes nest (the error box sits inside the live box).
  ImDrawListSplitter splitter;
  // The box's height is known only once the body has been laid out, yet its fill must lie
  // underneath. The body is drawn into channel 1, the fill and border go into channel 0
  // afterwards, and Merge puts channel 0 first.
  splitter.Split(draw, 2);
  splitter.SetCurrentChannel(draw, 1);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = area_width();
  // Publishes the inner width for area_width and keeps the outer box's value to put back after the
  // body. In a box 800 wide with margin 26, the body sees 748; a box nested in it with margin 10
  // gives its own body 728.
  const float outer = std::exchange(box_inner_width, width - 2 * margin);
  ImGui::PushID(id);
  ImGui::SetCursorScreenPos(ImVec2(at.x + margin, at.y + margin));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin);
  ImGui::PushItemWidth(width - 2 * margin);
  // What it holds lies on its fill, not on what lies under the box.
  theme::begin_ground(theme::from_u32(fill));
  body(width - 2 * margin);
  (void)theme::end_ground();  // its fill is one shape, with nothing left out
  ImGui::PopItemWidth();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImGui::PopID();
  box_inner_width = outer;
  // The last item is the group just ended, so this is the bottom of all the body drew. Read it
  // before another item is submitted. A body 100 high with margin 26 gives a box 152 high.
  const float bottom = ImGui::GetItemRectMax().y + margin;
  splitter.SetCurrentChannel(draw, 0);
  draw->AddRectFilled(at, ImVec2(at.x + width, bottom), fill, rounding);
  draw->AddRect(at, ImVec2(at.x + width, bottom), border, rounding, 0, 1);
  splitter.Merge(draw);
  // Goes back to the corner and submits the whole box as one item, so that what follows starts
  // below the bottom margin and an enclosing group counts the full size.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(width, bottom - at.y));
}

void text_box(const client_gui::GuiWindow& window, const char* id, ImU32 border, ImU32 fill,
              const ImVec4& colour, std::string_view value) {
  boxed(id, border, fill, 10, 9, [&](float) { text(window, FontFace::sans, 13, colour, value); });
}

bool route_option_button(const client_gui::GuiWindow& window, std::string_view id,
                         std::string_view label, bool selected, float width, bool enabled) {
  return choice_button(window, id, label, ImVec2(width, 36), 9, selected, enabled, FontFace::sans,
                       13, false);
}

// Sized to its label plus 28 points. choice_button wraps at 20 less than the width, which leaves 8
// points more than the text needs, so the label stays on one line. The ID is fixed: a second such
// button in the same ID scope would clash with it.
bool secondary_button(const client_gui::GuiWindow& window, std::string_view label) {
  ImFont* font = window.font(FontFace::sans, 13);
  const float width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, label.data(),
                                          label.data() + label.size()).x + 28;
  return choice_button(window, "secondary", label, ImVec2(width, 32), 9, false, true,
                       FontFace::sans, 13);
}

// The status summary's message state: the service's own text.
bool is_switchable_state(ConnectionState state) {
  return state == ConnectionState::disconnected || state == ConnectionState::message;
}

// Two halves of one row: `left` at the area's left edge, `right` from its middle.
template <class Left, class Right>
void two_halves(const char* id, Left left, Right right) {
  const float width = area_width();
  ImGui::PushID(id);
  // The outer group turns both halves into one item, so the next thing drawn lands below the
  // taller of them. The ID scope keeps equal widget names in two such rows apart.
  ImGui::BeginGroup();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  left();
  ImGui::EndGroup();
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(start.x + width / 2, start.y));
  ImGui::BeginGroup();
  right();
  ImGui::EndGroup();
  ImGui::EndGroup();
  ImGui::PopID();
}

// A dash stands for a latency that isn't known, so that a zero in latency_ms isn't shown as a
// measurement.
std::string latency_cell(const RouteHop& hop) {
  return hop.latency_known ? std::to_string(hop.latency_ms) + " ms" : std::string("-");
}

// The route the live box names: the service's, else the player's, else the automatic one.
std::optional<std::uint32_t> shown_route_latency(const ClientApp& app) {
  if (app.status_summary.route_id) {
    auto m = route_measurement(app.network_map, *app.status_summary.route_id);
    // A named route that isn't fully measured yields no figure at all. Falling through to the next
    // choice would show another route's latency under this one's name.
    if (m.complete) return m.latency_ms;
    return std::nullopt;
  }
  if (app.selected_route) {
    auto m = route_measurement(app.network_map, *app.selected_route);
    if (m.complete) return m.latency_ms;
    return std::nullopt;
  }
  if (auto automatic = automatic_route(app.network_map, app.selected_region)) {
    return automatic->measurement.latency_ms;
  }
  return std::nullopt;
}

template <class Row>
bool list_row(const client_gui::GuiWindow& window, std::string_view label, bool selected,
              Row on_click) {
  ImGui::PushFont(window.font(FontFace::sans, 13));
  // The label is part of the ID, so two rows with equal labels in one ID scope would collide.
  // optional_list pushes each entry's value as a scope for this reason, since different codes may
  // share a label.
  const std::string id = std::string(label) + "##row";
  const bool clicked = ImGui::Selectable(id.c_str(), selected);
  ImGui::PopFont();
  client_gui::record_drawn_text(label);
  if (clicked) on_click();
  return clicked;
}

}  // namespace

LegacyConnectInputs route_panel_connect_inputs(const ClientApp& app) {
  LegacyConnectInputs inputs;
  // The panel's connection is the one its live box shows: the route service's summary.
  using Phase = client_core::ConnectionPhase;
  // Only the message state carries a detail text. A state outside these cases would leave the
  // phase at its default value.
  switch (app.status_summary.state) {
    case ConnectionState::disconnected: inputs.connection.phase = Phase::Disconnected; break;
    case ConnectionState::connecting: inputs.connection.phase = Phase::Connecting; break;
    case ConnectionState::connected: inputs.connection.phase = Phase::Connected; break;
    case ConnectionState::interrupted: inputs.connection.phase = Phase::Reconnecting; break;
    case ConnectionState::message:
      inputs.connection.phase = Phase::Error;
      inputs.connection.error_detail = app.status_summary.message;
      break;
  }
  inputs.command_in_flight = app.request_in_flight();
  inputs.ready = app.shared_context != nullptr && app.account.has_value();
  const auto& games = app.view_state.catalogue_games;
  // False for an empty catalogue, and for a selected game that the catalogue doesn't list.
  inputs.game_known = std::any_of(games.begin(), games.end(),
                                  [&](const auto& game) { return game.id == app.selected_game; });
  return inputs;
}

// Locks the choices while the app is busy, and also while connecting, connected or interrupted, so
// the selection on screen can't move away from the route in use.
bool route_panel_can_switch(const ClientApp& app) {
  return !app.busy && is_switchable_state(app.status_summary.state);
}

void choose_game(ClientApp& app, std::string_view game_id) {
  // Selected in memory before the save, so a failed write still leaves the click in effect for
  // this session and only reports the error. A successful save clears error_text, whatever had set
  // it.
  app.selected_game = std::string(game_id);
  if (auto saved = save_selected_game(game_id); !saved) {
    app.error_text = "Could not save game selection: " + saved.error().message;
  } else {
    app.error_text.reset();
  }
}

void take_game_catalogue(ClientApp& app, std::vector<api_types::GameCatalogEntry> games) {
  // Both the lookup and the fallback read `games`, so they must come before the move at the end. A
  // selection missing from the new catalogue falls back to its first game, or to an empty id when
  // there are none; this fallback isn't written by save_selected_game here.
  const bool kept = std::any_of(games.begin(), games.end(),
                                [&](const auto& game) { return game.id == app.selected_game; });
  if (!kept) app.selected_game = games.empty() ? std::string() : games.front().id;
  install_library_games(app.view_state, std::move(games));
}

void save_changed_route_choice(ClientApp& app) {
  auto now = std::make_pair(app.selected_region, app.selected_route);
  if (!app.saved_route_choice) {
    // The first frame takes the choices read at start as already saved.
    app.saved_route_choice = std::move(now);
    return;
  }
  if (*app.saved_route_choice == now) return;
  // Recorded before the write, so a failing save is tried once per change and not again on each
  // frame. The next different region or route brings another attempt.
  app.saved_route_choice = now;
  if (auto saved = save_route_choice(app.selected_region, app.selected_route); !saved) {
    app.error_text = "Could not save route selection: " + saved.error().message;
  }
}

void show_header_sign_out(ClientApp& app, const client_gui::GuiWindow& window, bool demonstration) {
  if (demonstration) {
    text(window, FontFace::sans_bold, 13, kAccentText, "UI PREVIEW", false);
    return;
  }
  const bool enabled = !app.request_in_flight() && !app.signing_out;
  // Normal, hovered and active share one colour, so the button looks the same under the pointer.
  // The five colours and two style variables pushed here must match the counts popped below.
  ImGui::PushStyleColor(ImGuiCol_Button, rgbf(18, 26, 36));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgbf(18, 26, 36));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgbf(18, 26, 36));
  ImGui::PushStyleColor(ImGuiCol_Border, rgbf(38, 50, 67));
  ImGui::PushStyleColor(ImGuiCol_Text, kMainText);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::PushFont(window.font(FontFace::sans_bold, 13));
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button("Sign out##header", ImVec2(100, 38));
  ImGui::EndDisabled();
  ImGui::PopFont();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  client_gui::record_drawn_text("Sign out", enabled);
  // At once, not through the views' commands.
  if (clicked && enabled) app.sign_out();
}

void show_route_header(ClientApp& app, const client_gui::GuiWindow& window) {
  if (app.logo_texture) {
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(app.logo_texture->id)),
                 ImVec2(38, 38));
    ImGui::SameLine();
  }
  const float top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(top + 6);
  text(window, FontFace::sans_bold, 23, kMainText, kAppName, false);
  ImGui::SameLine(0, 8);
  ImGui::SetCursorPosY(top + 16);
  text(window, FontFace::sans_bold, 10, kMutedText, "BETA", false);
  if (app.account) {
    // The account's control at the header's right.
    ImGui::SameLine();
    // Right-aligned by the button's width of 100. In a narrow window the maximum keeps the button
    // after the title instead of on top of it. The vertical position returns to `top` because the
    // title and label were shifted down from it.
    ImGui::SetCursorPos(ImVec2(std::max(ImGui::GetCursorPosX(), ImGui::GetContentRegionMax().x - 100),
                               top));
    show_header_sign_out(app, window, false);
  }
  space(12);
  ImGui::Separator();
  space(18);
}

void show_game_choices(ClientApp& app, const client_gui::GuiWindow& window, bool can_switch) {
  WrappingRow row(190);
  for (const auto& game : app.view_state.catalogue_games) {
    row.next();
    if (choice_button(window, "game-" + game.id, game.display_name, ImVec2(190, 56), 14,
                      game.id == app.selected_game, can_switch, FontFace::sans_bold, 16)) {
      choose_game(app, game.id);
    }
  }
}

// Sets only the region. Dropping a manual route that belonged to the previous region is left to
// show_route_panel, which compares the region before and after this call.
void show_region_choices(ClientApp& app, const client_gui::GuiWindow& window, bool can_switch) {
  WrappingRow row(130);
  for (const auto& region : exit_regions()) {
    row.next();
    if (choice_button(window, "region-" + std::string(region.code), region.name, ImVec2(130, 42),
                      10, region.code == app.selected_region, can_switch, FontFace::sans_bold,
                      14)) {
      app.selected_region = std::string(region.code);
    }
  }
}

void show_route_panel(ClientApp& app, const client_gui::GuiWindow& window) {
  // Read once, so all the choices drawn in this frame are enabled or disabled together.
  const bool can_switch = route_panel_can_switch(app);
  const float width = ImGui::GetContentRegionAvail().x;
  show_update_area(app.update, app.busy, window, app_update_actions(app),
                   [&app] { start_update_check(app, false); });

  // The routing notice, else the window's own notice (a legacy Connect's answer among them).
  if (const auto& notice = app.routing_notice ? app.routing_notice : app.last_error) {
    text_box(window, "notice", kNoticeBorder, kNoticeFill, kAccentText,
             client_core::redact_private_text(*notice));
    space(14);
  }

  heading(window, "GAME");
  space(6);
  show_game_choices(app, window, can_switch);
  if (!can_switch) muted(window, "Disconnect to switch games.", 11);
  space(14);

  heading(window, "EXIT NEAR YOUR GAME SERVER");
  muted(window, "Choose the region closest to the server you selected in game.");
  // A copy, since the buttons overwrite the field. Clicking the region already selected changes
  // nothing and keeps a manual route; a different region drops it, before the automatic route and
  // the options below are worked out.
  const std::string region_before = app.selected_region;
  show_region_choices(app, window, can_switch);
  if (app.selected_region != region_before) app.selected_route.reset();
  space(14);

  heading(window, "ROUTING");
  muted(window, "Automatic uses the fastest complete route measured to your selected region.");
  space(7);
  const auto automatic = automatic_route(app.network_map, app.selected_region);
  const std::string automatic_text =
      automatic ? hop_names(automatic->measurement.hops) + "  \u00b7  " +
                      std::to_string(automatic->measurement.latency_ms) + " ms"
                : std::string("No available route");
  bool automatic_clicked = false;
  // An empty selected_route means automatic, so this row is highlighted exactly when no manual
  // route is set, and clicking it clears one.
  if (route_option_button(window, "automatic", "Automatic  \u00b7  " + automatic_text,
                          !app.selected_route, width, can_switch)) {
    app.selected_route.reset();
    automatic_clicked = true;
  }
  if (app.selected_route && !automatic_clicked) {
    muted(window, "Manual route: " +
                      hop_names(route_measurement(app.network_map, *app.selected_route).hops));
  }
  space(4);
  if (secondary_button(window, app.route_options_open ? "Hide route options"
                                                      : "Compare route options")) {
    // Flipped before the test below, so the list opens or closes in the same frame as the click.
    app.route_options_open = !app.route_options_open;
  }
  if (app.route_options_open) {
    for (auto candidate : route_ids_for_exit_region(app.selected_region)) {
      const auto m = route_measurement(app.network_map, candidate);
      // A complete measurement shows its time, a listed route still without one shows "Measuring",
      // and the rest show "Not enabled". Only complete routes can be clicked.
      const std::string figure = m.complete  ? std::to_string(m.latency_ms) + " ms"
                                 : m.listed ? std::string("Measuring")
                                            : std::string("Not enabled");
      const bool selected = app.selected_route && *app.selected_route == candidate;
      if (route_option_button(window, "route-" + std::string(candidate),
                              hop_names(m.hops) + "  \u00b7  " + figure, selected, width,
                              m.complete && can_switch)) {
        app.selected_route = std::string(candidate);
      }
    }
  }
  // Runs after the region and route controls, so a region click that also clears the manual route
  // is saved as one finished pair.
  save_changed_route_choice(app);

  space(16);
  // The click is only noted while the row is being drawn and acted on once two_halves has closed
  // its groups, so a command doesn't run in the middle of the layout.
  LegacyConnectClick click = LegacyConnectClick::none;
  two_halves(
      "connection",
      [&] { connection_header_block(window, app.selected_region, area_width() / 2 - 12); },
      [&] { click = legacy_connect_row(window, route_panel_connect_inputs(app)); });
  if (click == LegacyConnectClick::connect) {
    handle_view_command(app, view_command::LegacyConnect{app.selected_game});
  } else if (click == LegacyConnectClick::disconnect) {
    handle_view_command(app, view_command::Disconnect{});
  }
  space(16);
  boxed("live", kPlainBorder, kPlainFill, 26, 22, [&](float) { show_live_panel(app, window); });
  space(22);
  if (!app.account_site.empty()) {
    ImFont* font = window.font(FontFace::sans, 11);
    const float site = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, app.account_site.data(),
                                           app.account_site.data() + app.account_site.size()).x;
    // Right-aligns the line. When the text is wider than the panel, the maximum keeps it from
    // starting left of the panel's edge.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0F, width - site));
    muted(window, app.account_site, 11);
  }
}

void show_live_panel(const ClientApp& app, const client_gui::GuiWindow& window) {
  const auto hops = live_route_hops(app.status_summary, app.selected_region, app.selected_route,
                                    app.network_map);
  const auto latency = shown_route_latency(app);
  // The shown route's own estimate (none on the backup path, whose fixed hops have none), and
  // what it adds over the fastest route to the same exit.
  RouteRttInputs rtt;
  if (latency && !app.status_summary.backup_path) rtt.estimate_ms = latency;
  std::optional<std::uint32_t> added;
  if (auto fastest = automatic_route(app.network_map, app.selected_region);
      fastest && rtt.estimate_ms) {
    // The values are unsigned, so the comparison must come before the subtraction or a faster
    // shown route would wrap to a huge number. A route at 58 ms against a fastest of 41 adds 17;
    // one at 38 adds 0. Without an estimate or an automatic route, `added` stays empty.
    added = *rtt.estimate_ms > fastest->measurement.latency_ms
                ? *rtt.estimate_ms - fastest->measurement.latency_ms
                : 0;
  }
  const float half = area_width() / 2;
  two_halves(
      "route", [&] { route_hops_block(window, hops, half - 12); },
      [&] {
        route_rtt_cell(window, "##route_rtt", half, rtt);
        route_delta_label(window, added);
      });
  if (!hops.empty()) {
    space(8);
    const float width = area_width();
    // Starts at the second hop: each row is an arrow leading to the hop it names, so the first one
    // gets no row of its own.
    for (std::size_t i = 1; i < hops.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      // The row's origin is kept because drawing the name moves the cursor. The latency is then
      // set against the right edge at this same height.
      const ImVec2 row = ImGui::GetCursorScreenPos();
      text(window, FontFace::sans, 12, kMutedText, "\u2192  " + hops[i].name, false);
      const std::string cell = latency_cell(hops[i]);
      ImFont* font = window.font(FontFace::sans, 12);
      const float cell_width =
          font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, cell.data(), cell.data() + cell.size()).x;
      ImGui::SameLine();
      ImGui::SetCursorScreenPos(ImVec2(row.x + std::max(0.0F, width - cell_width), row.y));
      text(window, FontFace::sans, 12, kMainText, cell, false);
      ImGui::PopID();
    }
  }
  if (is_connected_state(app.status_summary.state)) {
    space(18);
    separator_line();
    space(10);
    show_live_traffic(window, app.traffic_meter.sent_rate, app.traffic_meter.received_rate);
  }
  if (app.error_text) {
    space(12);
    // Drawn inside the live box, so this box takes its width from the inner width that boxed
    // published, not from the window.
    text_box(window, "error", kErrorBorder, kErrorFill, kErrorText,
             client_core::redact_private_text(*app.error_text));
  }
}

void show_live_traffic(const client_gui::GuiWindow& window, double sent_rate,
                       double received_rate) {
  heading(window, "LIVE TRAFFIC", 10);
  space(20);
  muted(window, "Sent");
  text(window, FontFace::sans_bold, 13, kMainText, format_traffic_rate(sent_rate), false);
  space(20);
  muted(window, "Received");
  text(window, FontFace::sans_bold, 13, kMainText, format_traffic_rate(received_rate), false);
}

// Returns true only when the order really changes; clicking the current row does nothing. The
// value is an index into kSortOrderLabels from 0 to 2, and one outside that range highlights no
// row.
bool show_settings_sort_list(const client_gui::GuiWindow& window, int& order) {
  bool changed = false;
  for (int value = 0; value < 3; ++value) {
    list_row(window, kSortOrderLabels[value], order == value, [&] {
      if (order != value) {
        order = value;
        changed = true;
      }
    });
  }
  return changed;
}

bool show_library_sort_list(const client_gui::GuiWindow& window, int& order) {
  bool clicked = false;
  for (int value = 0; value < 3; ++value) {
    // Any click closes the list and applies the order, the selected row's too.
    list_row(window, kSortOrderLabels[value], order == value, [&] {
      order = value;
      clicked = true;
    });
  }
  return clicked;
}

namespace {
// An empty optional stands for the default row. The result is true only when the stored value
// changes, so clicking the current row reports nothing. A stored value absent from `values` is
// kept, with no row highlighted until the player picks one.
bool optional_list(const client_gui::GuiWindow& window, std::optional<std::string>& value,
                   std::string_view default_label, const std::vector<std::string>& values,
                   const std::function<std::string(std::string_view)>& label_of) {
  bool changed = false;
  list_row(window, default_label, !value, [&] {
    if (value) {
      value.reset();
      changed = true;
    }
  });
  for (const auto& entry : values) {
    ImGui::PushID(entry.c_str());
    list_row(window, label_of(entry), value && *value == entry, [&] {
      if (!value || *value != entry) {
        value = entry;
        changed = true;
      }
    });
    ImGui::PopID();
  }
  return changed;
}
}  // namespace

bool show_relay_list(const client_gui::GuiWindow& window, std::optional<std::string>& relay,
                     std::string_view default_label, const std::vector<std::string>& relays,
                     const std::function<std::string(std::string_view)>& location_label) {
  return optional_list(window, relay, default_label, relays, location_label);
}

// Region codes are stored and compared; their display names are used only as labels.
bool show_region_list(const client_gui::GuiWindow& window, std::optional<std::string>& region,
                      std::string_view default_label, const std::vector<std::string>& regions) {
  return optional_list(window, region, default_label, regions, [](std::string_view code) {
    return std::string(region_display_name(code));
  });
}

// An unknown code is returned as its own name, so a list still has something to show. In that case
// the result views the caller's characters and lasts no longer than they do.
std::string_view region_display_name(std::string_view code) {
  for (const auto& region : exit_regions()) {
    if (region.code == code) return region.name;
  }
  return code;
}

}  // namespace quorvan::client_gui
