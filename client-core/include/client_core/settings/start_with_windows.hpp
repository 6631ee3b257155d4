#pragma once

// The per-user Run value "Quorvan" that makes Windows start the installed client in the tray at
// sign-in. Its text is the install library's, so the removal tools recognise what the client
// wrote. Plain synchronous registry calls; each failure is a short text the caller shows.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::client_core {

inline constexpr std::string_view kStartWithWindowsValue = "Quorvan";

// "\"<folder>\QuorvanClient.exe\" --background" for the installed folder, written as the system
// writes paths.
std::string start_with_windows_command(const std::filesystem::path& installed_folder);
// Writes the value as REG_SZ, its terminating NUL counted: "Windows error N" on failure.
base::Status write_start_with_windows_entry(std::string_view command);
// Deletes the value; none there is success.
base::Status remove_start_with_windows_entry();
// The value's text; none when it is not there or is no REG_SZ value. "the Start with Windows
// entry kept changing" when it grew on each of four reads.
base::Result<std::optional<std::string>> read_start_with_windows_entry();
// Texts equal once both are lower-cased.
bool same_start_with_windows_command(std::string_view a, std::string_view b);

}  // namespace quorvan::client_core
