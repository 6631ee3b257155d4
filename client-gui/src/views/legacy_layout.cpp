/*
 * Draws the sidebar, the first-generation route panel of a game and the library list in immediate
 * mode. The functions read ViewState and ViewContext, change settings and page in place, and
 * append to a list of ViewCommand what the caller has to carry out, such as a disconnect. Clicks
 * inside a card or a list are mostly noted in locals and acted on after the card is closed, so
 * that data does not change under the code drawing it. When context.gen2_status is set, the
 * first-generation connection panel and route cards are left out. The sidebar also carries a
 * measured height from one frame to the next.
 */
#include "client_gui/views/legacy_layout.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>

#include "client_core/games/library_operations.hpp"
#include "client_core/redaction.hpp"
#include "client_core/routing/region_names.hpp"
#include "client_core/routing/route_check.hpp"
#include "client_core/routing/route_view.hpp"
#include "client_core/games/saved_games.hpp"
#include "client_core/service/service_status_snapshot.hpp"
#include "client_core/unicode_text.hpp"
#include "client_gui/views/legacy_route_panel.hpp"
#include "client_gui/views/main_area.hpp"
#include "client_gui/widgets/theme.hpp"

namespace quorvan::client_gui {

namespace cc = client_core;
using namespace theme;
using cc::LibraryRowStatus;

namespace {

Rgba status_rgba(const cc::StatusColour& c) { return Rgba{c[0], c[1], c[2], c[3]}; }

// The dot is set 4 points lower to sit at the middle of the small text. SameLine would keep that
// lowered position, so the cursor is put back to the row's top before the label.
void show_status_line(LibraryRowStatus status) {
  const Rgba colour = status_rgba(cc::library_row_status_colour(status));
  const float top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(top + 4);
  status_dot(colour);
  ImGui::SameLine(0, 8);
  ImGui::SetCursorPosY(top);
  label(cc::library_row_status_text(status), 13, colour, true);
}

// True for the values 1 to 6 of the enum, false for 0 and from 7 up. The answer rests on the order
// of LibraryRowStatus, so a value added or moved there can change which statuses offer a
// disconnect here.
bool routed_status(LibraryRowStatus status) {
  const auto value = static_cast<std::uint8_t>(status);
  return value >= 1 && value <= 6;
}

// Returns a pointer into state.catalogue_games, or null for an unknown slug. It holds only until
// that list changes; a caller that needs the entry for longer takes a copy.
const api_types::GameCatalogEntry* catalogue_entry(const ViewState& state, std::string_view slug) {
  for (const auto& entry : state.catalogue_games) {
    if (entry.slug == slug) return &entry;
  }
  return nullptr;
}

// Searches the list shown in the library, not the catalogue, so a game can have a catalogue entry
// and still give null here. Callers have to check.
const cc::LibraryGame* library_game(const ViewState& state, std::string_view slug) {
  for (const auto& game : state.game_list) {
    if (game.slug == slug) return &game;
  }
  return nullptr;
}

// A framed card whose content ends at the frame's inner right edge, so that wrapped texts,
// full-width buttons and right-aligned controls inside it stay within the card.
void framed(const char* id, const FrameStyle& style, const std::function<void()>& body) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Measured before begin_frame, while the cursor and the width are still those of the area around
  // the card. margin.y is taken as the right margin: from x 20 with 300 points available and a
  // margin of 12, the content ends at 308.
  const float right = ImGui::GetCursorScreenPos().x + available_width() - style.margin.y;
  begin_frame(id, style);
  const float work = window->WorkRect.Max.x;
  const float content = window->ContentRegionRect.Max.x;
  // The smaller value is used, so an area that is already narrower is never widened. Both
  // rectangles are set because wrapping and the available width depend on them, and both go back
  // to their old values before the frame is closed.
  window->WorkRect.Max.x = std::min(work, right);
  window->ContentRegionRect.Max.x = std::min(content, right);
  body();
  window->WorkRect.Max.x = work;
  window->ContentRegionRect.Max.x = content;
  end_frame();
}

// A button as wide as the area, `height` points high.
bool wide_button(ThemedButton button, float height) {
  button.min_size = ImVec2(ImGui::GetContentRegionAvail().x, height);
  return draw_themed_button(button);
}

}  // namespace

std::string version_line_text(const ViewContext& context) {
  std::string text = "v" + context.version;
  if (!context.build_label.empty()) text += " \u00B7 " + context.build_label;
  return text;
}

// ---- Sidebar -------------------------------------------------------------------------------

void show_legacy_connection_panel(ViewState& state, const ViewContext& context,
                                  LibraryRowStatus status, std::vector<ViewCommand>& commands) {
  // With routing off the panel shows this block alone and returns, so neither a disconnect nor the
  // waiting games are offered below it.
  if (!state.settings.auto_routing.routing_enabled) {
    const float top = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(top + 4);
    status_dot(kTextSecondary);
    ImGui::SameLine(0, 8);
    ImGui::SetCursorPosY(top);
    label(cc::truncate_display_text("Routing disabled \u2014 direct connection", 26), 13,
          kTextSecondary, true);
    label("Stop requested. Games are not held; traffic may connect directly. Confirm the route "
          "has stopped before relying on this status.",
          11.5F, kTextSecondary, false, true);
    const auto& route = state.route_status;
    // Each level may be absent: no status yet, a status without a watch, or a watch without an
    // error. The line appears only when all three are there.
    if (route && route->watch && route->watch->hold_error) {
      label("Protection unavailable: " + *route->watch->hold_error, 11.5F, kDangerText, false,
            true);
    }
    return;
  }
  label("Automatic routing is unavailable with the current driver. Games are not held. Use "
        "explicit Connect for a single process; other flows may remain direct.",
        11.5F, kStatusAttention, false, true);
  show_status_line(status);
  const std::string routed =
      context.routed_game ? game_display_name(state, *context.routed_game) : "No game routed";
  label(cc::truncate_display_text(routed, 24), 12, kTextSecondary);
  // Reported traffic gets a text of its own, since something is known about it; the other routed
  // statuses say that coverage is unknown. A status outside the routed range adds neither.
  if (status == LibraryRowStatus::TrafficReported) {
    label("Capture was reported for some traffic. Other flows and current protection are "
          "unknown.",
          11.5F, kStatusAttention, false, true);
  } else if (routed_status(status)) {
    label("Current capture coverage is unknown. Games are not held.", 11.5F, kStatusAttention,
          false, true);
  }
  if (routed_status(status)) {
    vertical_space(4);
    if (wide_button(secondary_button("Disconnect"), 32)) {
      commands.emplace_back(view_command::Disconnect{});
    }
  }
  for (const auto& slug : state.waiting_for_route_slugs) {
    const std::string name = game_display_name(state, slug);
    vertical_space(6);
    label(name + " is waiting for the route. No hold is installed; it may connect directly.",
          11.5F, kStatusAttention, false, true);
    // The slug keeps the buttons of several waiting games apart for the toolkit, even if two games
    // have the same display name.
    ImGui::PushID(slug.c_str());
    const bool play = wide_button(secondary_button("Play " + name + " direct"), 32);
    // The hover test refers to the last item drawn, so it must directly follow the button.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Keep this process instance direct until it exits");
    ImGui::PopID();
    if (play) commands.emplace_back(view_command::PlayDirect{slug});
  }
}

