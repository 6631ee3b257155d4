#pragma once

// The window's application object: built once by the application creator after the window
// exists, owned and changed only by the window thread, and run every frame. Tasks on the
// GUI runtime never touch it; their results arrive as messages the frame drains first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "api_types/backend/sign_in.hpp"
#include "base/result.hpp"
#include "client_core/settings/client_backend_config.hpp"
#include "client_core/settings/client_context.hpp"
#include "client_core/games/saved_library.hpp"
#include "client_gui/tasks/app_message.hpp"
#include "client_gui/views/busy_screens.hpp"
#include "client_gui/gen2_frame_seams.hpp"
#include "client_gui/tasks/gen2_map_ping.hpp"
#include "client_gui/gen2_routing_view.hpp"
#include "client_gui/window/gui_runtime.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/relay_regions.hpp"
#include "client_gui/route_choice.hpp"
#include "client_gui/views/route_performance.hpp"
#include "client_gui/route_status.hpp"
#include "client_gui/tasks/shared_context.hpp"
#include "client_gui/status_summary.hpp"
#include "client_gui/update_flow.hpp"
#include "client_gui/tasks/update_tasks.hpp"
#include "client_gui/view_state.hpp"
#include "client_gui/window/window_position.hpp"
#include "client_gui/window/windows_restart.hpp"

namespace quorvan::client_gui {

inline constexpr std::string_view kAppName = "Quorvan";
// The sign-in form's advice beside a failed sign-in's own reason.
inline constexpr std::string_view kWrongSignInAdvice =
    "That email and password don't match a Quorvan account. Check them and sign in again.";
inline constexpr std::string_view kSignInServersAdvice =
    "Quorvan's servers couldn't sign you in just now. Try again in a few minutes.";
inline constexpr std::string_view kUnreachableAdvice =
    "Check your internet connection, then sign in again.";
inline constexpr int kWindowWidth = 960;
inline constexpr int kWindowHeight = 700;
inline constexpr int kWindowMinWidth = 760;
inline constexpr int kWindowMinHeight = 600;
inline constexpr std::string_view kLogoTexture = "quorvan-logo";
inline constexpr std::string_view kBackgroundOption = "--background";
inline constexpr std::string_view kDefaultGame = "zilo";
inline constexpr std::string_view kLegacyGame = "kestrin_legends";
inline constexpr std::string_view kLastQuitNotice =
    "When Quorvan last closed, the route service had not confirmed that routing stopped. "
    "Routing may have taken a moment to switch off; after that your games connect directly.";
// Where the product's API lives is a setting the entry reads; without it the window runs
// without a client context.
inline constexpr std::string_view kApiUnconfigured = client_core::kBackendUnconfigured;
inline constexpr std::string_view kRoutingStopUnconfirmed =
    "Routing stop unconfirmed. Routing may take a moment to switch off, then your games connect "
    "directly.";
// How long the window stays open after a close while it waits for the routing stop.
inline constexpr std::chrono::seconds kCloseWait{15};
// Before this much of the wait has passed, a confirmed stop still waits for a request in flight.
inline constexpr std::chrono::seconds kCloseEarly{13};
// By this long after the close began the route service must have stopped routing, so that its
// confirmation still arrives within the wait.
inline constexpr std::chrono::seconds kCloseStopDeadline = kCloseWait - std::chrono::seconds(2);
// The relay network's timer: every 5 s until a network is known, then every 20 s, every 2
// minutes while a legacy connection runs; the estimates come with it every 2 minutes.
inline constexpr std::chrono::seconds kNetworkMapUnknownEvery{5};
inline constexpr std::chrono::seconds kNetworkMapKnownEvery{20};
inline constexpr std::chrono::seconds kNetworkMapConnectedEvery{120};
inline constexpr std::chrono::seconds kFullNetworkMapEvery{120};
// Signed in, the account is read again this often, and whenever Settings (which shows it) opens.
inline constexpr std::chrono::seconds kAccountRefreshEvery{300};
// While a first-generation connection runs the route service is asked for its status this often:
// every second while it connects, every 5 s otherwise.
inline constexpr std::chrono::seconds kStatusPollConnectingEvery{1};
inline constexpr std::chrono::seconds kStatusPollEvery{5};


// The 32 x 32 RGBA logo: the window icon, the logo texture and the tray image; compiled in from
// client-gui/assets/logo.png.
const std::vector<std::uint8_t>& logo_pixels();
std::span<const std::uint8_t> logo_image_png();
// The sizes of the faces the views draw with.
std::vector<float> view_font_sizes();
client_gui::GuiWindowOptions main_window_options();

// LOCALAPPDATA joined with "Quorvan" and the file; none without LOCALAPPDATA.
std::optional<std::filesystem::path> legacy_route_file();
std::optional<std::filesystem::path> selected_game_file();
std::optional<std::filesystem::path> last_quit_notice_file();

// What "route.txt" and "selected-game.txt" hold: the region (sgp unless the file names one of
// the nine), its route (none: automatic choice), and whether the retired game was selected, which
// moves a Corwen or Frankfurt choice to Singapore.
struct LegacyChoices {
  std::string region;
  std::optional<std::string> route;
  bool migrated_game = false;
};
LegacyChoices read_legacy_choices();

struct ClientAppConfig {
  std::vector<std::string> arguments;  // every process argument, the program path first
  // The product's API bases and roots; none when the machine's settings name none, or cannot be
  // read (`backend_error` says why).
  std::optional<client_core::ClientContextConfig> backend;
  std::string backend_error;
  // The account website, whose "/forgot-password" page the form links to.
  std::string account_site;
  // The updater service and the process list, as the update flow asks them.
  UpdaterServices updater;
};

struct ClientApp {
  std::optional<AppMessageSender> message_sender;
  std::optional<base::BoundedQueue<AppMessage>::Receiver> message_receiver;
  std::optional<client_gui::GuiTexture> logo_texture;
  std::optional<std::string> startup_error;
  std::optional<client_core::RouteControlContext> route_client;
  bool has_saved_sign_in = false;
  std::string selected_region = "sgp";
  std::optional<std::string> selected_route;
  bool migrated_legacy_game = false;
  std::string selected_game;
  bool installed_client = false;
  bool started_in_background = false;
  bool has_tray = false;
  std::optional<std::string> last_quit_notice;
  std::string account_site;

