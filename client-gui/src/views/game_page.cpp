/*
 * Draws the page of one opened game in immediate mode, so that layout, clicks and setting changes
 * happen in the same pass over the code. dispatch_game_page picks the page: without card tables it
 * hands over to show_game_route_panel, with them it runs show_gen2_game_page. That function reads
 * the game's status once, draws the header with its controls, and goes on to routing texts, route
 * panel, removal and install locations only for a saved game. Changes to the settings are made
 * directly in ViewState and followed by request_settings_save.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "client_core/routing/gen2_blockers.hpp"
#include "client_core/games/library_operations.hpp"
#include "client_core/games/saved_games.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/views/legacy_layout.hpp"
#include "client_gui/views/main_area.hpp"
#include "client_gui/views/route_map.hpp"
#include "client_gui/widgets/theme.hpp"

namespace quorvan::client_gui {

namespace {

using namespace theme;

// The one game whose own log tells its battle ping.
constexpr std::string_view kTolvarGame = "tolvar";

// How a status reads on the page. The members are views, so the text behind them must outlive the
// look; an empty help means that no help line is drawn.
struct StatusLook {
  std::string_view text;
  Rgba colour;
  std::string_view help;
};

// Statuses with a text of their own on this page return from the switch; the rest take the card's
// text, no help, and a colour from the tests below it. Status 4 comes out busy and status 8 good,
// while one that no test names, such as 7, keeps the secondary colour.
StatusLook game_status_look(std::uint8_t status) {
  switch (status) {
    case 5: return {"Open game", kTextSecondary, "Launch the game to find its install location."};
    case 13: return {"Playing without Quorvan", kStatusAttention, "Close and reopen the game to try again."};
    case 14:
      return {"Playing without Quorvan", kStatusAttention,
              "Keep playing. Quorvan will try to reconnect automatically."};
    case 15:
      return {"Waiting for previous route", kStatusBusy,
              "You can leave the game open while Quorvan finishes closing the previous route."};
    case 17:
      return {"Install location missing", kStatusAttention,
              "Remove the game from My games, add it again, then launch it."};
    default: break;
  }
  // The other statuses read as on the game cards.
  std::string_view text = card_state_text(status);
  Rgba colour = kTextSecondary;
  if ((status >= 1 && status <= 4) || status == 9 || status == 11 || status == 16) colour = kStatusBusy;
  if (status == 8) colour = kStatusGood;
  if (status == 10 || status == 18 || status == 19) colour = kStatusAttention;
  return {text, colour, ""};
}

// A collapsing header over the open frame's inner width, where the frame's other rows start and
// end: the toolkit widens a framed header past its area by about half the window's padding on
// each side, which would carry it over the frame's margin and out past its edge.
bool frame_collapsing_header(const char* title) {
  // The shifts mirror the toolkit's own rounding, so they cancel its widening exactly. With a
  // window padding of 8 the header would start 3 points early and end 4 late: the cursor moves
  // right by 3 and the work area's edge left by 4. WorkRect belongs to the window, so it is put
  // back for the rows that follow.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float right = at.x + available_width();
  const float widened_left = std::floor(window->WindowPadding.x * 0.5F - 1.0F);
  const float widened_right = std::floor(window->WindowPadding.x * 0.5F);
  const float work_right = window->WorkRect.Max.x;
  ImGui::SetCursorScreenPos(ImVec2(at.x + widened_left, at.y));
  window->WorkRect.Max.x = right - widened_right;
  const bool open = ImGui::CollapsingHeader(title);
  window->WorkRect.Max.x = work_right;
  return open;
}

// The controls at the right of the header, the rightmost first; true when settings changed.
bool show_game_header_controls(ViewState& state, const ViewContext& context, const std::string& slug,
                               std::uint8_t status) {
  bool changed = false;
  auto& routing = state.settings.auto_routing;
  ThemedButton button = secondary_button("");
  bool enabled = true;
  // The unsaved case has to be tested first: at() throws for a slug that is not among the saved
  // games.
  if (status == client_core::kNotSaved) {
    button = primary_button("Add to My games");
  } else if (status == 11) {
    button = secondary_button("Disconnecting\u2026");
    enabled = false;
  } else if (routing.games.at(slug).enabled) {
    button = secondary_button("Disconnect");
  } else {
    button = secondary_button("Reconnect");
    // A pause of all routing leaves the button visible but disabled, as one game can't reconnect
    // on its own then.
    enabled = !routing.paused;
  }
  ImVec2 extent = font(14, true)->CalcTextSizeA(14, FLT_MAX, 0, button.text.c_str());
  float button_width = std::max(button.min_size.x, std::floor(extent.x) + 24);
  float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  float top = ImGui::GetCursorPosY();
  // The star takes 28 points and stands 8 points left of the button, centred on its height. With
  // the right edge at 800 and a button 120 wide, the star starts at 644 and the button at 680.
  ImGui::SetCursorPos(ImVec2(right - button_width - 8 - 28, top + (button.min_size.y - 28) / 2));
  bool favourite = client_core::list_contains_slug(state.settings.favourites, slug);
  if (favourite_button("##favourite", favourite)) {
    client_core::toggle_favourite_game(state.settings.favourites, slug);
    changed = true;
  }
  ImGui::SetCursorPos(ImVec2(right - button_width, top));
  if (add_enabled_button(enabled, button)) {
    if (status == client_core::kNotSaved) {
      // The call stands before the || so that it runs even when the star has already set changed
      // in this frame.
      changed = client_core::add_saved_game(routing, slug, context.now_unix) || changed;
    } else {
      client_core::set_saved_game_enabled(routing, slug, !routing.games.at(slug).enabled);
      changed = true;
    }
  }
  return changed;
}

// Under the header of a saved game: its own detail row when routing has one (a setup failure
// or a direct fallback), in the player's words with the route service's reason, for support.
// The routing status line stands in the sidebar.
void show_game_routing_detail(const ViewContext& context, const std::string& name) {
  for (const auto& [title, detail] : context.gen2_diagnostic_rows) {
    // Rows belong to a game by their whole title, display name included, so a change to either
    // suffix where the rows are built would hide them here.
    if (title != name + " setup" && title != name + " direct fallback") continue;
    vertical_space(10);
    label(title + ": " + detail, 13, kStatusAttention, false, true);
  }
}

// What the player can do, in plain words, for the faults whose own texts say only what went
// wrong: a start the route service refused, the route service stopped, the backend out of reach.
constexpr std::string_view kStartConflictAdvice =
    "An earlier Quorvan session on this PC still holds this game. Quit Quorvan wherever it is "
    "open on this PC (in another Windows account too) and open it again. If that doesn't help, "
    "restart your PC so Quorvan's routing service starts afresh.";
constexpr std::string_view kSetupFailedAdvice =
    "If this stays, restart your PC so Quorvan's routing service starts again, or run Quorvan "
    "setup again to repair it.";
constexpr std::string_view kServiceStoppedAdvice =
    "Quorvan's routing service isn't running on this PC. Restart your PC to start it again, or "
    "run Quorvan setup again to repair it.";
constexpr std::string_view kUnreachableAdvice =
    "Check that this PC is online. Quorvan keeps trying on its own and routes your game as soon "
    "as it gets through.";

// Picks at most one piece of advice. A setup row of this game wins over the general status line,
// because it tells of this game in particular; nullopt means that the texts already shown have to
// do.
std::optional<std::string_view> game_routing_advice(const ViewContext& context,
                                                    const std::string& name) {
  // The setup row names the refused step in parentheses after its code.
  for (const auto& [title, detail] : context.gen2_diagnostic_rows) {
    if (title != name + " setup") continue;
    if (detail.find("(start_conflict)") != std::string::npos) return kStartConflictAdvice;
    return kSetupFailedAdvice;
  }
  if (!context.gen2_status) return std::nullopt;
  using Blocker = client_core::Gen2RoutingBlocker;
  // The status arrives as finished text, so the blocker is turned into text by the same function
  // and the two are compared whole. A status line with anything added to it would not match.
  if (*context.gen2_status ==
      client_core::gen2_blocker_text({Blocker::Kind::RouteService,
                                      client_core::ServiceStateCode::stopped})) {
    return kServiceStoppedAdvice;
  }
  if (*context.gen2_status == client_core::gen2_blocker_text({Blocker::Kind::Unreachable})) {
    return kUnreachableAdvice;
  }
  return std::nullopt;
}

// Draws from top to bottom and returns early wherever the rest has nothing to show or would use
// data that a click has just removed.
void show_gen2_game_page(ViewState& state, const ViewContext& context, const GameCardTables& tables) {
  std::string_view back = state.page_origin == Page::MyGames ? "Back to My games" : "Back to browse";
  if (draw_themed_button(secondary_button(back))) {
    state.page = state.page_origin;
    return;
  }
  vertical_space(14);
  // Points into state.catalogue_games, so that list must not change before the last use of entry
  // below.
  const api_types::GameCatalogEntry* entry = nullptr;
  if (state.opened_game) {
    for (const auto& game : state.catalogue_games) {
      if (game.slug == *state.opened_game) {
        entry = &game;
        break;
      }
    }
  }
  if (entry == nullptr) {
    label("This game is no longer available.", 14, kTextBright);
    return;
  }
  const std::string slug = entry->slug;
  // Read before the controls are drawn and kept for the whole frame: a click on them changes the
  // settings at once, but the texts follow in the next frame.
  std::uint8_t status = client_core::card_state_for_game(tables.states, state.settings, slug);
  // Header row: name, status, and the controls at the right end.
  float top = ImGui::GetCursorPosY();
  float left = ImGui::GetCursorPosX();
  page_title(entry->display_name);
  float title_bottom = ImGui::GetCursorPosY();
  // The item rectangle is that of the last item drawn, so it has to be read right after the title,
  // before the dot or a label replaces it.
  float title_right = ImGui::GetItemRectMax().x;
  if (status < 20) {
    StatusLook look = game_status_look(status);
    ImGui::SetCursorScreenPos(ImVec2(title_right + 14, ImGui::GetItemRectMin().y + 14));
    status_dot(look.colour);
    ImGui::SameLine(0, 8);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 3);
    label(look.text, 14, look.colour);
  }
  ImGui::SetCursorPos(ImVec2(left, top));
  bool changed = show_game_header_controls(state, context, slug, status);
  // Title and controls share a row, so the page goes on below whichever of them reaches further
  // down.
  ImGui::SetCursorPos(ImVec2(left, std::max(title_bottom, ImGui::GetCursorPosY())));
  if (changed) request_settings_save(state);
  auto& routing = state.settings.auto_routing;
  // Looked up after the controls, so a game added by this frame's click is found and its saved
  // part is drawn at once.
  auto saved = routing.games.find(slug);
  if (saved == routing.games.end()) return;
  // "Retrying", "Couldn't start" and "Unavailable" alone say neither why nor what to do: the
  // routing line says both, so it stands under the header too, not only in the sidebar.
  if ((status == 4 || status == 18 || status == 19) && context.gen2_status &&
      !context.gen2_status->empty()) {
    vertical_space(10);
    label(*context.gen2_status, 14, kStatusAttention, false, true);
  }
  show_game_routing_detail(context, entry->display_name);
  if (auto advice = game_routing_advice(context, entry->display_name)) {
    vertical_space(6);
    label(*advice, 13, kTextBright, false, true);
  }
  vertical_space(14);
  // Stands in for the routes of a game without an entry in the table. Being static, it outlives
  // the call that receives it.
  static const std::vector<api_types::V1Gen2MapDestination> kNoRoutes;
  auto routes = tables.routes.find(slug);
  if (context.window != nullptr &&
      show_route_panel(state.route_map, *context.window, slug, saved->second,
                       routes != tables.routes.end() ? routes->second : kNoRoutes,
                       !context.request_in_flight, tables.route_change_pending.contains(slug))) {
    request_settings_save(state);
  }
  if (slug == kTolvarGame) {
    if (auto ping = tolvar_battle_ping(state)) {
      vertical_space(14);
      label("Tolvar battle ping  " + std::to_string(*ping) + " ms", 14, Rgba{245, 248, 252, 255});
    }
  }
  vertical_space(14);
  if (draw_themed_button(secondary_button("Remove from My games"))) {
    client_core::remove_saved_game(routing, slug);
    // The route map starts afresh for the next game but keeps its world texture, which does not
    // depend on the game. The return below is needed too: the removal leaves the iterator saved
    // invalid, and the code further down still uses it.
    auto texture = state.route_map.world_texture;
    state.route_map = RouteMapState();
    state.route_map.world_texture = texture;
    request_settings_save(state);
    return;
  }
  StatusLook look = game_status_look(status);
  if (!look.help.empty()) {
    vertical_space(14);
    label(look.help, 13, kTextSecondary, false, true);
  }
  if (saved->second.locations.empty()) return;
  vertical_space(14);
  begin_frame("##locations", content_card());
  // The click is only noted inside the loop and carried out after the frame is closed, because
  // forgetting a location changes the very list being walked.
  std::optional<std::string> forget;
  ImGui::PushStyleColor(ImGuiCol_Header, to_vec4(kCardFill));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, to_vec4(kSurfaceCardHover));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, to_vec4(kSurfacePressed));
  bool open = frame_collapsing_header("Install locations");
  client_gui::record_drawn_text("Install locations");
  ImGui::PopStyleColor(3);
  if (open) {
    int index = 0;
    for (const auto& location : saved->second.locations) {
      // The buttons all carry the label "Forget", so the index gives each row its own toolkit ID;
      // without it their clicks would collide.
      ImGui::PushID(index++);
      bool missing = context.missing_location_paths != nullptr &&
                     context.missing_location_paths->contains(location.path);
      if (draw_themed_button(secondary_button("Forget"))) forget = location.path;
      ImGui::SameLine(0, 10);
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 10);
      if (missing) {
        label(location.path + " \u00B7 Missing", 12, kStatusAttention);
      } else {
        label(location.path, 12, kTextSecondary);
      }
      ImGui::PopID();
    }
  }
  end_frame();
  // The settings are saved only when the call reports that a location was really removed.
  if (forget && client_core::forget_verified_location(routing, slug, *forget)) {
    request_settings_save(state);
  }
}

}  // namespace

// The ping state is created on the first call and kept in ViewState, so later frames poll the same
// object rather than start over.
std::optional<std::uint16_t> tolvar_battle_ping(ViewState& state) {
  if (!state.game_ping) state.game_ping = std::make_unique<GamePingState>();
  return poll_game_ping(*state.game_ping);
}

void dispatch_game_page(ViewState& state, const ViewContext& context, const GameCardTables* tables,
                        client_core::LibraryRowStatus status,
                        std::vector<ViewCommand>& commands) {
  // status and commands matter to this branch alone; the other page changes ViewState and queues
  // no commands.
  if (tables == nullptr) {
    show_game_route_panel(state, context, status, commands);
    return;
  }
  show_gen2_game_page(state, context, *tables);
}

}  // namespace quorvan::client_gui