// Draws the sidebar from top to bottom: brand, page entries, a flexible gap, then the notes,
// connection card and account entry, which are pushed to the bottom edge. A click on an entry
// changes state.page at once, so entries drawn after it in the same frame already see the new
// page.
void show_legacy_sidebar(ViewState& state, const ViewContext& context, LibraryRowStatus status,
                         std::vector<ViewCommand>& commands, bool preview) {
  // Brand block: the logo beside the name and the version line.
  if (context.logo_texture) {
    // The texture number goes through uintptr_t first, so that it has the width of a pointer
    // before it becomes the toolkit's handle.
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(context.logo_texture->id)),
                 ImVec2(30, 30));
    ImGui::SameLine(0, 9);
  }
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  label("Quorvan", 18, kTextBright, true);
  label(version_line_text(context), 10.5F, kTextMuted);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  vertical_space(22);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 4));
  if (sidebar_nav_item(0, "Library", state.page == Page::Browse)) state.page = Page::Browse;
  if (state.opened_game) {
    std::optional<Rgba> dot;
    // Two optionals are compared, but opened_game is known to hold a value here, so equality means
    // that this very game is routed. Without a routed game there is no dot.
    if (context.routed_game == state.opened_game) {
      dot = status_rgba(cc::library_row_status_colour(status));
    }
    const std::string name =
        cc::truncate_display_text(game_display_name(state, *state.opened_game), 20);
    if (sidebar_nav_item(1, name, state.page == Page::Game, dot)) state.page = Page::Game;
  }
  if (sidebar_nav_item(2, "Settings", state.page == Page::Settings)) state.page = Page::Settings;
  // The setting is tested first, so the entry is not even drawn while diagnostics are switched
  // off.
  if (state.settings.app.show_diagnostics &&
      sidebar_nav_item(3, "Diagnostics", state.page == Page::Diagnostics)) {
    state.page = Page::Diagnostics;
  }
  ImGui::PopStyleVar();
  // The height of the bottom block is not known until it is drawn, so the gap uses the height
  // measured in the previous frame. With 500 points left and a block of 180, the gap is 320. It
  // never falls below 8, even when the window is too low for everything, and a change in the
  // block's height is made up for one frame later.
  const float flexible = std::max(ImGui::GetContentRegionAvail().y - state.sidebar_bottom_height, 8.0F);
  // Rounding to steps of 1/32 point keeps tiny float differences between frames from moving the
  // block: 320.01 becomes 320.
  vertical_space(std::round(flexible * 32) / 32);
  const float top = ImGui::GetCursorPosY();
  show_sidebar_notes(context, preview);
  if (!context.gen2_status) {
    FrameStyle frame{kCardFill, status_rgba(cc::library_row_status_border(status)), 1, 12,
                     ImVec4(12, 12, 12, 12)};
    framed("##legacy_connection", frame,
           [&] { show_legacy_connection_panel(state, context, status, commands); });
    vertical_space(8);
  }
  // The address is masked before it goes to the widget, so the sidebar does not show it in full.
  // An empty text stands for no account.
  const std::string account =
      context.account ? client_core::mask_account_email(context.account->email) : std::string();
  if (sidebar_account_entry(account, kTextSecondary, state.page == Page::Settings)) {
    state.page = Page::Settings;
    // The account is part of the settings page, so the click also asks that page to scroll to it.
    state.account_scroll_requested = true;
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Account and subscription");
  // Measured from the top of the notes to the end of the account entry, for the gap in the next
  // frame. Anything added to the bottom block has to stand before this line, or it is left out of
  // the height.
  state.sidebar_bottom_height = ImGui::GetCursorPosY() - top;
}

// ---- Game route panel ----------------------------------------------------------------------

std::vector<std::string> route_exit_choices(const api_types::V1ServiceStatus* status) {
  // The built-in regions come first in their own order, and those of the current route set follow
  // as they are met. A region already listed is skipped, so with A and B built in and groups for
  // B, C and C the result is A, B, C.
  std::vector<std::string> exits(cc::kBuiltInExitRegions.begin(), cc::kBuiltInExitRegions.end());
  if (status == nullptr || !status->route_set) return exits;
  for (const auto& group : status->route_set->groups) {
    if (std::ranges::find(exits, group.exit_region_id) == exits.end()) {
      exits.push_back(group.exit_region_id);
    }
  }
  return exits;
}

// Gathers the relays named in the paths of the current status into a set that the caller keeps, so
// a relay stays on offer after the route that named it is gone. Nothing is removed here.
void remember_seen_relays(std::set<std::string>& seen, const api_types::V1ServiceStatus* status) {
  if (status == nullptr || !status->route_set) return;
  for (const auto& group : status->route_set->groups) {
    if (!group.multipath) continue;
    for (const auto& path : group.multipath->paths) {
      for (const auto& relay : path.physical_path) {
        // Tested before each insert, so this function never takes the set past 64 entries. Once it
        // is full the whole walk ends, as no later relay could be added either.
        if (seen.size() >= 64) return;
        seen.insert(relay);
      }
    }
  }
}