  std::optional<api_types::AccountResponse> account;
  std::string sign_in_email;
  std::string sign_in_password;
  bool busy = false;
  std::optional<std::string> error_text;
  // What a failed sign-in means for the player and what to do, shown above `error_text`.
  std::optional<std::string> sign_in_advice;
  // The update flow: what the updater reported and what the player chose.
  UpdateFlow update;
  UpdaterServices updater;
  std::optional<std::string> routing_notice;

  // The route panel's state (its games are the library's catalogue, `view_state`'s): the route
  // comparison list, what the route service last said, the live rates and the relay network map
  // the routes are measured on.
  bool route_options_open = false;
  // The region and route as last written, so that only a change writes "route.txt".
  std::optional<std::pair<std::string, std::optional<std::string>>> saved_route_choice;
  StatusSummary status_summary;
  // The display snapshot of the last status the route service sent.
  std::optional<client_core::ServiceStatusSnapshot> service_snapshot;
  // The status refresh: when it last started, whether one is in flight, and the shell's switch
  // that keeps its statuses from the route client.
  std::chrono::steady_clock::time_point status_poll_at = std::chrono::steady_clock::now();
  bool status_poll_running = false;
  std::shared_ptr<std::atomic<bool>> skip_route_observation =
      std::make_shared<std::atomic<bool>>(false);
  TrafficRateMeter traffic_meter;
  RouteNetworkMap network_map;
  RouteStatusSlot route_status;
  // Keeps where the player left the window; none without a client data folder.
  std::unique_ptr<WindowPositionKeeper> window_position;

  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::vector<AbortHandle> task_list;
  bool account_refresh_running = false;
  std::chrono::steady_clock::time_point last_account_refresh;
  std::uint64_t service_request_number = 0;
  // The player chose to leave: set by `stop_background_work`, never cleared.
  bool exit_started = false;
  // The window itself sent Close; a close press is no longer intercepted.
  bool exit_closing = false;
  std::optional<std::chrono::steady_clock::time_point> first_exit_request;
  std::uint64_t frames = 0;

