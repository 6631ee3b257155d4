#pragma once

// The client's side of updates: the updater service finds, downloads and installs releases; the
// client learns from its checks whether one is waiting, tells the player, and, when the player
// agrees and no game runs, asks the service to install it and closes so that the launcher
// reopens it. A choice made while a game runs waits for the game to close.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "client_core/games/games_open_check.hpp"
#include "client_core/service/update_status.hpp"
#include "client_gui/window/gui_window.hpp"

namespace quorvan::client_gui {

using UpdateClock = std::chrono::steady_clock;

// What the flow asks of the application: the game check and the install request.
struct UpdateActions {
  // Looks for running games; `force` looks even within a second of the last look.
  std::function<client_core::GamesOpenCheck(bool force)> check_games_open;
  // Starts the install request task (control 129); false without a shared context.
  std::function<bool(const client_core::AvailableUpdate&)> start_install;
  // The exit sequence, after which the launcher reopens the client.
  std::function<void()> exit_for_update;
};

struct UpdateFlow {
  std::optional<client_core::AvailableUpdate> available_update;
  client_core::GamesOpenCheck update_mode;  // the last look for running games
  bool update_window_open = false;
  bool update_queued = false;
  bool update_check_running = false;
  bool updating = false;
  bool relaunch_through_launcher = false;
  std::optional<std::string> update_error_text;
  std::optional<std::string> manual_check_text;
  UpdateClock::time_point last_update_check{};
  std::optional<UpdateClock::time_point> failing_since;
};

inline constexpr std::chrono::seconds kUpdateCheckEvery{300};

// `busy` is the application's in-flight flag, shared with the sign-in form.
void apply_periodic_update_check(UpdateFlow& flow, const client_core::UpdateAnswer& answer,
                                 UpdateClock::time_point now);
void apply_manual_update_check(UpdateFlow& flow, const client_core::UpdateAnswer& answer);
void choose_update(UpdateFlow& flow, bool& busy, client_core::AvailableUpdate update,
                   const UpdateActions& actions);
void apply_install_result(UpdateFlow& flow, bool& busy,
                          const base::Result<void, client_core::UpdateError>& outcome,
                          const UpdateActions& actions, bool quitting);
// Every frame: the game check while an update waits, and a queued update started once no game
// runs.
void update_flow_frame(UpdateFlow& flow, bool& busy, const UpdateActions& actions, bool shutting_down);

// The prompt, progress and error rows and the update window.
void show_update_area(UpdateFlow& flow, bool& busy, const client_gui::GuiWindow& window,
                      const UpdateActions& actions,
                      const std::function<void()>& start_update_check);

// The prompt button's label for the last game check.
std::string_view update_button_label(const client_core::GamesOpenCheck& mode);

}  // namespace quorvan::client_gui