// Joins the relays seen so far with those the player has chosen in the settings of any game, not
// just the opened one. A stored choice can so appear before a status has ever named it, provided
// it passes the filter below.
std::vector<std::string> route_relay_choices(const std::set<std::string>& seen,
                                             const cc::ClientSettings& settings) {
  std::vector<std::string> relays(seen.begin(), seen.end());
  for (const auto& [slug, game] : settings.games) {
    if (game.preferred_ingress) relays.push_back(*game.preferred_ingress);
  }
  cc::retain_located_relays(relays);
  std::ranges::sort(relays);
  // unique drops only equal neighbours, which is why the sort has to come first. A relay that was
  // both seen and preferred is then listed once.
  relays.erase(std::unique(relays.begin(), relays.end()), relays.end());
  return relays;
}

// Draws the card that adds a game to the saved ones or manages a saved one. Adding, forgetting and
// removing are noted in locals while the card is drawn and carried out after it is closed; the
// detection switch applies its change at once.
void show_saved_game_card(ViewState& state, const ViewContext& context, const std::string& slug,
                          const std::string& name, std::vector<ViewCommand>& commands) {
  auto& routing = state.settings.auto_routing;
  const bool gen2 = context.gen2_status.has_value();
  // Without automatic routing of either kind there is nothing to manage, so neither the card nor
  // the space below it is drawn.
  if (!routing.routing_enabled && !gen2) return;
  std::optional<std::string> forget;
  bool add = false;
  bool remove = false;
  framed("##saved_game", content_card(), [&] {
    section_caption("My games");
    vertical_space(4);
    auto saved = routing.games.find(slug);
    if (saved == routing.games.end()) {
      label(gen2 ? "Add " + name + " to My games and Quorvan routes it automatically."
                 : "Add " + name +
                       " to My games to remember its location and detect it. Automatic routing "
                       "is unavailable; use Connect.",
            13, kTextSecondary, false, true);
      vertical_space(6);
      add = draw_themed_button(primary_button("Add to My games"));
      // Leaves only the card's body: framed still restores the window's edges and closes the
      // frame, and the add request is handled below.
      return;
    }
    // A copy, so the rows below do not depend on the stored list staying as it is while the card
    // is drawn.
    const std::vector<cc::VerifiedLocation> locations = saved->second.locations;
    if (gen2) {
      label("Quorvan routes " + name + " automatically.", 13, kTextSecondary, false, true);
    } else {
      // The switch works on a local value. The stored one changes through set_saved_game_enabled,
      // which keeps the change in one place, and only when the switch reports it.
      bool enabled = saved->second.enabled;
      bool changed = false;
      setting_switch_row("##detect", "Detect " + name,
                         "Remember and detect this game. Automatic routing and holds are "
                         "unavailable.",
                         enabled, changed);
      if (changed) {
        cc::set_saved_game_enabled(routing, slug, enabled);
        request_settings_save(state);
      }
      const auto& waiting = state.waiting_for_route_slugs;
      if (std::ranges::find(waiting, slug) != waiting.end()) {
        label("Waiting for the route. No hold is installed; traffic may be direct.", 13,
              kStatusAttention, false, true);
        if (draw_themed_button(secondary_button("Play direct"))) {
          commands.emplace_back(view_command::PlayDirect{slug});
        }
      }
    }
    vertical_space(6);
    if (locations.empty()) {
      label("Launch " + name +
                " once: Quorvan checks its signature and remembers where it is installed. Its "
                "first launch may connect directly.",
            12.5F, kTextSecondary, false, true);
    } else {
      label("Verified locations", 12.5F, kTextSecondary);
      bool any_missing = false;
      int index = 0;
      for (const auto& location : locations) {
        const bool missing = context.missing_location_paths != nullptr &&
                             context.missing_location_paths->contains(location.path);
        any_missing = any_missing || missing;
        const std::string source =
            location.source == cc::LocationSource::confirmed ? "confirmed by you" : "signed";
        ImGui::PushID(index++);
        const float top = ImGui::GetCursorPosY();
        // The path is drawn 10 points lower to line up with the text of the button beside it; the
        // cursor then returns to the top of the row for the button, which is the taller of the
        // two.
        ImGui::SetCursorPosY(top + 10);
        label(location.path + "  (" + source + (missing ? ", not found" : "") + ")", 12,
              missing ? kStatusAttention : kTextBright);
        ImGui::SameLine(0, 10);
        ImGui::SetCursorPosY(top);
        if (draw_themed_button(secondary_button("Forget"))) forget = location.path;
        ImGui::PopID();
      }
      if (any_missing) {
        label("A saved location was not found and is skipped. Forget it if " + name +
                  " moved; launch " + name + " once from its new location.",
              12.5F, kStatusAttention, false, true);
      }
    }
    vertical_space(6);
    remove = draw_themed_button(danger_button("Remove from My games"));
  });
  vertical_space(14);
  // At most one of these requests is normally set in a frame, as each comes from its own button.
  // Adding and forgetting save only when the call reports a change, while a removal is saved
  // without asking.
  if (add && cc::add_saved_game(routing, slug, context.now_unix)) request_settings_save(state);
  if (forget && cc::forget_verified_location(routing, slug, *forget)) request_settings_save(state);
  if (remove) {
    cc::remove_saved_game(routing, slug);
    request_settings_save(state);
  }
}

namespace {

// A path as the player reads it: monospace, wrapped within the card.
void path_label(const ViewContext& context, std::string_view path) {
  // Without a window there is no monospace font to take, so the path falls back to an ordinary
  // label. An empty path goes the same way.
  if (context.window == nullptr || path.empty()) {
    label(path, 12, kTextBright, false, true);
    return;
  }
  ImGui::PushFont(context.window->font(client_gui::FontFace::mono, 12));
  // The toolkit wants channels from 0 to 1, so each value is divided by 255; 248 becomes about
  // 0.973.
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(245 / 255.0F, 248 / 255.0F, 252 / 255.0F, 1));
  ImGui::PushTextWrapPos(wrap_position());
  // The end pointer is passed because a string_view need not end in a null character. The text is
  // also taken as it stands, so a percent sign in a path is not read as a format.
  ImGui::TextUnformatted(path.data(), path.data() + path.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  client_gui::record_drawn_text(path);
}

}  // namespace

