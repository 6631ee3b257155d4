/*
 * Draws the settings page afresh each frame as a column of cards, or as two columns when the Gen2
 * status is present and the window is wide. The library and support cards edit one working copy of
 * the app settings, which show_settings_page compares with the stored ones after the last card, so
 * that their edits are stored and saved in one place. The routing card and the recents list write
 * to the stored settings themselves and ask for their own save. Actions such as signing out are
 * only appended to the command list, for the caller to carry out.
 */
#include <imgui.h>

#include <array>
#include <cmath>

#include "client_core/redaction.hpp"
#include "client_core/unicode_text.hpp"
#include "client_gui/client_app.hpp"
#include "client_gui/views/main_area.hpp"
#include "client_gui/widgets/theme.hpp"
#include "platform/model/shell_open.hpp"

namespace quorvan::client_gui {

namespace {

using namespace theme;
using client_core::LibrarySort;

// A name's position is the numeric value of its LibrarySort: the drop-down casts the index to the
// enum and back, so the two orders must change together.
constexpr std::array<std::string_view, 3> kSortNames = {"Name", "Recently played",
                                                        "Favourites first"};

}  // namespace

// The span looks into a constant with static storage, so a caller may keep it as long as it likes.
std::span<const std::string_view> library_sort_menu_items() { return kSortNames; }

namespace {

void card_heading(std::string_view text) {
  section_caption(text);
  vertical_space(4);
}

// Edits a copy and compares it with the stored settings at the end, so a save is requested only on
// a frame where something really differs.
void show_routing_card(ViewState& state, bool gen2, std::vector<ViewCommand>& commands) {
  client_core::AutoRoutingSettings copy = state.settings.auto_routing;
  begin_frame("##routing_card", content_card());
  card_heading(gen2 ? "General" : "Game routing");
  bool changed = false;
  if (!gen2) {
    setting_switch_row("##routing", "Routing",
                       "Off: Quorvan routes and holds nothing and every game connects directly.",
                       copy.routing_enabled, changed);
    if (copy.routing_enabled) {
      vertical_space(6);
      callout_box("##driver_notice", kStatusAttention,
                  "Automatic game routing is unavailable with the current driver. Games are not "
                  "held; use Connect.");
    }
  }
  vertical_space(6);
  bool flipped = false;
  setting_switch_row("##start_with_windows", "Start with Windows",
                     gen2 ? "Open Quorvan in the system tray when you sign in."
                          : "Opens Quorvan in the tray when you sign in, to view saved games. This "
                            "does not enable automatic routing or protection.",
                     copy.start_with_windows, flipped);
  // The mark is set only on a flip, so a value left untouched can be told from one picked here.
  // The command carries the value after the flip.
  if (flipped) {
    copy.start_with_windows_chosen = true;
    commands.emplace_back(view_command::StartWithWindows{copy.start_with_windows});
  }
  // Nothing here clears the pause. The button only sends a command, and the notice stays until the
  // stored settings say otherwise.
  if (!gen2 && copy.routing_enabled && copy.paused) {
    vertical_space(6);
    callout_box("##paused_notice", kStatusAttention, "Routing is paused: your games connect directly.");
    vertical_space(4);
    if (draw_themed_button(primary_button("Resume routing"))) {
      commands.emplace_back(view_command::ResumeRouting{});
    }
  }
  end_frame();
  if (copy != state.settings.auto_routing) {
    state.settings.auto_routing = std::move(copy);
    request_settings_save(state);
  }
}

// The sort order goes into the page's working copy and is saved by the page, while the recents are
// cleared in the stored settings and saved from here.
void show_library_card(ViewState& state, bool gen2, client_core::AppSettings& app) {
  begin_frame("##library_card", content_card());
  card_heading("Library");
  // Taken before anything is drawn, because each widget moves the cursor and the drop-down must
  // come back to this same row.
  float row_top = ImGui::GetCursorPosY();
  float left = ImGui::GetCursorPosX();
  float width = available_width();
  ImGui::SetCursorPosY(row_top + 7);
  label("Library sort", 14, kTextBright);
  float combo_width = gen2 ? 122 : 150;
  // Right-aligned by hand: with left 16, width 400 and a Gen2 drop-down of 122, it starts at 294
  // and ends at 416.
  ImGui::SetCursorPos(ImVec2(left + width - combo_width, row_top));
  ImGui::SetNextItemWidth(combo_width);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, to_vec4(kSurfaceCardHover));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, to_vec4(kCardFill));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 8));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
  // The narrow Gen2 drop-down still shows its longest label whole.
  ImGui::PushFont(font(12.5F));
  auto current = static_cast<std::size_t>(app.library_sort);
  // Capped at the last index so that a stored value out of range cannot read past the names. A
  // value of 5 shows "Favourites first", and no entry in the list is marked, since the loop
  // compares the uncapped value.
  std::string shown(kSortNames[std::min<std::size_t>(current, 2)]);
  if (ImGui::BeginCombo("##settings_sort", shown.c_str())) {
    for (std::size_t i = 0; i < kSortNames.size(); ++i) {
      std::string name(kSortNames[i]);
      if (ImGui::Selectable(name.c_str(), i == current)) app.library_sort = static_cast<LibrarySort>(i);
    }
    ImGui::EndCombo();
  }
  client_gui::record_drawn_text(shown);
  ImGui::PopFont();
  // The counts must equal the two variables and two colours pushed above, or the styling would
  // carry over to whatever is drawn next.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  auto& recents = state.settings.recents;
  // Gen2 drops this whole row when there are no recents. Otherwise the row stays and only its
  // button is disabled.
  if (!gen2 || !recents.empty()) {
    vertical_space(8);
    float top = ImGui::GetCursorPosY();
    if (!gen2) {
      ImGui::SetCursorPosY(top + 9);
      label(std::to_string(state.settings.favourites.size()) + " favourites \u00B7 " +
                std::to_string(recents.size()) + " recent",
            13, kTextSecondary);
    }
    ThemedButton clear = secondary_button("Clear recents");
    ImVec2 extent = font(14, true)->CalcTextSizeA(14, FLT_MAX, 0, "Clear recents");
    // The button's left edge is needed before it is drawn, so its width is worked out from the
    // text: 91.6 pixels of text give 91 + 24 = 115, unless the button's minimum width is larger.
    ImGui::SetCursorPos(ImVec2(left + width - std::max(clear.min_size.x, std::floor(extent.x) + 24), top));
    if (add_enabled_button(!recents.empty(), clear)) {
      recents.clear();
      request_settings_save(state);
    }
  }
  end_frame();
}