  // The Gen2 routing view and the routing status line of the frame; it routes from My games,
  // the automatic-routing settings of the view state.
  std::unique_ptr<Gen2RoutingView> gen2_routing;
  std::string gen2_status_text;
  // The game states and relay routes read with that line, which the pages draw.
  GameCardTables gen2_tables;
  // Signed in, the window shows the one-screen route panel instead of the main views.
  bool simple_layout = false;
  // The main views and what the frame keeps for them.
  ViewState view_state;
  Gen2RoutingController gen2;
  // The close sequence: when it began, whether its wait is over, the unconfirmed stop's record.
  std::optional<std::chrono::steady_clock::time_point> close_started_at;
  bool close_wait_done = false;
  bool unconfirmed_stop_recorded = false;
  bool signing_out = false;
  std::optional<std::chrono::steady_clock::time_point> sign_out_deadline;
  bool sign_out_in_flight = false;
  std::uint64_t session_generation = 0;
  std::optional<std::string> last_error;
  bool game_list_running = false;
  std::optional<std::chrono::steady_clock::time_point> game_list_checked_at;
  std::optional<std::chrono::steady_clock::time_point> game_list_failed_at;
  std::optional<std::string> game_list_error;
  client_core::ConnectionState legacy_connection;
  std::optional<std::string> requested_game;

  // The relay network task (network and, every 2 minutes, the route estimates): its timer
  // counts from the application's creation, its result is applied only for the session that
  // started it.
  bool network_map_running = false;
  std::chrono::steady_clock::time_point network_map_started_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_full_map_at;
  bool relay_network_known = false;

  // The task that reports how the routed game's own connection performs.
  RoutePerformanceFeed route_performance;
  // The route map's figures for the game its panel shows.
  RouteMapFeed route_map;
  // The start-up route check's job and the record its task answers in.
  StartupCheckJob startup_check;
  std::shared_ptr<StartupRouteCheck> startup_route_check = std::make_shared<StartupRouteCheck>();
  // The installed copy's Start-menu pass, joined when the application goes.
  std::optional<std::thread> start_menu_thread;
  // Declared last: dropped first, so tasks end before the state they were given goes.
  std::shared_ptr<SharedContext> shared_context;
  std::unique_ptr<GuiRuntime> gui_runtime;
  // The route request tasks the statuses start; they run on the runtime, so they go first.
  std::shared_ptr<client_core::RouteRequestTasks> route_tasks;

  ~ClientApp();

  void start_account_refresh();
  // The relay network task, with the estimates when the last full one is 2 minutes old.
  void start_network_map();
  // The periodic status refresh over the route service's local command interface.
  void start_status_refresh();
  // Leaving: background work stops, pending route intents are superseded.
  void stop_background_work();
  // A sign-in, sign-out or update install is running.
  bool request_in_flight() const;
  void start_game_list_refresh();
  // Waits for the routing stop (at most 15 s), then signs out.
  void sign_out();
  void play_direct(const std::string& game);
  // Spawns the sign-in task when the form may submit (see show_sign_in_form).
  void submit_sign_in();
  bool sign_in_enabled() const;
};

// The product's API as the machine's settings name it (read_client_backend_config). Without
// them the window runs without a client context.
ClientAppConfig client_app_config(std::vector<std::string> arguments);

// The application creator: runs once on the window thread before the first frame.
base::Result<std::unique_ptr<ClientApp>> create_client_app(client_gui::GuiWindow& window,
                                                           ClientAppConfig config);

// Takes every waiting message without blocking and applies it, in arrival order.
void drain_app_messages(ClientApp& app);
// The frame's logic step (results, the orderly close) and its drawing step (screen choice,
// timers, the main area and its commands), once per frame.
void client_frame_logic(ClientApp& app, client_gui::GuiWindow& window);
void client_frame_draw(ClientApp& app, client_gui::GuiWindow& window);
void run_client_frame(ClientApp& app, client_gui::GuiWindow& window);
// Carries out one command a view pushed.
void handle_view_command(ClientApp& app, ViewCommand command);

}  // namespace quorvan::client_gui
