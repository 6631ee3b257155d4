#pragma once

// The product's Uninstall entry, which the system's list of installed programs shows: the key
// HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Quorvan" and its eight values;
// and the two per-user values beside it: the client's sign-in autostart under "Run", removed
// only while it is still the client's own command, and the "RunOnce" continuation that brings
// an interrupted removal back after a restart.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kUninstallListKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr std::string_view kUninstallKeyName = "Quorvan";

// The quoted program path and its suffix: none or " --after-restart" for the uninstaller,
// " --uninstall" or " --uninstall --after-restart" for the recovery tool. Untrusted for an
// empty path, one that is not UTF-8 or one holding a double quote.
base::Result<std::string, migration::MigrationError> format_uninstall_command(
    std::string_view program, bool is_recovery_tool, bool after_restart);

// The Uninstall key, opened as itself, is not a registry link (Untrusted when it is); a missing
// key passes, a key that cannot be opened is Persistence.
base::Result<void, migration::MigrationError> check_uninstall_key_not_link();

// Whether the Uninstall key is known to be gone; a key that cannot be opened for another reason
// counts as there.
bool uninstall_key_absent();
// Deletes the Uninstall key; one already gone passes, any other failure is Persistence.
base::Result<void, migration::MigrationError> delete_uninstall_key();
// Writes the entry for `client_version` (1 to 64 letters, digits, '.', '-' or '+', else
// Evidence); its uninstall command runs the uninstaller of the install folder when
// `with_uninstaller` is set, else the recovery tool of the Boundary folder. A failing value stops
// the writing with Persistence and leaves the values before it, which the next write overwrites.
base::Result<void, migration::MigrationError> write_uninstall_entry(std::string_view client_version,
                                                                    bool with_uninstaller);

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunOnceKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr std::string_view kClientAutostartValue = "Quorvan";
inline constexpr std::string_view kUninstallContinuationValue = "QuorvanUninstall";

// The user's RunOnce value "QuorvanUninstall": the uninstaller of the install folder with
// " --after-restart" when it is a plain file there (a link or a folder under its name does not
// count), else the recovery tool with " --uninstall --after-restart". A registry failure is
// Persistence; callers go on without it.
base::Result<void, migration::MigrationError> write_uninstall_continuation();
// Whether that value is there; a RunOnce key that cannot be opened counts as no value.
bool uninstall_continuation_present();
// Deletes that value; whatever fails is let be.
void delete_uninstall_continuation();

// The Run value that starts the installed client at sign-in, for the install folder as the
// system writes paths: "\"<install dir>\QuorvanClient.exe\" --background". The client's Start
// with Windows writes it, the removal below recognises it.
std::string client_autostart_command(std::string_view install_dir);

// Deletes the user's Run value "Quorvan" only when it is the client's own command, a REG_SZ
// holding "\"<install dir>\QuorvanClient.exe\" --background" (ASCII letters in any case, only
// NULs after its terminator); any other value, or any failure, leaves everything as it is.
void remove_client_autostart();

// A REG_SZ value (UTF-16 units) whose text up to its first NUL, followed only by NULs, is
// well-formed and equals `expected` when ASCII letters are compared without regard to case.
bool registry_text_equals_ignoring_ascii_case(std::uint32_t type, std::span<const char16_t> units,
                                              std::string_view expected);

}  // namespace quorvan::migration