// Shows one card for each waiting instance and queues an answer when a button is pressed. The
// pending list is not changed here: a card stays until the caller no longer passes its instance.
void show_location_confirmations(const ViewState& state, const ViewContext& context,
                                 const std::vector<cc::Instance>& pending,
                                 const std::optional<api_types::V1WatchStatus>& watch,
                                 std::vector<ViewCommand>& commands) {
  const std::vector<cc::Instance> instances = pending;
  const FrameStyle card{{255, 200, 97, 26}, {255, 200, 97, 102}, 1, 10, ImVec4(12, 12, 12, 12)};
  int index = 0;
  for (const auto& instance : instances) {
    const std::string name = game_display_name(state, instance.slug);
    std::string path;
    if (watch) {
      for (const auto& running : watch->running) {
        // A process ID can be used again after a process has ended, so the creation time has to
        // match as well, or the card could show the path of a different run. Without a match the
        // path stays empty and the question is still asked.
        if (running.slug == instance.slug && running.created == instance.created &&
            running.pid == instance.pid) {
          path = running.path;
          break;
        }
      }
    }
    bool yes = false;
    bool no = false;
    // The cards share one frame name and the same button labels, so the index is what keeps their
    // answers apart.
    ImGui::PushID(index++);
    framed("##location_confirmation", card, [&] {
      label("Is this " + name + "?", 14, kTextBright, true, true);
      label("Quorvan found " + name +
                " running from a location it has not seen before. Confirming remembers this "
                "location. It does not route or hold the game.",
            12.5F, kTextSecondary, false, true);
      path_label(context, path);
      vertical_space(4);
      yes = draw_themed_button(primary_button("Yes, remember it"));
      ImGui::SameLine(0, 8);
      no = draw_themed_button(secondary_button("No"));
    });
    ImGui::PopID();
    // Both buttons send the same command, and its flag tells them apart: true to remember the
    // location, false for "No". Without a click nothing is queued.
    if (yes || no) commands.emplace_back(view_command::AnswerLocationConfirmation{instance, yes});
    vertical_space(10);
  }
}

namespace {

void show_game_header(ViewState& state, const ViewContext& context,
                      const api_types::GameCatalogEntry& entry) {
  const cc::LibraryGame* game = library_game(state, entry.slug);
  // Read before the Dummy, which reserves the 76 by 76 tile and moves the cursor on. The picture
  // itself is painted straight into the draw list and takes up no layout space of its own.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(76, 76));
  // The placeholder is painted first and the artwork over it, so the tile is never blank while no
  // artwork is drawn. A game missing from the library list gets "?" and a fixed hue.
  paint_artwork_placeholder(ImGui::GetWindowDrawList(), origin, ImVec2(origin.x + 76, origin.y + 76),
                            game != nullptr ? game->monogram : std::string("?"),
                            game != nullptr ? game->hue : 61);
  if (game != nullptr && state.game_art && context.window != nullptr) {
    state.game_art->game_art_texture(*context.window, origin.x, origin.y, origin.x + 76,
                                     origin.y + 76, game->artwork);
  }
  ImGui::SameLine(0, 6 + 8);
  // The group makes the name, star and detail line one block to the right of the tile; without it
  // the detail line would start again at the left edge.
  ImGui::BeginGroup();
  vertical_space(6);
  label(entry.display_name, 26, kTextBright, true);
  ImGui::SameLine(0, 10);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2);
  if (favourite_button("##favourite", cc::list_contains_slug(state.settings.favourites, entry.slug))) {
    cc::toggle_favourite_game(state.settings.favourites, entry.slug);
    request_settings_save(state);
  }
  std::vector<std::string> parts;
  if (!entry.aliases.empty()) {
    std::string aliases = "Also known as ";
    for (std::size_t i = 0; i < entry.aliases.size(); ++i) {
      if (i > 0) aliases += ", ";
      aliases += entry.aliases[i];
    }
    parts.push_back(std::move(aliases));
  }
  if (!context.gen2_status) {
    auto found = state.settings.games.find(entry.slug);
    // A game without stored settings counts as automatic, so the lookup must not be taken as
    // certain to succeed.
    const bool manual = found != state.settings.games.end() && found->second.mode == cc::RouteMode::manual;
    parts.emplace_back(manual ? "Manual" : "Automatic exits for manual sessions");
  }
  std::string line;
  // The separator goes between parts, not after the last. Two aliases in an automatic game give
  // "Also known as A, B", the dot, then the text on automatic exits; if both parts are absent, no
  // line is drawn.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += "  \u00B7  ";
    line += parts[i];
  }
  if (!line.empty()) label(line, 13, kTextSecondary, false, true);
  ImGui::EndGroup();
}

// Collects all that show_route_display needs into one value. The view stays unset when there is no
// service status or when no route can be built from it, so the display has to cope with its
// absence.
RouteDisplayInputs route_display_inputs(ViewState& state, const ViewContext& context,
                                        const cc::GameSettings& game) {
  RouteDisplayInputs inputs;
  if (context.service_status != nullptr) {
    const auto snapshot = cc::make_service_status_snapshot(*context.service_status);
    // The first-generation connection names no entry relay here: no single-route region.
    if (auto view = cc::build_route_view(snapshot, std::nullopt, game.standby,
                                         cc::region_name_callback)) {
      inputs.view = cc::prune_route_view(std::move(*view));
    }
  }
  inputs.show_destinations = state.settings.app.show_destinations;
  inputs.route_change_notice = state.route_change_notice;
  inputs.check_running =
      std::holds_alternative<cc::route_check_state::Running>(state.route_check.state);
  if (auto text = cc::route_check_text(state.route_check)) {
    // The pair holds the text and whether it is to be drawn in blue. Both stay at their defaults
    // when the check has nothing to say.
    inputs.check_text = text->first;
    inputs.check_text_blue = text->second;
  }
  inputs.request_in_flight = context.request_in_flight;
  return inputs;
}

}  // namespace

