#pragma once

// The product's Uninstall entry, which the system's list of installed programs shows: the key
// HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Quorvan" and its eight values.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/migration_error.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kUninstallListKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr std::string_view kUninstallKeyName = "Quorvan";

// The quoted program path and its suffix: none or " --after-restart" for the uninstaller,
// " --uninstall" or " --uninstall --after-restart" for the recovery tool. Untrusted for an
// empty path, one that is not UTF-8 or one holding a double quote.
base::Result<std::string, platform::MigrationError> format_uninstall_command(
    std::string_view program, bool is_recovery_tool, bool after_restart);

// The Uninstall key, opened as itself, is not a registry link (Untrusted when it is); a missing
// key passes, a key that cannot be opened is Persistence.
base::Result<void, platform::MigrationError> check_uninstall_key_not_link();

// Writes the entry for `client_version` (1 to 64 letters, digits, '.', '-' or '+', else
// Evidence); its uninstall command runs the uninstaller of the install folder when
// `with_uninstaller` is set, else the recovery tool of the Boundary folder. A failing value stops
// the writing with Persistence and leaves the values before it, which the next write overwrites.
base::Result<void, platform::MigrationError> write_uninstall_entry(std::string_view client_version,
                                                                   bool with_uninstaller);

}  // namespace quorvan::migration
