#pragma once

// The window's side of the update flow: the check and install request tasks on the window's
// runtime, the look for running games the flow asks for, the periodic check every 300 s and the
// update control the views draw. Only the installed client checks for updates. Window thread
// only, but for the tasks, which report through the application's messages.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "client_core/games/games_open_check.hpp"
#include "client_core/service/update_check.hpp"
#include "client_core/service/update_status.hpp"
#include "client_gui/update_flow.hpp"

namespace quorvan::client_gui {

struct ClientApp;

// What the window asks of the updater service and of the process list; tests give their own.
// The two updater requests block and run on the runtime's blocking pool.
struct UpdaterServices {
  // Control 128 and the status read.
  std::function<client_core::UpdateAnswer()> periodic_check = [] {
    return client_core::query_update_status();
  };
  // Control 128, then the status watched until that check finished.
  std::function<boost::asio::awaitable<client_core::UpdateAnswer>()> manual_check = [] {
    return client_core::run_update_check();
  };
  // Control 129.
  std::function<base::Result<void, client_core::UpdaterRequestError>()> start_install = [] {
    return client_core::start_update();
  };
  client_core::RunningProcessFinder find_running = client_core::system_running_process_finder();
};

// The flow's actions over the application: the running-game look (at most once a second unless
// forced), the install request task and the exit after a started install.
UpdateActions app_update_actions(ClientApp& app);

// Starts a check when this installation receives updates, a client context exists and no check,
// install or queued update is under way; false when it did not start.
bool start_update_check(ClientApp& app, bool manual);

// Once a frame: the periodic check once 300 s have passed since the last, the running-game look
// while an update waits, and a queued update started once no game runs.
void update_frame(ClientApp& app, bool leaving, UpdateClock::time_point now = UpdateClock::now());

// The player's "Check for updates" (or the waiting update's button) on the Settings page.
void update_action(ClientApp& app);

// The Settings page's update control: its label and 0 shown disabled, 1 enabled, 2 absent.
struct UpdateControl {
  std::string text;
  std::uint8_t state = 2;
};
UpdateControl update_control(const ClientApp& app);

// After the window closed for an update: the launcher "Quorvan.exe" beside `own_program` is
// started without arguments and not waited for, so that it reopens the client once the update
// is done. The start's failure is the entry's.
inline constexpr std::string_view kLauncherFile = "Quorvan.exe";
base::Status start_launcher_beside(const std::filesystem::path& own_program);
// The same beside the running program.
base::Status start_launcher_after_update();

// Whether the update panel above the main views has anything to show.
bool update_panel_wanted(const UpdateFlow& flow);

}  // namespace quorvan::client_gui