// Draws the opened game's header, status card, saved-game card, active routes and route
// preferences, in that order. The cards return what was pressed, and it is turned into commands or
// settings after their frame is closed.
void show_game_route_panel(ViewState& state, const ViewContext& context, LibraryRowStatus status,
                           std::vector<ViewCommand>& commands) {
  // Without an opened game there is nothing to draw, so this frame stays empty and the next one
  // shows the library.
  if (!state.opened_game) {
    state.page = Page::Browse;
    return;
  }
  const std::string slug = *state.opened_game;
  const api_types::GameCatalogEntry* found = catalogue_entry(state, slug);
  if (found == nullptr) {
    label("This game is no longer in your library.", 14, kTextSecondary);
    if (draw_themed_button(secondary_button("Back to library"))) state.page = Page::Browse;
    return;
  }
  // A copy rather than the pointer, so the entry stays valid to the end of the function whatever
  // happens to the catalogue list.
  const api_types::GameCatalogEntry entry = *found;
  // Both flags also need a routed status, so a routed game with a status outside 1 to 6 counts as
  // not routed, and at most one of the two flags can be true.
  const bool this_game_routed = context.routed_game == slug && routed_status(status);
  const bool other_game_routed =
      context.routed_game && *context.routed_game != slug && routed_status(status);
  show_game_header(state, context, entry);
  vertical_space(16);
  // The saved-game card is all that is shown here then; the status, active route and preference
  // cards belong to the first-generation connection.
  if (context.gen2_status) {
    show_saved_game_card(state, context, slug, entry.display_name, commands);
    return;
  }
  GameStatusCardInputs card;
  card.status = static_cast<std::uint8_t>(status);
  card.this_game_routed = this_game_routed;
  card.other_game_routed = other_game_routed;
  card.game_name = entry.display_name;
  if (context.routed_game) card.routed_game_name = game_display_name(state, *context.routed_game);
  card.last_error = context.last_error;
  card.service_status_present = context.service_status != nullptr;
  card.process_executable_known =
      context.service_status != nullptr && context.service_status->process_executable.has_value();
  card.request_in_flight = context.request_in_flight;
  card.routing_off = !state.settings.auto_routing.routing_enabled;
  // Stays at none when there is no window to draw with, so the tests below queue nothing.
  RoutePanelCommand command = RoutePanelCommand::none;
  framed("##status_card", content_card(), [&] {
    if (context.window != nullptr) command = show_game_status_card(*context.window, card);
  });
  if (command == RoutePanelCommand::disconnect) commands.emplace_back(view_command::Disconnect{});
  if (command == RoutePanelCommand::pause_routing) commands.emplace_back(view_command::PauseRouting{});
  vertical_space(14);
  show_saved_game_card(state, context, slug, entry.display_name, commands);

  auto stored = state.settings.games.find(slug);
  // Kept unchanged as the yardstick for the edits below. A game without stored settings is
  // compared with the defaults.
  const cc::GameSettings before = stored != state.settings.games.end() ? stored->second : cc::GameSettings{};
  // Taken once, so that judging a running check and starting a new one in this frame use the same
  // moment.
  const auto now = cc::RouteCheckClock::now();
  if (this_game_routed) {
    // Has to run before the inputs are gathered, or the display would show the check's state from
    // the previous frame.
    cc::evaluate_route_check(state.route_check, context.service_status, now);
    RouteDisplayInputs inputs = route_display_inputs(state, context, before);
    if (inputs.check_running && context.window != nullptr) {
      // The page is otherwise not sure to be drawn again without input, so a running check asks
      // for a new frame twice a second to keep its text current.
      context.window->repaint_after(std::chrono::milliseconds(500));
    }
    RoutePanelCommand asked = RoutePanelCommand::none;
    framed("##active_routes", content_card(), [&] {
      if (context.window != nullptr) asked = show_route_display(*context.window, inputs);
    });
    vertical_space(14);
    // The command is queued only if the check really started. Its flag is true here and false for
    // an ordinary change of preferences further down.
    if (asked == RoutePanelCommand::live_route_check &&
        cc::start_route_check(state.route_check, context.service_status, now)) {
      commands.emplace_back(view_command::ApplyRoutePreferences{true});
    }
  } else {
    // The notice speaks of the next connection of this game, so it is dropped once the game is no
    // longer the routed one.
    state.route_change_notice.reset();
  }
  const std::vector<std::string> exits = route_exit_choices(context.service_status);
  // Must come before the choices are built, so that relays named for the first time in this status
  // are on offer in this frame.
  remember_seen_relays(state.seen_relays, context.service_status);
  const std::vector<std::string> relays = route_relay_choices(state.seen_relays, state.settings);
  cc::GameSettings edited = before;
  framed("##route_preferences", content_card(), [&] {
    if (context.window != nullptr) show_route_preferences(*context.window, edited, relays, exits);
  });
  // Without an edit the function ends here, so merely looking at a game creates no entry for it in
  // the settings.
  if (edited == before) return;
  if (this_game_routed) {
    // The exit for all servers and the backup route wait for the next connection, so changing
    // either sets the notice. An edit that touches neither of them clears it again.
    if (edited.game_wide_exit != before.game_wide_exit || edited.standby != before.standby) {
      state.route_change_notice =
          "One exit for all servers and Backup route apply the next time you connect.";
    } else {
      state.route_change_notice.reset();
    }
    // The command is only appended here. The edited settings are stored just below, so they are in
    // place by the time the caller gets to the list.
    commands.emplace_back(view_command::ApplyRoutePreferences{false});
  }
  cc::get_or_insert_game_settings(state.settings, slug) = edited;
  request_settings_save(state);
}

// ---- My games as a list --------------------------------------------------------------------