void show_support_card(bool gen2, client_core::AppSettings& app) {
  begin_frame("##support_card", content_card());
  card_heading("Support");
  bool changed = false;
  if (!gen2) {
    setting_switch_row("##destinations", "Show destinations", "Show active game routes.",
                       app.show_destinations, changed);
    vertical_space(4);
  }
  setting_switch_row("##diagnostics", "Show diagnostics", "", app.show_diagnostics, changed);
  end_frame();
}

void show_account_card(ViewState& state, const ViewContext& context,
                       std::vector<ViewCommand>& commands) {
  // Measured before the card begins, in the coordinates of the surrounding window, which are the
  // ones the scroll request at the end needs.
  float top = ImGui::GetCursorPosY();
  begin_frame("##account_card", content_card());
  card_heading("Account");
  label("Email", 12.5F, kTextSecondary);
  std::string email = context.account ? client_core::trim_unicode_white_space(context.account->email)
                                      : std::string();
  // The full address is drawn only while the reveal flag is set. The flag lives in the view state,
  // so the choice outlasts the frame.
  label(state.email_revealed ? email : client_core::mask_account_email(email), 14, kTextBright);
  ImGui::SameLine(0, 10);
  std::string_view toggle = state.email_revealed ? "Hide" : "Show";
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(kAccent));
  // Clear backgrounds and no padding make the button look like a text link. All four colours and
  // the one variable are popped after it.
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::PushFont(font(12));
  std::string toggle_id = std::string(toggle) + "##reveal";
  if (ImGui::Button(toggle_id.c_str())) state.email_revealed = !state.email_revealed;
  client_gui::record_drawn_text(toggle);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImGui::PopFont();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  vertical_space(10);
  const ClientApp* app = context.app;
  std::string site = app != nullptr ? app->account_site : std::string();
  // The button comes first in the condition so that it is drawn even when there is no site; a
  // click then does nothing.
  if (draw_themed_button(secondary_button("Manage account")) && !site.empty()) {
    (void)platform::open_in_browser(site + "/account");
  }
  // This asks about the last item drawn, so nothing may be drawn between the button and this test.
  if (ImGui::IsItemHovered() && !site.empty()) {
    // Keeps what lies between "://" and the next slash. With a five-letter scheme the mark is
    // found at 5 and the host starts at 8; without a mark it starts at 0, and without a slash the
    // rest is kept whole.
    std::string host = site.substr(site.find("://") == std::string::npos ? 0 : site.find("://") + 3);
    host = host.substr(0, host.find('/'));
    ImGui::SetTooltip("Opens %s", host.c_str());
  }
  ImGui::SameLine(0, 10);
  if (add_enabled_button(!context.request_in_flight, secondary_button("Sign out"))) {
    commands.emplace_back(view_command::SignOut{});
  }
  end_frame();
  // A one-time request: left set, it would pull the page back to this card on every frame and the
  // user could not scroll away.
  if (state.account_scroll_requested) {
    state.account_scroll_requested = false;
    ImGui::SetScrollY(top);
  }
}

