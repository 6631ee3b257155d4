#pragma once

// The program the player starts, installed as "Quorvan.exe" beside the client and the updater:
// it opens the client, or the update window while an update is waiting, and exits; started with
// "--apply-full-update" and a ticket it applies one approved full update instead.

#include <chrono>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_launcher/full_update.hpp"

namespace quorvan::quorvan_launcher {

inline constexpr std::string_view kApplyFullUpdateOption = "--apply-full-update";
inline constexpr std::string_view kOpenInstalledOption = "--open-installed";
inline constexpr std::string_view kReadyLine = "READY";
// How long the update window has to say that its window is up.
inline constexpr std::chrono::seconds kWindowReadyLimit{15};

inline constexpr std::string_view kStartFailureMessage =
    "Quorvan couldn't start. Check that the Quorvan update service is running and try again.";
inline constexpr std::string_view kWaitForUpdateMessage =
    "Close this message to let the update service continue. Reopen Quorvan after the update "
    "finishes.";

// Whether the update side took over: the update window confirmed its start, or the player was
// told to wait for the update; false when the client is to start. `open_installed`: started
// again by the update window after a failed update, which opens the installed client unless the
// update is already being installed.
base::Result<bool> start_update_window_if_waiting(const std::filesystem::path& install_dir,
                                                  bool open_installed);

// The entry over the arguments after the program's name: the exit code. A failed run writes
// "Error: " and the reason to `err`; in normal mode it first shows the start failure message.
// A full update accepts only what `release` approves (the build's own release data by default).
int launcher_entry(std::span<const std::string> arguments, std::ostream& err,
                   const FullUpdateRelease& release);
int launcher_entry(std::span<const std::string> arguments, std::ostream& err);

}  // namespace quorvan::quorvan_launcher
