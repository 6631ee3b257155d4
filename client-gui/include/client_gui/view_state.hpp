#pragma once

// The window's one view record, the per-frame context the window hands every view, and the
// commands views push for the frame to carry out. Views change only the view record (and the
// settings inside it); everything else they want goes through a command. Window thread only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "api_types/status/service_status.hpp"
#include "api_types/backend/sign_in.hpp"
#include "client_core/settings/client_settings.hpp"
#include "client_core/routing/connection_status.hpp"
#include "client_core/games/game_suggestions.hpp"
#include "client_core/games/library_games.hpp"
#include "client_core/routing/route_check.hpp"
#include "client_core/settings/settings_store.hpp"
#include "client_gui/views/diagnostics_page.hpp"
#include "client_gui/tasks/game_art.hpp"
#include "client_gui/tasks/game_crashes.hpp"
#include "client_gui/tasks/game_ping.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/views/route_map.hpp"

namespace quorvan::client_gui {

struct ClientApp;

enum class Page : std::uint8_t { Browse = 0, MyGames = 1, Game = 2, Settings = 3, Diagnostics = 4 };

// A game the player suggests adding to the catalogue.
struct SuggestionCandidate {
  std::string name;
  std::filesystem::path path;
  std::uint8_t flag = 0;
  std::uint32_t process_id = 0;
  friend bool operator==(const SuggestionCandidate&, const SuggestionCandidate&) = default;
};

struct SuggestionState {
  bool open = false;
  bool submitting = false;  // while `pending` waits for the submission's answer
  std::vector<SuggestionCandidate> candidates;
  std::string status_text;
  std::optional<SuggestionCandidate> selected;
  std::unique_ptr<client_core::SuggestionAnswer::Receiver> pending;
};

// The texts the frame shows about the player's account on the Settings page.
inline constexpr std::string_view kVersion = "1.0.11";

struct ViewState {
  Page page = Page::Browse;
  Page page_origin = Page::Browse;
  std::string search_text;
  client_core::LibraryFilter library_filter = client_core::LibraryFilter::all;
  client_core::LibrarySort library_sort_in_effect = client_core::LibrarySort::favourites;
  std::optional<std::string> opened_game;
  client_core::ClientSettings settings;
  client_core::SettingsOrigin settings_load_outcome = client_core::SettingsOrigin::Defaults;
  std::uint64_t library_revision = 0;
  std::optional<std::filesystem::path> data_directory;
  std::optional<std::filesystem::path> artwork_folder;
  // The cards' pictures; it loads none until the window hands it the API.
  std::unique_ptr<GameArtLoader> game_art;
  // The catalogue as loaded, and the library's rows built from it in name order.
  std::vector<api_types::GameCatalogEntry> catalogue_games;
  std::vector<client_core::LibraryGame> game_list;
  client_core::LibraryRowsMemo filtered_list;
  std::size_t rows_drawn = 0;
  SuggestionState suggestion;
  float sidebar_bottom_height = 140;
  bool account_scroll_requested = false;
  bool email_revealed = false;
  std::optional<std::string> settings_error;
  std::optional<std::string> route_change_notice;
  std::optional<api_types::V1ServiceStatus> route_status;
  // Saved games whose first-generation route is not ready yet.
  std::vector<std::string> waiting_for_route_slugs;
  // Relays the route panel has seen in route sets, at most 64, for its entry choice.
  std::set<std::string> seen_relays;
  // "Find a faster route": the running check, or its last outcome.
  client_core::RouteCheck route_check;
  // The game page's route card, and the Diagnostics page with its copy (made when first shown).
  RouteMapState route_map;
  std::unique_ptr<DiagnosticsPageState> diagnostics_page;
  // The game's crash history the Diagnostics page shows in its Gen2 form (made when first shown).
  std::unique_ptr<CrashHistory> crash_history;
  // Saved executable paths the game page found missing.
  std::set<std::string> missing_location_paths;
  // The Tolvar game page's battle ping worker and its last ping.
  std::unique_ptr<GamePingState> game_ping = std::make_unique<GamePingState>();
};

// The battle ping the game ping worker last measured, while it is recent; polled (and the
// worker started, reaped or given up on) each frame the Tolvar game page is drawn.
std::optional<std::uint16_t> tolvar_battle_ping(ViewState& state);

ViewState new_view_state(std::optional<std::filesystem::path> data_directory);
// The opened game becomes the slug; the saved selection follows it.
void select_game(ViewState& state, const std::string& slug);
// The one save path: raises the revision, keeps a newer client's file untouched.
void request_settings_save(ViewState& state);
inline constexpr std::string_view kSettingsReadOnly =
    "Settings were saved by a newer Quorvan version and are read-only here.";
// How a route-preference change went: applied (0), saved for the next connection (1), or failed.
using RouteApplyOutcome = std::variant<std::uint8_t, std::string>;
void settings_saved_notice(ViewState& state, bool live_check, const RouteApplyOutcome& outcome);
std::string game_display_name(const ViewState& state, std::string_view slug);
// Replaces the catalogue and its rows; raises the revision.
void install_library_games(ViewState& state, std::vector<api_types::GameCatalogEntry> games);

namespace view_command {
struct UpdateAction {};
struct SubmitSuggestion {
  SuggestionCandidate candidate;
};
struct LegacyConnect {
  std::string game;
};
struct Disconnect {};
struct ResetUnusedRoutes {};
struct ApplyRoutePreferences {
  bool live_check = false;
};
struct SignOut {};
struct RetryGameList {};
struct PauseRouting {};
struct ResumeRouting {};
struct PlayDirect {
  std::string game;
};
struct StartWithWindows {
  bool on = false;
};
// The player's answer to a location confirmation: remember it, or not.
struct AnswerLocationConfirmation {
  client_core::Instance instance;
  bool remember = false;
};
}  // namespace view_command

using ViewCommand =
    std::variant<view_command::UpdateAction, view_command::SubmitSuggestion,
                 view_command::LegacyConnect, view_command::Disconnect,
                 view_command::ResetUnusedRoutes, view_command::ApplyRoutePreferences,
                 view_command::SignOut, view_command::RetryGameList, view_command::PauseRouting,
                 view_command::ResumeRouting, view_command::PlayDirect,
                 view_command::StartWithWindows, view_command::AnswerLocationConfirmation>;

// What the header is told of the relay regions: a leading state word (2: none), the region
// codes (one per relay), nine figures and a flag.
struct RelayRegionSummary {
  std::uint32_t state = 2;
  std::vector<std::string> regions;
  std::array<std::uint64_t, 9> figures{};
  bool flag = false;
  friend bool operator==(const RelayRegionSummary&, const RelayRegionSummary&) = default;
};
// The sidebar's line: "{relays} relays in {regions} regions", counting each code once for the
// regions; none while the summary is absent or names no relay.
std::optional<std::string> relay_region_summary_text(const RelayRegionSummary& summary);

// Built afresh every frame; borrows from the application and outlives nothing.
struct ViewContext {
  std::optional<std::string> last_error;
  std::optional<std::string> status_text;
  std::optional<std::string> game_list_error;
  std::optional<std::string> routed_game;
  std::optional<std::string> gen2_status;
  std::optional<std::string> update_message;
  std::vector<std::pair<std::string, std::string>> gen2_diagnostic_rows;
  std::string build_label;
  std::string version = std::string(kVersion);
  const api_types::V1ServiceStatus* service_status = nullptr;
  RelayRegionSummary relay_regions;
  // Present only while the game page is shown.
  const std::set<std::string>* missing_location_paths = nullptr;
  const ClientApp* app = nullptr;
  // The logo the sidebar's brand row shows.
  std::optional<client_gui::GuiTexture> logo_texture;
  // The window the route card draws into.
  client_gui::GuiWindow* window = nullptr;
  std::uint64_t now_unix = 0;
  std::optional<api_types::AccountResponse> account;
  client_core::ConnectionState legacy_connection;
  std::string update_action_text;
  std::uint8_t update_action_state = 2;  // 0 shown disabled, 1 enabled, 2 absent
  bool request_in_flight = false;
  bool game_list_loading = false;
  bool can_connect = false;
};

// The library pages' panel while the game list is empty: the error with "Retry now", the
// loading spinner, or the no-games text.
void show_catalogue_load_state(const ViewContext& context, std::vector<ViewCommand>& commands);

// Rescans the open programs: replaces the list, clears the selection and the status.
void refresh_suggestion_candidates(SuggestionState& state);
// The "Suggest a game" window with its picker; shown only while open.
void show_suggestion_window(SuggestionState& state, std::vector<ViewCommand>& commands);

}  // namespace quorvan::client_gui