std::size_t library_row_name_limit(float left, float right) {
  // Room for the name is what remains after 64 points at the left for the tile and 190 at the
  // right for status, star and arrow, at 7.5 points a letter. A row from 0 to 900 gives 646 / 7.5,
  // so 86 letters; one 300 wide would give 6 and gets the minimum of 8. The minimum also keeps a
  // negative width from reaching the unsigned conversion.
  return static_cast<std::size_t>(std::max(8.0F, std::trunc((right - 190 - (left + 64)) / 7.5F)));
}

namespace {

// Two strokes that meet 2 points right of the centre, so the arrow points to the right.
void paint_chevron(ImDrawList* painter, ImVec2 centre, Rgba colour) {
  const float cx = centre.x, cy = centre.y;
  painter->AddLine(ImVec2(cx - 3, cy - 5), ImVec2(cx + 2, cy), to_u32(colour), 1.6F);
  painter->AddLine(ImVec2(cx + 2, cy), ImVec2(cx - 3, cy + 5), to_u32(colour), 1.6F);
}

// The status of a game on the list: the routed game's status, "Open" for the others.
std::pair<std::string_view, Rgba> row_status(const ViewContext& context, std::string_view slug,
                                             LibraryRowStatus status) {
  if (context.routed_game == slug) {
    return {cc::library_row_status_text(status), status_rgba(cc::library_row_status_colour(status))};
  }
  return {"Open", kTextSecondary};
}

// Continue playing: up to `columns` cards of recently played games; the slug of a clicked one.
std::optional<std::string> show_continue_playing_cards(ViewState& state, const ViewContext& context,
                                                       const std::vector<const cc::LibraryGame*>& games,
                                                       LibraryRowStatus status) {
  const float available = ImGui::GetContentRegionAvail().x;
  // A column needs 210 points and a gap of 12, and the last one has no gap, hence the 12 added to
  // the width. With 900 points, 912 / 222 gives 4 columns, each (900 - 36) / 4 = 216 wide. The
  // width does not depend on the number of games, so a few games leave the rest of the row empty.
  const int columns = std::clamp(static_cast<int>((available + 12) / 222), 1, 5);
  const float width = (available - 12 * static_cast<float>(columns - 1)) / static_cast<float>(columns);
  std::optional<std::string> open;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  for (int i = 0; i < columns && i < static_cast<int>(games.size()); ++i) {
    const cc::LibraryGame& game = *games[static_cast<std::size_t>(i)];
    if (i > 0) ImGui::SameLine(0, 12);
    ImGui::PushID(game.slug.c_str());
    const ImVec2 min = window->DC.CursorPos;
    const ImRect area(min, ImVec2(min.x + width, min.y + 76));
    const ImGuiID id = window->GetID("continue");
    // The space is reserved even when ItemAdd then finds the card out of sight, so scrolling does
    // not shift the layout. A card out of sight is neither painted nor clickable.
    ImGui::ItemSize(area.GetSize());
    if (ImGui::ItemAdd(area, id)) {
      bool hovered = false, held = false;
      if (ImGui::ButtonBehavior(area, id, &hovered, &held)) open = game.slug;
      ImDrawList* painter = window->DrawList;
      const Rgba fill = held ? kSurfacePressed : (hovered ? kSurfaceCardHover : kCardFill);
      painter->AddRectFilled(area.Min, area.Max, to_u32(fill), 12);
      painter->AddRect(area.Min, area.Max, to_u32(kBorder), 12, ImDrawFlags_RoundCornersAll, 1);
      const ImVec2 tile(area.Min.x + 12, area.Min.y + 12);
      paint_artwork_placeholder(painter, tile, ImVec2(tile.x + 52, tile.y + 52), game.monogram, game.hue);
      if (state.game_art && context.window != nullptr) {
        state.game_art->game_art_texture(*context.window, tile.x, tile.y, tile.x + 52, tile.y + 52,
                                         game.artwork);
      }
      // The text starts 76 points into the card, so a card 216 wide leaves 140 / 7.5, cut to 18
      // letters. The minimum of 6 guards against a negative width in the unsigned conversion.
      const auto limit = static_cast<std::size_t>(
          std::max(6.0F, std::trunc((area.Max.x - (area.Min.x + 76)) / 7.5F)));
      const std::string name = cc::truncate_display_text(game.display_name, limit);
      paint_text(painter, ImVec2(area.Min.x + 76, area.Min.y + 28), ImVec2(0, 0.5F), name, 14, kTextBright);
      const auto [text, colour] = row_status(context, game.slug, status);
      paint_text(painter, ImVec2(area.Min.x + 76, area.Min.y + 50), ImVec2(0, 0.5F), text, 12, colour);
      if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      client_gui::record_drawn_text(name);
      client_gui::record_drawn_text(text);
    }
    ImGui::PopID();
  }
  return open;
}

// Clicks gathered from the rows of one frame. show_library_page carries them out after the last
// row, so a changed favourite can't affect the list while it is still being drawn.
struct RowRequests {
  std::optional<std::string> open;
  std::optional<std::string> favourite;
};

// Draws one row by hand and notes its clicks in requests. The star lies inside the row's own click
// area, so the order of the two button tests decides which of them gets the click.
void show_library_row(ViewState& state, const ViewContext& context, const cc::LibraryGame& game,
                      LibraryRowStatus status, RowRequests& requests) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::PushID(game.slug.c_str());
  const ImVec2 min = window->DC.CursorPos;
  // The height of 58 must match the one given to the list clipper in show_library_page; otherwise
  // rows would be skipped or drawn in the wrong place.
  const ImRect area(min, ImVec2(min.x + ImGui::GetContentRegionAvail().x, min.y + 58));
  const ImGuiID row_id = window->GetID("row");
  const ImGuiID star_id = window->GetID("favourite");
  ImGui::ItemSize(area.GetSize());
  if (!ImGui::ItemAdd(area, row_id)) {
    // The ID pushed above has to be popped on this way out too, or the toolkit's ID stack would be
    // left unbalanced.
    ImGui::PopID();
    return;
  }
  const float cy = area.GetCenter().y;
  const ImRect star(ImVec2(area.Max.x - 62, cy - 14), ImVec2(area.Max.x - 34, cy + 14));
  bool star_hovered = false, star_held = false;
  ImGui::ItemAdd(star, star_id);
  const bool star_clicked = ImGui::ButtonBehavior(star, star_id, &star_hovered, &star_held);
  bool hovered = false, held = false, clicked = false;
  // The row is tested only while the pointer is off the star and the star is not held. A click on
  // the star so changes the favourite without opening the game.
  if (!star_hovered && !star_held) clicked = ImGui::ButtonBehavior(area, row_id, &hovered, &held);
  if (star_clicked) {
    requests.favourite = game.slug;
  } else if (clicked) {
    requests.open = game.slug;
  }
  ImDrawList* painter = window->DrawList;
  if (held || hovered) painter->AddRectFilled(area.Min, area.Max, to_u32(held ? kSurfacePressed : kCardFill), 10);
  const ImVec2 tile(area.Min.x + 8, area.Min.y + 8);
  paint_artwork_placeholder(painter, tile, ImVec2(tile.x + 42, tile.y + 42), game.monogram, game.hue);
  if (state.game_art && context.window != nullptr) {
    state.game_art->game_art_texture(*context.window, tile.x, tile.y, tile.x + 42, tile.y + 42,
                                     game.artwork);
  }
  const std::size_t limit = library_row_name_limit(area.Min.x, area.Max.x);
  const std::string name = cc::truncate_display_text(game.display_name, limit);
  paint_text(painter, ImVec2(area.Min.x + 64, area.Min.y + 21), ImVec2(0, 0.5F), name, 15, kTextBright);
  std::string aliases;
  for (std::size_t i = 0; i < game.aliases.size(); ++i) {
    if (i > 0) aliases += ", ";
    aliases += game.aliases[i];
  }
  if (!aliases.empty()) {
    // The aliases are set at size 12 rather than 15, so six more letters are allowed in the same
    // room.
    paint_text(painter, ImVec2(area.Min.x + 64, area.Min.y + 40), ImVec2(0, 0.5F),
               cc::truncate_display_text(aliases, limit + 6), 12, kTextMuted);
  }
  paint_chevron(painter, ImVec2(area.Max.x - 16, cy), hovered ? kTextBright : kTextMuted);
  const bool favourite = cc::list_contains_slug(state.settings.favourites, game.slug);
  paint_star(painter, star.GetCenter(), favourite,
             favourite ? kAccent : (star_hovered ? kTextSecondary : kTextMuted));
  if (context.routed_game == game.slug) {
    const Rgba colour = status_rgba(cc::library_row_status_colour(status));
    const std::string_view text = cc::library_row_status_text(status);
    // The pill sits at the right end of its column, centred on the row.
    const ImVec2 extent = font(12, true)->CalcTextSizeA(12, FLT_MAX, 0, text.data(), text.data() + text.size());
    const float right = area.Max.x - 66;
    // The pill ends 66 points from the row's right edge, 4 points short of the star, and has 10
    // points of margin on each side of its text. In a row ending at 900, a text 60 wide gives a
    // pill from 754 to 834 with the text ending at 824.
    const ImVec2 pill_min(right - extent.x - 20, cy - 12);
    painter->AddRectFilled(pill_min, ImVec2(right, cy + 12), to_u32(scale_colour(colour, 0.16F)), 12);
    paint_text(painter, ImVec2(right - 10, cy), ImVec2(1, 0.5F), text, 12, colour, true);
    client_gui::record_drawn_text(text);
  }
  painter->AddLine(ImVec2(area.Min.x + 64, area.Max.y - 0.5F), ImVec2(area.Max.x - 8, area.Max.y - 0.5F),
                   to_u32(Rgba{20, 28, 38, 255}), 1);
  if (hovered || star_hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  client_gui::record_drawn_text(name);
  ImGui::PopID();
}

void show_library_empty_state(ViewState& state) {
  // A search of nothing but spaces counts as none for the message, which then follows the filter.
  const std::string trimmed = cc::trim_unicode_white_space(state.search_text);
  std::string message;
  if (!trimmed.empty()) {
    message = "No games match \"" + trimmed + "\"";
  } else {
    switch (state.library_filter) {
      case cc::LibraryFilter::saved: message = "You haven't added any games yet."; break;
      case cc::LibraryFilter::favourites: message = "Star a game to keep it here."; break;
      case cc::LibraryFilter::recent: message = "Games you connect to appear here."; break;
      default: message = "No games"; break;
    }
  }
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 extent = font(15)->CalcTextSizeA(15, FLT_MAX, 0, message.c_str());
  // The shift to the centre is never negative, so a message wider than the area starts at the left
  // edge instead of outside it.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((width - extent.x) / 2, 0.0F));
  label(message, 15, kTextSecondary);
  // Tests the text as typed, so the button also appears for a search made up of spaces.
  if (!state.search_text.empty()) {
    ThemedButton clear = secondary_button("Clear search");
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((width - clear.min_size.x - 24) / 2, 0.0F));
    if (draw_themed_button(clear)) state.search_text.clear();
  }
}

}  // namespace

