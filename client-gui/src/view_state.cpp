/*
 * Holds the operations on the ViewState that the client's pages share: creating it from the
 * settings on disk, saving changes, turning results into notices and summary texts, and drawing
 * the library page while it has no games to show. Changes to settings are made in memory first and
 * then pass through request_settings_save, which decides whether they can be written.
 * library_revision rises with each such request and each newly installed library. Without a data
 * directory everything works in memory only.
 */
#include "client_gui/view_state.hpp"

#include <imgui.h>

#include "client_core/redaction.hpp"
#include "client_gui/widgets/theme.hpp"

namespace quorvan::client_gui {

ViewState new_view_state(std::optional<std::filesystem::path> data_directory) {
  ViewState state;
  if (data_directory) {
    auto loaded = client_core::load_client_settings(*data_directory);
    state.settings = std::move(loaded.settings);
    state.settings_load_outcome = loaded.origin;
    state.artwork_folder = *data_directory / "game-art";
  }
  // Copied after loading, so that the sort order and the opened game start from the stored
  // settings and not from the defaults.
  state.library_sort_in_effect = state.settings.app.library_sort;
  state.opened_game = state.settings.selected_game;
  // Moved only now, since the artwork folder above is still built from it.
  state.data_directory = std::move(data_directory);
  state.game_art = std::make_unique<GameArtLoader>(state.artwork_folder);
  return state;
}

// Opens a game and remembers it as the selection. Opening the already selected game causes no
// write to disk.
void select_game(ViewState& state, const std::string& slug) {
  state.opened_game = slug;
  if (state.settings.selected_game != slug) {
    state.settings.selected_game = slug;
    request_settings_save(state);
  }
}

void request_settings_save(ViewState& state) {
  // Raised before the early returns, so a change counts even when it is not written.
  ++state.library_revision;
  if (!state.data_directory) return;
  // Settings that loaded as Newer are never written back here; the user sees the read-only message
  // and the file keeps its contents.
  if (state.settings_load_outcome == client_core::SettingsOrigin::Newer) {
    state.settings_error = std::string(kSettingsReadOnly);
    return;
  }
  auto saved = client_core::save_client_settings(*state.data_directory, state.settings);
  if (saved) {
    state.settings_error.reset();
  } else {
    state.settings_error = "Settings could not be saved: " + saved.error().message;
  }
}

// The outcome holds either a failure text or a code. Code 1 means the settings wait for the next
// connect; other codes count as applied.
void settings_saved_notice(ViewState& state, bool live_check, const RouteApplyOutcome& outcome) {
  // A live route check reports through its own result; it never changes the notice.
  if (live_check) {
    // Stays a success unless one of the branches below replaces it. A failure text is passed on,
    // while code 1 becomes a failure without text.
    client_core::RouteCheckRequestResult result;
    if (const auto* failure = std::get_if<std::string>(&outcome)) {
      result = base::fail(client_core::RouteCheckRequestFailure{*failure});
    } else if (std::get<std::uint8_t>(outcome) == 1) {
      result = base::fail(client_core::RouteCheckRequestFailure{std::nullopt});
    }
    client_core::route_check_answered(state.route_check, result,
                                      client_core::RouteCheckClock::now());
    return;
  }
  std::string text;
  if (const auto* failure = std::get_if<std::string>(&outcome)) {
    text = "Could not apply now (" + client_core::redact_private_text(*failure) +
           "). Saved for the next connect.";
  } else if (std::get<std::uint8_t>(outcome) == 1) {
    text = "Saved. These settings apply the next time you connect.";
  } else {
    text = "Applied to new connections.";
  }
  // A notice that starts with "One exit" is kept behind the new text. The joined notice no longer
  // starts that way, so the next call replaces it as a whole.
  if (state.route_change_notice && state.route_change_notice->starts_with("One exit")) {
    state.route_change_notice = text + " " + *state.route_change_notice;
  } else {
    state.route_change_notice = std::move(text);
  }
}

// Counts each entry as a relay and each distinct name as a region: sgp, sgp, syd gives "3 relays
// in 2 regions". State 2 or an empty list gives no text, so "0 relays" is never shown.
std::optional<std::string> relay_region_summary_text(const RelayRegionSummary& summary) {
  if (summary.state == 2 || summary.regions.empty()) return std::nullopt;
  const std::set<std::string> distinct(summary.regions.begin(), summary.regions.end());
  auto counted = [](std::size_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
  };
  return counted(summary.regions.size(), "relay") + " in " + counted(distinct.size(), "region");
}

// Searches the catalogue from the front and falls back to the slug, so a game that has left the
// catalogue still gets a name.
std::string game_display_name(const ViewState& state, std::string_view slug) {
  for (const auto& entry : state.catalogue_games) {
    if (entry.slug == slug) return entry.display_name;
  }
  return std::string(slug);
}

void install_library_games(ViewState& state, std::vector<api_types::GameCatalogEntry> games) {
  // Has to come before the move below, which empties games.
  state.game_list = client_core::build_library_games(games);
  state.catalogue_games = std::move(games);
  ++state.library_revision;
}

// Shows one of three messages: an error wins over loading, and the empty-library text remains when
// neither applies. The retry button only adds a command; the caller does the loading.
void show_catalogue_load_state(const ViewContext& context, std::vector<ViewCommand>& commands) {
  using namespace theme;
  vertical_space(60);
  float width = ImGui::GetContentRegionAvail().x;
  // Moves the cursor so that the next item is centred; a 200 wide text in 600 moves by 200. Size
  // and weight must match the label call that follows, or the text sits off centre. Text wider
  // than the area starts at the left edge.
  auto centre = [width](std::string_view text, float size, bool strong) {
    ImVec2 extent = font(size, strong)->CalcTextSizeA(size, FLT_MAX, 0, text.data(),
                                                      text.data() + text.size());
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((width - extent.x) / 2, 0.0F));
  };
  if (context.game_list_error) {
    centre("Your game library could not be loaded", 17, true);
    label("Your game library could not be loaded", 17, kTextBright, true);
    // Redacted once, so that the measured text is also the one drawn.
    std::string error = client_core::redact_private_text(*context.game_list_error);
    centre(error, 13, false);
    label(error, 13, kTextSecondary);
    vertical_space(8);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((width - 110) / 2, 0.0F));
    if (draw_themed_button(secondary_button("Retry now"))) {
      commands.emplace_back(view_command::RetryGameList{});
    }
    centre("Quorvan also retries automatically.", 12, false);
    label("Quorvan also retries automatically.", 12, kTextMuted);
  } else if (context.game_list_loading) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((width - 22) / 2, 0.0F));
    spinner();
    centre("Loading your games...", 14, false);
    label("Loading your games...", 14, kTextSecondary);
  } else {
    centre("No games are available for your account yet.", 15, false);
    label("No games are available for your account yet.", 15, kTextSecondary);
  }
}

}  // namespace quorvan::client_gui
