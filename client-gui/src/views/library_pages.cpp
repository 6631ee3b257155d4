/*
 * Draws the game library in Dear ImGui immediate mode: a grid of cards for the saved games or the
 * whole catalogue, and a window for suggesting a game that is currently open. Each frame the page
 * filters the game list into row indices, lays the visible ones out in columns, and gets back from
 * each card a small action code. Opening or starring a game is applied to the shared view state
 * only after the grid has been closed. The suggestion window works on its own part of that state
 * and hands its result out as a queued command.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "client_core/settings/client_settings.hpp"
#include "client_core/games/library_operations.hpp"
#include "client_core/unicode_text.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/views/main_area.hpp"
#include "client_gui/widgets/theme.hpp"

namespace quorvan::client_gui {

namespace {

using namespace theme;
using client_core::LibraryFilter;

// The text is a view, so whoever fills this must point it at storage that outlives the look;
// card_look uses string literals only.
struct CardLook {
  std::string_view text;
  Rgba colour;
};

// Maps a card state to its status line and colour. Values without a case, such as 0 or 5, fall
// through to "Open game", so a newly introduced state shows that text until it gets a case here.
CardLook card_look(std::uint8_t state) {
  switch (state) {
    case 1: return {"Game starting", kStatusBusy};
    case 2: return {"Getting ready", kStatusBusy};
    case 3: return {"Checking connection", kStatusBusy};
    case 4: return {"Retrying", kStatusBusy};
    case 8: return {"Relay connected", kStatusGood};
    case 9: return {"Pausing", kStatusBusy};
    case 10: return {"Paused", kStatusAttention};
    case 11: return {"Disconnecting\u2026", kStatusBusy};
    case 12: return {"Disconnected", kTextSecondary};
    case 13:
    case 14: return {"Playing without Quorvan", kStatusAttention};
    case 15: return {"Waiting for previous route", kStatusBusy};
    case 16: return {"Game updating", kStatusBusy};
    case 17: return {"Install location missing", kStatusAttention};
    case 18: return {"Couldn't start", kStatusAttention};
    case 19: return {"Unavailable", kStatusAttention};
    case client_core::kNotSaved: return {"Add to My games", kTextSecondary};
    default: return {"Open game", kTextSecondary};
  }
}

ImVec2 add(ImVec2 a, ImVec2 b) { return {a.x + b.x, a.y + b.y}; }

}  // namespace

std::string_view card_state_text(std::uint8_t state) { return card_look(state).text; }

// Draws one card 144 high at the cursor and returns what was clicked: 0 for nothing, 1 for the
// card, 2 for the star. It changes no game or favourite itself; the caller acts on the code. IDs
// are scoped by slug, so two cards with the same slug under one parent ID would clash.
std::uint8_t game_card(const client_core::LibraryGame& game, float width, std::uint8_t state,
                       std::optional<std::uint16_t> ping_ms, bool favourite, GameArtLoader* art,
                       client_gui::GuiWindow* gui_window) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::PushID(game.slug.c_str());
  ImGuiID card_id = window->GetID("card");
  ImGuiID star_id = window->GetID("favourite");
  ImRect area(window->DC.CursorPos, add(window->DC.CursorPos, ImVec2(width, 144)));
  // Advances the layout before the clipping test below, so a card that is skipped still takes up
  // its place in the grid.
  ImGui::ItemSize(area.GetSize());
  std::uint8_t action = 0;
  if (!ImGui::ItemAdd(area, card_id)) {
    // The early exit has to undo PushID as well, or the ID stack would be unbalanced for the rest
    // of the window.
    ImGui::PopID();
    return 0;
  }
  // The star is checked first so that its click never opens the game.
  ImRect star(ImVec2(area.Max.x - 38, area.Min.y + 6), ImVec2(area.Max.x - 6, area.Min.y + 38));
  bool star_hovered = false;
  bool star_held = false;
  ImGui::ItemAdd(star, star_id);
  bool star_clicked = ImGui::ButtonBehavior(star, star_id, &star_hovered, &star_held);
  bool hovered = false;
  bool held = false;
  bool clicked = false;
  // Over the star, the card neither takes the press nor shows it.
  if (!star_hovered && !star_held) {
    clicked = ImGui::ButtonBehavior(area, card_id, &hovered, &held);
  }
  if (star_clicked) {
    action = 2;
  } else if (clicked) {
    action = 1;
  }
  ImDrawList* painter = window->DrawList;
  Rgba fill = held ? kSurfacePressed : (hovered ? kSurfaceCardHover : kSurfaceHover);
  painter->AddRectFilled(area.Min, area.Max, to_u32(fill), 14);
  auto [base, light] = hue_colours(game.hue);
  (void)light;
  float t = std::min(0.36F * width, 200.0F);
  float r = area.Max.x - 10;
  // A slanted band in the game's hue. For a width of 200, t is 72: the top edge runs from r - 72
  // to r and the bottom edge from about r - 104 to r - 32. The corners go clockwise, which ImGui
  // needs to anti-alias a filled polygon correctly.
  std::array<ImVec2, 4> band = {ImVec2(r - t, area.Min.y + 1), ImVec2(r, area.Min.y + 1),
                                ImVec2(r - 0.44F * t, area.Max.y - 1),
                                ImVec2(r - 1.44F * t, area.Max.y - 1)};
  painter->AddConvexPolyFilled(band.data(), 4, to_u32(scale_colour(base, 0.22F)));
  painter->AddRect(add(area.Min, ImVec2(0.5F, 0.5F)), add(area.Max, ImVec2(-0.5F, -0.5F)),
                   to_u32(kBorder), 14, ImDrawFlags_RoundCornersAll, 1);
  ImVec2 tile_min = add(area.Min, ImVec2(13, 11));
  // Painted first so that the tile is filled even when there is no art loader or window to draw
  // the artwork with.
  paint_artwork_placeholder(painter, tile_min, add(tile_min, ImVec2(68, 68)), game.monogram,
                            game.hue);
  if (art != nullptr && gui_window != nullptr) {
    art->game_art_texture(*gui_window, tile_min.x, tile_min.y, tile_min.x + 68, tile_min.y + 68,
                          game.artwork);
  }
  painter->PushClipRect(add(area.Min, ImVec2(12, 12)), add(area.Max, ImVec2(-12, -12)), true);
  // Allows roughly one character per 9 pixels, so a card 200 wide gets 22. The clip rectangle
  // above cuts off wide letters that still run past the edge.
  auto limit = static_cast<std::size_t>(std::max(std::floor(width / 9), 0.0F));
  std::string title = client_core::truncate_display_text(game.display_name, limit);
  paint_text(painter, add(area.Min, ImVec2(13, 84)), ImVec2(0, 0), title, 16, kTextBright);
  CardLook look = card_look(state);
  std::string line(look.text);
  if (ping_ms) line += " \u00B7 " + std::to_string(*ping_ms) + " ms relay";
  bool has_state = state != client_core::kNotSaved;
  // A state dot needs 13 more pixels on the left; an unsaved game has no dot and lines up with the
  // title.
  float x = area.Min.x + (has_state ? 26.0F : 13.0F);
  // Kept at 1 or more because ImGui takes a wrap width of 0 as "do not wrap". A card 200 wide with
  // a dot gives 200 - 12 - 26 = 162.
  float wrap = std::max(area.Max.x - 12 - x, 1.0F);
  ImFont* face = font(12);
  ImVec2 extent = face->CalcTextSizeA(12, FLT_MAX, wrap, line.data(), line.data() + line.size());
  // The status line is anchored at the bottom and grows upwards. One line of size 12 starts 24
  // above the card's lower edge, two lines start 36 above it, at offset 108, still clear of the
  // title at 84.
  float top = area.Max.y - 12 - extent.y;
  painter->AddText(face, 12, ImVec2(x, top), to_u32(look.colour), line.data(),
                   line.data() + line.size(), wrap);
  if (has_state) painter->AddCircleFilled(ImVec2(x - 9, top + 7), 3, to_u32(look.colour));
  // The star lies partly outside the 12 pixel inset, so the clip must end before it is painted.
  painter->PopClipRect();
  if (star_hovered || keyboard_focused(star_id)) {
    painter->AddRectFilled(star.Min, star.Max, to_u32(kSurfacePressed), 8);
  }
  paint_star(painter, star.GetCenter(), favourite, favourite ? kAccent : kTextSecondary);
  if (keyboard_focused(card_id)) {
    painter->AddRect(add(area.Min, ImVec2(0.5F, 0.5F)), add(area.Max, ImVec2(-0.5F, -0.5F)),
                     to_u32(kAccent), 14, ImDrawFlags_RoundCornersAll, 1);
  }
  if (hovered || star_hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (star_hovered) {
    ImGui::SetTooltip("%s", favourite ? "Remove from favourites" : "Add to favourites");
  } else if (hovered) {
    // The name is passed as an argument and not as the format, so a percent sign in it is shown as
    // it is.
    ImGui::SetTooltip("%s", game.display_name.c_str());
  }
  // The texts as the tests look for them: the name, then the status line.
  ImGui::SetLastItemData(card_id, 0, 0, area);
  client_gui::record_drawn_text(game.display_name);
  client_gui::record_drawn_text(line);
  ImGui::PopID();
  return action;
}

// Draws both My games and Browse games. The page is read once at the start, so a button that
// switches state.page takes effect in the next frame and does not mix two layouts in this one.
void show_catalogue_page(ViewState& state, const ViewContext& context, const GameCardTables& tables,
                         std::vector<ViewCommand>& commands) {
  const bool saved_view = state.page == Page::MyGames;
  const Page started_on = state.page;
  // Header: the heading and, at the right, the page's button.
  float header_top = ImGui::GetCursorPosY();
  page_title(saved_view ? "My games" : "Browse games");
  float after_title = ImGui::GetCursorPosY();
  float width = ImGui::GetContentRegionAvail().x;
  // Places a button against the right edge, centred on the heading's height: a heading 40 high and
  // a button 30 high give an offset of 5. It expects the cursor at the left edge on entry, and
  // leaves it no higher than the end of the title. The caller resets the horizontal position.
  auto right_button = [&](std::string_view text) {
    ThemedButton button = secondary_button(text);
    ImVec2 extent = font(14, true)->CalcTextSizeA(14, FLT_MAX, 0, text.data(), text.data() + text.size());
    float w = std::max(button.min_size.x, std::floor(extent.x) + 24);
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + width - w,
                               header_top + (after_title - header_top - button.min_size.y) / 2));
    bool clicked = draw_themed_button(button);
    ImGui::SetCursorPosY(std::max(after_title, ImGui::GetCursorPosY()));
    return clicked;
  };
  float left = ImGui::GetCursorPosX();
  if (!saved_view) {
    ImGui::SetCursorPosX(left);
    if (right_button("Suggest a game")) {
      state.suggestion.open = true;
      // A refresh drops the selection and the status text, so it is skipped while a suggestion is
      // being submitted.
      if (!state.suggestion.submitting) refresh_suggestion_candidates(state.suggestion);
    }
  } else if (!state.settings.auto_routing.games.empty()) {
    if (right_button("Add a game")) {
      state.search_text.clear();
      state.library_filter = LibraryFilter::all;
      state.page = Page::Browse;
    }
  }
  ImGui::SetCursorPosX(left);
  // Comes before the early returns below, so the window stays up while the catalogue is still
  // loading or a search finds nothing.
  if (!saved_view) show_suggestion_window(state.suggestion, commands);
  // "Add a game" was just pressed. The search and filter already belong to the other page, so
  // nothing more is drawn from them under this heading.
  if (started_on == Page::MyGames && state.page == Page::Browse) return;
  vertical_space(10);
  if (state.game_list.empty()) {
    show_catalogue_load_state(context, commands);
    return;
  }
  // Search row.
  bool focused = search_field("##search", saved_view ? "Search My games" : "Search games",
                              state.search_text, 280, ImVec2(13, 10));
  if (focused && ImGui::IsKeyPressed(ImGuiKey_Escape)) state.search_text.clear();
  if (!saved_view) {
    ImGui::SameLine(0, 12);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 5);
    static constexpr std::array<Choice, 2> kChoices = {
        Choice{static_cast<std::uint8_t>(LibraryFilter::all), "All"},
        Choice{static_cast<std::uint8_t>(LibraryFilter::favourites), "Favourites"}};
    auto filter = static_cast<std::uint8_t>(state.library_filter);
    if (segmented_choice("##filter", filter, kChoices)) {
      state.library_filter = static_cast<LibraryFilter>(filter);
    }
  }
  vertical_space(15);
  client_core::LibraryQuery query{state.search_text, state.library_sort_in_effect,
                                  saved_view ? LibraryFilter::saved : state.library_filter};
  // The result holds indices into state.game_list, not games, so it is only meaningful together
  // with that same list.
  const auto& rows = client_core::library_visible_rows(state.filtered_list, state.game_list, query,
                                                       state.settings, state.library_revision);
  if (rows.empty()) {
    begin_frame("##empty", content_card());
    // Trimmed for the choice of message only: a search of just spaces does not say "No matching
    // games.", yet "Clear search" still appears because the box is not empty.
    std::string trimmed = client_core::trim_unicode_white_space(state.search_text);
    std::string_view message = !trimmed.empty() ? "No matching games."
                               : saved_view     ? "You haven't added any games yet."
                                                : "Star a game to keep it here.";
    label(message, 15, kTextSecondary);
    if (!state.search_text.empty()) {
      vertical_space(10);
      if (draw_themed_button(secondary_button("Clear search"))) state.search_text.clear();
    } else if (saved_view) {
      vertical_space(10);
      if (draw_themed_button(primary_button("Browse games"))) state.page = Page::Browse;
    }
    end_frame();
    state.rows_drawn = 0;
    return;
  }
  // The vertical 12 is also part of the row height given to the clipper below, so the two must
  // change together.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12, 12));
  // Clicks are remembered here and applied after the loop, so the favourites and the page stay
  // constant while the cards are being drawn.
  std::optional<std::string> open_request;
  std::optional<std::string> favourite_request;
  std::size_t drawn = 0;
  ImGui::BeginChild(saved_view ? "customer_saved" : "customer_catalogue", ImVec2(0, 0), false,
                    ImGuiWindowFlags_NoBackground);
  // Measured inside the scroll area, so that its scroll bar never covers a card.
  float available = ImGui::GetContentRegionAvail().x;
  // With 900 available this is 912 / 210, so 4 columns, each (900 - 48) / 4 = 213 wide. The lower
  // limit of 1 also prevents a division by zero in a very narrow window.
  int columns = std::clamp(static_cast<int>((available + 12) / 210), 1, 6);
  float card_width = (available - 12 * static_cast<float>(columns)) / static_cast<float>(columns);
  // Rounds up so that a partly filled last row counts: 10 games in 4 columns make 13 / 4 = 3 rows.
  int row_count = (static_cast<int>(rows.size()) + columns - 1) / columns;
  ImGuiListClipper clipper;
  // Only rows near the visible part are submitted. The clipper computes positions from this fixed
  // height, so each row must take exactly one card height plus the spacing.
  clipper.Begin(row_count, 144 + 12);
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      ImGui::PushID(row);
      for (int column = 0; column < columns; ++column) {
        std::size_t at = static_cast<std::size_t>(row * columns + column);
        if (at >= rows.size()) break;
        if (column > 0) ImGui::SameLine();
        const auto& game = state.game_list[rows[at]];
        std::uint8_t card = client_core::card_state_for_game(tables.states, state.settings, game.slug);
        std::optional<std::uint16_t> ping;
        // Latency is looked up only for "Relay connected"; in other states, or without a
        // measurement, the card shows no figure.
        if (card == 8) {
          if (auto found = tables.latency_ms.find(game.slug); found != tables.latency_ms.end()) {
            ping = found->second;
          }
        }
        bool favourite = client_core::list_contains_slug(state.settings.favourites, game.slug);
        std::uint8_t action =
            game_card(game, card_width, card, ping, favourite, state.game_art.get(), context.window);
        if (action == 1) open_request = game.slug;
        if (action == 2) favourite_request = game.slug;
        ++drawn;
      }
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  // Counts the cards submitted this frame, not the games that match, since the clipper leaves out
  // rows that are scrolled away.
  state.rows_drawn = drawn;
  if (favourite_request) {
    client_core::toggle_favourite_game(state.settings.favourites, *favourite_request);
    request_settings_save(state);
  }
  if (open_request) {
    // Stored before the page changes, so that it holds the list the player came from and not the
    // game page.
    state.page_origin = state.page;
    select_game(state, *open_request);
    state.page = Page::Game;
  }
}

// Rebuilds the candidates from the windows open now. The selection is always cleared, even if the
// same program is still running, so a choice never refers to a process from an older list.
void refresh_suggestion_candidates(SuggestionState& state) {
  state.candidates.clear();
  state.selected.reset();
  state.status_text.clear();
  for (auto& open : client_core::list_open_game_windows()) {
    state.candidates.push_back(
        {std::move(open.executable), std::move(open.path), 0, open.process_id});
  }
}

// Shows the window while state.open is set and queues a command when the player sends a selection.
// Sending happens elsewhere; this function only reads the submitting flag and never sets it.
void show_suggestion_window(SuggestionState& state, std::vector<ViewCommand>& commands) {
  if (!state.open) return;
  ImGui::SetNextWindowSize(ImVec2(380, 0), ImGuiCond_Appearing);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(kCardFill));
  ImGui::PushStyleColor(ImGuiCol_TitleBg, to_vec4(kSidebarFill));
  ImGui::PushStyleColor(ImGuiCol_TitleBgActive, to_vec4(kSidebarFill));
  bool open = true;
  if (ImGui::Begin("Suggest a game", &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                       ImGuiWindowFlags_NoSavedSettings)) {
    label("Select an open game to send its executable name, size, fingerprint and publisher.", 13,
          kTextSecondary, false, true);
    vertical_space(6);
    ImGui::BeginDisabled(state.submitting);
    // The height follows the list up to a limit: no candidates still reserve one line, 32 high, 9
    // give 224, and from 10 on it stays at 230 and scrolls.
    ImGui::BeginChild("##candidates", ImVec2(340, std::min(230.0F, 24.0F * static_cast<float>(
                                                                  std::max<std::size_t>(state.candidates.size(), 1)) + 8)),
                      false);
    if (state.candidates.empty()) label("Open the game, then refresh this list.", 13, kTextBright);
    for (std::size_t i = 0; i < state.candidates.size(); ++i) {
      const auto& candidate = state.candidates[i];
      // Adds the process id to equal names so they can be told apart. Only direct neighbours are
      // compared, so this depends on equal names standing next to each other in the list.
      bool twin = (i > 0 && state.candidates[i - 1].name == candidate.name) ||
                  (i + 1 < state.candidates.size() && state.candidates[i + 1].name == candidate.name);
      std::string text = candidate.name;
      if (twin) text += " (" + std::to_string(candidate.process_id) + ")";
      // The selection is a copy, not an index, so it is matched by process id, name and path
      // together.
      bool selected = state.selected && state.selected->process_id == candidate.process_id &&
                      state.selected->name == candidate.name &&
                      state.selected->path == candidate.path;
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(text.c_str(), selected)) state.selected = candidate;
      client_gui::record_drawn_text(text);
      ImGui::PopID();
    }
    ImGui::EndChild();
    if (ImGui::Button("Refresh")) refresh_suggestion_candidates(state);
    client_gui::record_drawn_text("Refresh", !state.submitting);
    ImGui::SameLine();
    // Nested inside the submitting block, so either condition greys out the button. A refresh just
    // above has already cleared the selection, which disables it in the same frame.
    ImGui::BeginDisabled(!state.selected);
    if (ImGui::Button("Send suggestion") && state.selected) {
      commands.emplace_back(view_command::SubmitSuggestion{*state.selected});
    }
    client_gui::record_drawn_text("Send suggestion",
                                  state.selected.has_value() && !state.submitting);
    ImGui::EndDisabled();
    ImGui::EndDisabled();
    if (!state.status_text.empty() && !state.submitting) {
      label(state.status_text, 12.5F, kStatusAttention, false, true);
    }
  }
  // ImGui requires End even when Begin returned false, so this and the colour pop stay outside the
  // condition.
  ImGui::End();
  ImGui::PopStyleColor(3);
  // Closing only hides the window; candidates and selection remain until the next refresh.
  if (!open) state.open = false;
}

}  // namespace quorvan::client_gui