void show_library_page(ViewState& state, const ViewContext& context, LibraryRowStatus status,
                       std::vector<ViewCommand>& commands) {
  const float header_top = ImGui::GetCursorPosY();
  page_title("Library");
  const float after_title = ImGui::GetCursorPosY();
  if (!state.game_list.empty()) {
    const std::string count = std::to_string(state.game_list.size()) + " games";
    // The pill is as wide as the text and 8 points of margin at each end.
    const ImVec2 extent = font(11.5F)->CalcTextSizeA(11.5F, FLT_MAX, 0, count.c_str());
    const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
    const float pill_height = std::floor(extent.y) + 8;
    // Right-aligned and centred on the title's height: a text 50 points wide starts its pill 66
    // points from the right edge. The cursor goes back below the title afterwards, so the pill
    // does not affect the layout.
    ImGui::SetCursorPos(ImVec2(right - std::floor(extent.x) - 16,
                               header_top + (after_title - header_top - pill_height) / 2));
    pill_badge(count, kTextSecondary);
    ImGui::SetCursorPosY(after_title);
  }
  vertical_space(10);
  // An empty list means that there is no catalogue to show, not that a search found nothing, so
  // the load state takes the place of the whole page.
  if (state.game_list.empty()) {
    show_catalogue_load_state(context, commands);
    return;
  }
  const float width = ImGui::GetContentRegionAvail().x;
  const bool focused =
      search_field("##library_search", "Search games", state.search_text, width, ImVec2(12, 9));
  if (focused && ImGui::IsKeyPressed(ImGuiKey_Escape)) state.search_text.clear();
  vertical_space(4);
  const float row_top = ImGui::GetCursorPosY();
  static constexpr std::array<Choice, 3> kChoices = {
      Choice{static_cast<std::uint8_t>(cc::LibraryFilter::all), "All"},
      Choice{static_cast<std::uint8_t>(cc::LibraryFilter::favourites), "Favourites"},
      Choice{static_cast<std::uint8_t>(cc::LibraryFilter::recent), "Recent"}};
  auto filter = static_cast<std::uint8_t>(state.library_filter);
  // The saved filter has no button among the three choices, so the control is handed 0 in its
  // place. state.library_filter itself stays as it is until the player picks a choice.
  if (state.library_filter == cc::LibraryFilter::saved) filter = 0;
  if (segmented_choice("##library_filter", filter, kChoices)) {
    state.library_filter = static_cast<cc::LibraryFilter>(filter);
  }
  const float row_bottom = ImGui::GetCursorPosY();
  if (state.library_filter == cc::LibraryFilter::all) {
    const auto sorts = library_sort_menu_items();
    const float right = ImGui::GetCursorPosX() + width;
    // Goes back up to the row of the filter and centres the 32-point menu on it. Sorting is
    // offered only while the filter shows all games.
    ImGui::SetCursorPos(ImVec2(right - 150, row_top + (row_bottom - row_top - 32) / 2));
    ImGui::SetNextItemWidth(150);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, to_vec4(kSurfaceCardHover));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, to_vec4(kCardFill));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
    ImGui::PushFont(font(12.5F));
    const auto current = static_cast<std::size_t>(state.library_sort_in_effect);
    // The index is held to the last entry, so a value beyond the menu can't read past it. The copy
    // into a string also supplies the null ending that the toolkit needs.
    const std::string shown(sorts[std::min<std::size_t>(current, sorts.size() - 1)]);
    const float combo_y = ImGui::GetCursorPosY();
    if (ImGui::BeginCombo("##library_sort", shown.c_str())) {
      for (std::size_t i = 0; i < sorts.size(); ++i) {
        const std::string name(sorts[i]);
        if (ImGui::Selectable(name.c_str(), i == current)) {
          // The position in the menu becomes the enum value, so library_sort_menu_items has to
          // list its entries in the order of LibrarySort. The flag set below records that the
          // player chose the order.
          state.library_sort_in_effect = static_cast<cc::LibrarySort>(i);
          state.settings.app.library_sort = state.library_sort_in_effect;
          state.settings.app.library_sort_chosen = true;
          request_settings_save(state);
        }
      }
      ImGui::EndCombo();
    }
    client_gui::record_drawn_text(shown);
    ImGui::PopFont();
    // Two style values and two colours were pushed above; the counts have to be kept in step with
    // the pushes.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    const ImVec2 sort_extent = font(12.5F)->CalcTextSizeA(12.5F, FLT_MAX, 0, "Sort");
    ImGui::SetCursorPos(ImVec2(right - 150 - 10 - sort_extent.x, combo_y + 8));
    label("Sort", 12.5F, kTextMuted);
    // The word "Sort" was drawn higher up in the row, so the cursor is moved below whichever
    // reaches further down.
    ImGui::SetCursorPosY(std::max(row_bottom, ImGui::GetCursorPosY()));
  }
  vertical_space(12);
  std::optional<std::string> open;
  const bool browsing = cc::trim_unicode_white_space(state.search_text).empty() &&
                        state.library_filter == cc::LibraryFilter::all;
  if (browsing && !state.settings.recents.empty()) {
    std::vector<const cc::LibraryGame*> recent;
    for (const auto& used : state.settings.recents) {
      // A recently played game that is no longer in the library is passed over; the others keep
      // their order.
      if (const cc::LibraryGame* game = library_game(state, used.slug)) recent.push_back(game);
    }
    section_caption("Continue playing");
    vertical_space(4);
    open = show_continue_playing_cards(state, context, recent, status);
    vertical_space(12);
    section_caption("All games");
    vertical_space(4);
  }
  cc::LibraryQuery query{state.search_text, state.library_sort_in_effect, state.library_filter};
  // The rows are indices into state.game_list, so that list must stay unchanged until the last row
  // is drawn.
  const auto& rows = cc::library_visible_rows(state.filtered_list, state.game_list, query,
                                              state.settings, state.library_revision);
  RowRequests requests;
  if (rows.empty()) {
    state.rows_drawn = 0;
    vertical_space(30);
    show_library_empty_state(state);
  } else {
    std::size_t handled = 0;
    ImGui::BeginChild("library_rows", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
    ImGuiListClipper clipper;
    // The clipper works out from a fixed height which rows are in view, so the spacing between
    // rows has to be included: with a spacing of 4 it counts 62 points a row. A long list then
    // costs only the rows near the visible part.
    clipper.Begin(static_cast<int>(rows.size()), 58 + ImGui::GetStyle().ItemSpacing.y);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        show_library_row(state, context, state.game_list[rows[static_cast<std::size_t>(i)]], status,
                         requests);
        ++handled;
      }
    }
    ImGui::EndChild();
    state.rows_drawn = handled;
  }
  if (requests.favourite) {
    cc::toggle_favourite_game(state.settings.favourites, *requests.favourite);
    request_settings_save(state);
  }
  // A click on a row takes the place of one on a card above, so one game at most is opened. It is
  // selected before the page changes, because the game page reads the opened game.
  if (requests.open) open = requests.open;
  if (open) {
    select_game(state, *open);
    state.page = Page::Game;
  }
}

}  // namespace quorvan::client_gui
