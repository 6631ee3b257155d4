/*
 * Draws the signed-in window's whole content each frame: a sidebar on the left and the page chosen
 * by `state.page` on the right. The sidebar goes first and may change that page, so a click there
 * shows the new page in the same frame. Whether card tables are given decides between the standard
 * and the legacy sidebar, and between the card grid and the list for My games. The drawing code
 * changes `ViewState` directly, while work for the caller is gathered as `ViewCommand`s and
 * returned. The demonstration takes the same path with a flag that swaps the routing controls for
 * one pause button.
 */
#include "client_gui/views/main_area.hpp"

#include <imgui.h>

#include <cmath>

#include "client_core/redaction.hpp"
#include "client_core/service/service_status_snapshot.hpp"
#include "client_gui/client_app.hpp"
#include "client_core/view_helpers.hpp"
#include "client_gui/widgets/clipboard_copy.hpp"
#include "client_gui/views/diagnostics_page.hpp"
#include "client_gui/views/legacy_layout.hpp"
#include "routing_controls.hpp"
#include "client_gui/widgets/theme.hpp"

namespace quorvan::client_gui {

namespace {

using namespace theme;

// The standard sidebar is narrower than the legacy one with its connection panel.
constexpr float kSidebarWidth = 188;
constexpr float kLegacySidebarWidth = 212;

// The name is drawn with or without a logo; only the logo's image and the shift beside it depend
// on the texture.
void show_sidebar_brand(const ViewContext& context) {
  if (context.logo_texture) {
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(context.logo_texture->id)),
                 ImVec2(31, 31));
    ImGui::SameLine(0, 9);
    // Lowers the name a little against the taller image; it applies to this line only, so without
    // a logo the name keeps its place.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2);
  }
  label("Quorvan", 22, kTextBright, true);
}

}  // namespace

// Each note is drawn only when it has something to say, so the height varies from frame to frame;
// `show_sidebar` measures it as part of its bottom block.
void show_sidebar_notes(const ViewContext& context, bool preview) {
  // The demonstration says so where a signed-in window offers its sign-out.
  if (preview) theme::label("UI PREVIEW", 12, theme::kAccent, true);
  // The routing status line: what routing is doing right now, and what to do when it cannot.
  if (context.gen2_status && !context.gen2_status->empty()) {
    theme::label(*context.gen2_status, 12, theme::kTextSecondary, false, true);
    theme::vertical_space(4);
  }
  if (auto regions = relay_region_summary_text(context.relay_regions)) {
    theme::label(*regions, 12, theme::kTextMuted);
    theme::vertical_space(2);
  }
}