void show_about_card(const ViewContext& context, std::vector<ViewCommand>& commands) {
  begin_frame("##about_card", content_card());
  card_heading("About");
  std::string version = "Quorvan " + context.version;
  if (!context.build_label.empty()) version += " \u00B7 " + context.build_label;
  label(version, 14, kTextBright);
  // State 2 leaves out both the button and its message, 1 gives a button that works, and any other
  // value a greyed one.
  if (context.update_action_state != 2) {
    vertical_space(6);
    ImGui::BeginDisabled(context.update_action_state != 1);
    if (ImGui::Button(context.update_action_text.c_str()) && context.update_action_state == 1) {
      commands.emplace_back(view_command::UpdateAction{});
    }
    client_gui::record_drawn_text(context.update_action_text, context.update_action_state == 1);
    ImGui::EndDisabled();
    if (context.update_message) label(*context.update_message, 13, kTextSecondary, false, true);
  }
  end_frame();
}

}  // namespace

void show_settings_page(ViewState& state, const ViewContext& context,
                        std::vector<ViewCommand>& commands) {
  const bool gen2 = context.gen2_status.has_value();
  page_title("Settings");
  vertical_space(12);
  if (state.settings_error) {
    callout_box("##settings_error", kDangerText, *state.settings_error);
    vertical_space(8);
  }
  if (!gen2 && state.settings_load_outcome == client_core::SettingsOrigin::Migrated) {
    callout_box("##migrated", kStatusBusy, "Your game and region from the previous version were kept.");
    vertical_space(8);
  }
  // Assigning this copy back at the end cannot undo what the cards wrote directly, because the
  // routing settings and the recents lie outside it.
  client_core::AppSettings app = state.settings.app;
  // With 700 pixels available and a spacing of 8, each column gets (700 - 8) / 2 = 346. Below 650
  // the cards are stacked, with support ahead of the library.
  if (gen2 && ImGui::GetContentRegionAvail().x >= 650) {
    float spacing = ImGui::GetStyle().ItemSpacing.x;
    float column = (ImGui::GetContentRegionAvail().x - spacing) / 2;
    ImGui::BeginGroup();
    ImGui::PushItemWidth(column);
    ImGui::BeginChild("##settings_left", ImVec2(column, 0), false,
                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoBackground);
    show_routing_card(state, true, commands);
    vertical_space(12);
    show_library_card(state, true, app);
    vertical_space(12);
    show_support_card(true, app);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("##settings_right", ImVec2(column, 0), false, ImGuiWindowFlags_NoBackground);
    show_account_card(state, context, commands);
    vertical_space(12);
    show_about_card(context, commands);
    ImGui::EndChild();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
  } else {
    show_routing_card(state, gen2, commands);
    vertical_space(12);
    show_support_card(gen2, app);
    vertical_space(12);
    show_library_card(state, gen2, app);
    vertical_space(12);
    show_account_card(state, context, commands);
    vertical_space(12);
    show_about_card(context, commands);
  }
  if (app == state.settings.app) return;
  // Must run before the copy is moved into the state, while the old order is still there to
  // compare with. Only a changed order takes effect and is marked as chosen.
  if (app.library_sort != state.settings.app.library_sort) {
    state.library_sort_in_effect = app.library_sort;
    app.library_sort_chosen = true;
  }
  // Once its switch is off, the diagnostics page may not stay the current one.
  if (!app.show_diagnostics && state.page == Page::Diagnostics) state.page = Page::Settings;
  state.settings.app = std::move(app);
  request_settings_save(state);
}

}  // namespace quorvan::client_gui
