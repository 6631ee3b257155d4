#pragma once

// The demonstration mode: the normal main window filled with fixed sample data (a generated
// catalogue, a library with recent and favourite games, a signed-in sample account and a live
// route in a chosen state), offline and without a client data folder. One run can write one
// screenshot of the window and then close. It starts no runtime, task or thread and changes
// nothing on the machine except the screenshot file. Window thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/status/service_status.hpp"
#include "api_types/backend/sign_in.hpp"
#include "base/result.hpp"
#include "client_core/routing/connection_status.hpp"
#include "client_gui/gen2_frame_seams.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/view_state.hpp"

namespace quorvan::client_gui {

inline constexpr std::string_view kUiDemoArgument = "--ui-demo";
inline constexpr std::string_view kUiDemoTitle = "Quorvan UI demo";
inline constexpr std::string_view kUiDemoStatusLine = "UI demo \u00B7 sample data";
inline constexpr std::string_view kUiDemoEmail = "player@example.com";
// The frame that asks for the screenshot.
inline constexpr std::uint32_t kUiDemoScreenshotFrame = 6;

enum class LiveSampleState : std::uint8_t { idle = 0, connecting, waiting, routing, recovering };
enum class DemoPage : std::uint8_t { library = 0, my_games, game, settings, diagnostics };

struct UiDemoOptions {
  std::string search;
  std::optional<std::string> screenshot;
  std::uint64_t games = 512;
  float width = 1100.0F;
  float height = 740.0F;
  bool show_destinations = true;
  bool show_diagnostics = true;
  bool manual = false;
  bool customer = false;
  LiveSampleState state = LiveSampleState::routing;
  DemoPage page = DemoPage::library;
};

// Every sample game is held in memory with its library row: a count above this ends the mode
// before its window opens.
inline constexpr std::uint64_t kMostSampleGames = 100'000;

// The arguments after the program path, read left to right; the failure is the message that
// follows "--ui-demo: " (for example "--size needs WIDTHxHEIGHT"). A "--games" count above
// kMostSampleGames is refused after the options were read.
base::Result<UiDemoOptions> parse_ui_demo_options(std::span<const std::string> arguments);

// The whole mode: 2 after a bad option (its line on standard error, no window), otherwise the
// window runs until it closes: 0, or 1 when the window toolkit cannot start.
int run_ui_demo(std::span<const std::string> arguments);

// ---- Sample data ---------------------------------------------------------------------------

// The sample's clock: whole seconds since 1970, 0 while the clock reads earlier.
std::uint64_t demo_clock_unix();

// The sample catalogue's games at positions first up to, not including, end.
std::vector<api_types::GameCatalogEntry> generate_sample_games(std::uint64_t first,
                                                               std::uint64_t end);

// The customer presentation's sample: the saved games' route cities (places in the relay site
// table) and, while routing, the first game's relay route with its live figures.
struct CustomerSample {
  std::map<std::string, std::uint8_t> route_cities;
  std::map<std::string, std::vector<api_types::V1Gen2MapDestination>> route_entries;
  std::map<std::string, api_types::V1Gen2RelayMetrics> route_values;
};

// The window's state for the life of the demonstration window.
struct DemoApp {
  ViewState view_state;
  std::optional<client_gui::GuiTexture> logo_texture;
  std::optional<std::string> screenshot_path;
  std::uint32_t frames = 0;
  bool screenshot_requested = false;
  bool screenshot_taken = false;

  api_types::AccountResponse account;
  RelayRegionSummary relay_regions;
  std::optional<CustomerSample> customer;
  // The live route sample.
  LiveSampleState live_state = LiveSampleState::idle;
  client_core::ConnectionState connection;
  std::optional<api_types::V1ServiceStatus> status;
  std::optional<std::string> active_game;
};

// Builds the sample and installs the initial live route sample; the window gets the client's
// style and the logo texture.
std::unique_ptr<DemoApp> create_demo_app(UiDemoOptions options, client_gui::GuiWindow& window);
// Replaces the live route sample: idle clears the active game, every other state takes `game`.
void apply_live_sample(DemoApp& app, LiveSampleState state, std::optional<std::string> game);
// The route service's status of a connected sample state; none for idle and connecting.
std::optional<api_types::V1ServiceStatus> live_status_sample(LiveSampleState state);
// The card tables of the sample; the views are given them in the customer presentation only.
GameCardTables demo_card_tables(const DemoApp& app);
// The sample's answer to a command of the main views: "Connect" routes the game, Disconnect and
// Pause routing go idle, applied route preferences count as applied; the rest is dropped.
void answer_demo_command(DemoApp& app, ViewCommand command);
// One frame: the screenshot steps, the main views, then the answers to their commands.
void update_demo_frame(DemoApp& app, client_gui::GuiWindow& window);

// The window of the mode: its title, the inner size, resizable unless a screenshot is taken.
client_gui::GuiWindowOptions ui_demo_window_options(const UiDemoOptions& options);

}  // namespace quorvan::client_gui