namespace {

// A game's own page has no sidebar entry, so the entry it was opened from stays lit: with `page`
// Game and `page_origin` MyGames, My games is selected and Browse games is not.
bool selected_for(const ViewState& state, Page page) {
  return state.page == page || (state.page == Page::Game && state.page_origin == page);
}

// The demonstration's one routing control: optimisation paused or not, in the settings alone.
bool show_demo_routing_control(client_core::AutoRoutingSettings& routing) {
  ThemedButton button =
      secondary_button(routing.paused ? "Resume optimization" : "Pause optimization");
  button.min_size = ImVec2(ImGui::GetContentRegionAvail().x, 34);
  if (!draw_themed_button(button)) return false;
  // Flipped after the button is drawn, so the new wording appears on the next frame; returning
  // true makes the sidebar request a save.
  routing.paused = !routing.paused;
  return true;
}

// `demo`: the demonstration's sidebar, whose routing controls are its one pause button.
void show_sidebar(ViewState& state, const ViewContext& context, Gen2RoutingView* controller,
                  bool controls_enabled, bool demo) {
  show_sidebar_brand(context);
  vertical_space(23);
  // The tighter spacing is for the navigation entries alone and is popped before the space left
  // below them is measured.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 4));
  struct Entry {
    std::uint8_t icon;
    std::string_view text;
    Page page;
    bool selected;
  };
  // The selection is worked out before any entry is drawn, so a click changes the page at once but
  // the highlight follows on the next frame.
  std::vector<Entry> entries = {
      {0, "Browse games", Page::Browse, selected_for(state, Page::Browse)},
      {1, "My games", Page::MyGames, selected_for(state, Page::MyGames)},
      {2, "Settings", Page::Settings, selected_for(state, Page::Settings)},
  };
  if (state.settings.app.show_diagnostics) {
    entries.push_back({3, "Diagnostics", Page::Diagnostics, state.page == Page::Diagnostics});
  }
  for (const Entry& entry : entries) {
    if (sidebar_nav_item(entry.icon, entry.text, entry.selected)) state.page = entry.page;
  }
  ImGui::PopStyleVar();
  // Pushes the bottom block to the sidebar's lower edge using the height measured last frame,
  // since this frame's is not known yet. With 500 left and a block of 140 the gap is 360; with 100
  // left it stays at 12 rather than going negative.
  float flexible = std::max(ImGui::GetContentRegionAvail().y - state.sidebar_bottom_height, 12.0F);
  // Keeps the gap to steps of 1/32, which a float holds exactly: 100.02 becomes 100.03125.
  vertical_space(std::round(flexible * 32) / 32);
  // Taken after the gap, so that the stored height covers the bottom block alone; counting the gap
  // would feed it back into the next frame's gap.
  float top = ImGui::GetCursorPosY();
  show_sidebar_notes(context, demo);
  // The sidebar is narrow: its routing buttons take the compact labels.
  const bool routing_changed =
      demo ? show_demo_routing_control(state.settings.auto_routing)
           : routing_controls(controller, state.settings.auto_routing, controls_enabled, true);
  if (routing_changed) request_settings_save(state);
  std::string second_line =
      context.account ? client_core::mask_account_email(context.account->email) : std::string();
  if (sidebar_account_entry(second_line, kTextSecondary, false)) {
    state.page = Page::Settings;
    state.account_scroll_requested = true;
  }
  // Asks about the item submitted last, so it must stay right after the account entry, with no
  // other item drawn between.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Account and subscription");
  state.sidebar_bottom_height = ImGui::GetCursorPosY() - top;
}

// Copies what the page shows out of the context into a fresh `DiagnosticsContext` each frame; only
// the page state and the crash history persist in `ViewState`.
void show_diagnostics(ViewState& state, const ViewContext& context,
                      client_core::LibraryRowStatus status, std::vector<ViewCommand>& commands) {
  if (context.window == nullptr) return;
  if (!state.diagnostics_page) {
    // The page state outlives this call, so its callback holds its own copy of the repaint request
    // instead of a reference to a local.
    auto repaint = context.window->repaint_request();
    state.diagnostics_page = std::make_unique<DiagnosticsPageState>(system_clipboard_writer(),
                                                                    [repaint] { repaint(); });
  }
  DiagnosticsContext diagnostics;
  diagnostics.version = context.version;
  diagnostics.build_label = context.build_label;
  diagnostics.gen2_status = context.gen2_status;
  for (const auto& [name, value] : context.gen2_diagnostic_rows) {
    diagnostics.gen2_diagnostic_rows.push_back({name, value});
  }
  if (context.service_status != nullptr) {
    diagnostics.service_status = client_core::make_service_status_snapshot(*context.service_status);
  }
  diagnostics.last_error = context.last_error;
  diagnostics.now_unix = context.now_unix;
  diagnostics.request_in_flight = context.request_in_flight;
  DiagnosticsPageInputs inputs;
  // Without a Gen2 status the crash history is neither created nor polled, and the pending flag
  // keeps its default.
  if (context.gen2_status) {
    // The game's crashes stand beside the routing rows; the copy waits for the first answer.
    if (!state.crash_history) state.crash_history = std::make_unique<CrashHistory>();
    // A local pointer lets the delay callback capture the window by value, without holding on to
    // `context`.
    client_gui::GuiWindow* window = context.window;
    const auto& crashes = poll_crash_history(
        *state.crash_history, window->repaint_request(),
        [window](std::chrono::milliseconds delay) { window->repaint_after(delay); },
        std::chrono::steady_clock::now());
    if (crashes) {
      for (const auto& crash : *crashes) diagnostics.gen2_diagnostic_rows.push_back({crash.title, crash.detail});
    }
    // No result yet counts as pending; an answer with no crashes in it does not.
    inputs.crash_query_pending = !crashes.has_value();
  }
  inputs.data_directory_known = state.data_directory.has_value();
  inputs.tolvar_saved = state.settings.auto_routing.games.contains(std::string(client_core::kTolvarSlug));
  auto actions = show_diagnostics_page(*state.diagnostics_page, *context.window, diagnostics,
                                       static_cast<std::uint8_t>(status), inputs,
                                       ClipboardClock::now());
  // The page only reports the click; the reset itself is left to whoever handles the returned
  // commands.
  if (actions.reset_unused_routes) commands.emplace_back(view_command::ResetUnusedRoutes{});
}

std::vector<ViewCommand> main_area(ViewState& state, const ViewContext& context,
                                   const GameCardTables* tables, Gen2RoutingView* controller,
                                   bool controls_enabled, bool demo) {
  std::vector<ViewCommand> commands;
  auto status = client_core::compute_library_row_status(context.legacy_connection,
                                                         context.service_status,
                                                         context.request_in_flight);
  // Read before the sidebar child moves the cursor; the edge line and the central area's size are
  // both worked out from these values.
  ImVec2 origin = ImGui::GetCursorScreenPos();
  ImVec2 size = ImGui::GetContentRegionAvail();
  const float sidebar_width = tables != nullptr ? kSidebarWidth : kLegacySidebarWidth;

  // A child window takes its background and padding when it begins, so these are pushed before
  // `BeginChild` and popped after `EndChild`, two style variables and one colour.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, to_vec4(kSidebarFill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 16));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0);
  // Dear ImGui gives a borderless child no padding unless `AlwaysUseWindowPadding` is set.
  ImGui::BeginChild("quorvan_v1_sidebar", ImVec2(sidebar_width, size.y), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  if (tables != nullptr) {
    show_sidebar(state, context, controller, controls_enabled, demo);
  } else {
    show_legacy_sidebar(state, context, status, commands, demo);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  // The sidebar's right edge.
  ImGui::GetWindowDrawList()->AddLine(ImVec2(origin.x + sidebar_width - 0.5F, origin.y),
                                      ImVec2(origin.x + sidebar_width - 0.5F, origin.y + size.y),
                                      to_u32(kBorder), 1);

  // Checked after the sidebar, so leaving Settings hides the email again in the same frame.
  if (state.page != Page::Settings) state.email_revealed = false;

  // No gap between the two children, so their widths add up to the whole: 188 and 812 in a window
  // 1000 wide.
  ImGui::SameLine(0, 0);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, to_vec4(kCentralFill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28, 22));
  ImGui::BeginChild("quorvan_v1_central", ImVec2(size.x - sidebar_width, size.y), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  // The catalogue page takes its tables by reference, so Browse needs an empty set when none were
  // given.
  static const GameCardTables kNoTables;
  // A running game found where Quorvan has not seen it is asked about above every page.
  if (context.app != nullptr) {
    const auto& slot = context.app->route_status;
    static const std::optional<api_types::V1WatchStatus> kNoWatch;
    show_location_confirmations(state, context, slot.location_prompts,
                                slot.status ? slot.status->watch : kNoWatch, commands);
  }
  switch (state.page) {
    case Page::Browse:
      show_catalogue_page(state, context, tables != nullptr ? *tables : kNoTables, commands);
      break;
    case Page::MyGames:
      // With card tables My games is the card grid, whose cards show the Gen2 routing states;
      // without them its list shows the first-generation connection's status.
      if (tables != nullptr) {
        show_catalogue_page(state, context, *tables, commands);
      } else {
        show_library_page(state, context, status, commands);
      }
      break;
    case Page::Game:
      // Gets the pointer itself, which may be null, unlike the catalogue page.
      dispatch_game_page(state, context, tables, status, commands);
      break;
    case Page::Settings:
      show_settings_page(state, context, commands);
      break;
    case Page::Diagnostics:
      show_diagnostics(state, context, status, commands);
      break;
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  return commands;
}

}  // namespace

std::vector<ViewCommand> show_main_area(ViewState& state, const ViewContext& context,
                                        const GameCardTables* tables,
                                        Gen2RoutingView* controller, bool controls_enabled) {
  return main_area(state, context, tables, controller, controls_enabled, false);
}

// No controller is needed, as the demonstration's sidebar never reaches `routing_controls`.
std::vector<ViewCommand> show_demo_main_area(ViewState& state, const ViewContext& context,
                                             const GameCardTables* tables) {
  return main_area(state, context, tables, nullptr, true, true);
}

}  // namespace quorvan::client_gui
