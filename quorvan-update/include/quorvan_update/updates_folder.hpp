#pragma once

// The Updates folder under ProgramData, where every updater file lives, and the updater's log.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::quorvan_update {

inline constexpr std::uintmax_t kMostLogBytes = 1'048'576;

// Quorvan\Updates under the folder the ProgramData variable names: "ProgramData is missing",
// "ProgramData must be absolute".
base::Result<std::filesystem::path> updates_dir();
// The same folder once it is known to be a directory reached through no link: "updates directory
// path contains a reparse point", "updates directory is missing; reinstall Quorvan". Never made
// here: the installer makes it.
base::Result<std::filesystem::path> checked_updates_dir();

// One line "<seconds since 1970> <text>" at the end of "updater.log", after moving a log over
// 1 MiB to "updater.old.log". Never fails: a log that cannot be written is left alone, and a log
// that is a link is never followed.
void append_updater_log(std::string_view text);

}  // namespace quorvan::quorvan_update
