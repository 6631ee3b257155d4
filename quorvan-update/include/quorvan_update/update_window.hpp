#pragma once

// The update window: while a waiting update is applied, a small progress dialog in the player's
// session follows "status.json", asks the service to go ahead once the player's programs have
// closed, and opens the new version once it is installed. One window a session; it never writes
// the status.

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/model/user_interaction.hpp"

namespace quorvan::quorvan_update {

inline constexpr std::string_view kUpdateWindowMutex = "Local\\Quorvan.ClientUpdate.Window";
inline constexpr std::string_view kWindowCaption = "Quorvan update";
inline constexpr std::string_view kUpdatingLine = "Updating Quorvan\u2026";
inline constexpr std::string_view kCheckingLine = "Checking update status\u2026";
inline constexpr std::string_view kWaitingLine =
    "Waiting for Quorvan to finish before applying the update\u2026";
inline constexpr std::string_view kInstallingLine = "Installing the update\u2026";
inline constexpr std::string_view kOpenInstalledQuestion =
    "The update could not finish. Open the installed version?";
inline constexpr std::string_view kOutcomeUnknownMessage =
    "Quorvan could not confirm the update finished. Try opening Quorvan again in a moment.";

struct WindowTimings {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds limit{180'000};  // from the start of the polling
  std::chrono::milliseconds nudge{5'000};
};

enum class WindowOutcome : std::uint8_t { installed, cancelled };

// Asks the running service to apply the staged update now (control 129).
base::Status nudge_updater_service();
// The same once neither the launcher nor the client runs (a process list that cannot be read
// counts as one running); nothing is sent otherwise.
base::Status nudge_once_programs_closed();

// "READY" and a line feed, written whole and flushed.
base::Status announce_window_ready(std::ostream& out);

// Follows the status of `version` (canonical text) in the dialog until it is installed, the
// player cancels, or it fails: "update failed", "update timed out", a failed nudge or dialog
// call. `nudge` runs while the service waits with this version, at most once every
// `timings.nudge`.
base::Result<WindowOutcome> poll_update_status(const platform::ProgressDialog& dialog,
                                               const std::string& version,
                                               const WindowTimings& timings,
                                               const std::function<base::Status()>& nudge);

// The whole window: the session's one window, its dialog, "READY" on `out`, the polling and its
// outcome (a failed polling ends in a box, not an error).
base::Status run_update_window(const std::string& version, std::ostream& out,
                               const WindowTimings& timings = {});

}  // namespace quorvan::quorvan_update
