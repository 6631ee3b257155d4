#pragma once

// The Start-menu shortcut "Quorvan.lnk": its Shell Link bytes are built here, deterministically,
// from the install folder, so the installer writes them with an exact write and the removal can
// recognise its own shortcut byte for byte and leave any other alone.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

inline constexpr std::size_t kShortcutLimit = 4'096;

// The shortcut that starts "<install_dir>\Quorvan.exe" with `install_dir` as its working folder.
// None for a folder the fixed layout cannot carry: not 1 to 200 printable ASCII bytes without a
// double quote, ending with a backslash, not a drive path, an empty, "." or ".." component, or a
// result above 4,096 bytes. That is not an error: such a folder simply has no shortcut.
std::optional<std::string> build_shell_link_bytes(std::string_view install_dir);

// The shortcut of this machine's install folder (its system drive path), or none.
base::Result<std::optional<std::string>, migration::MigrationError> build_start_menu_shortcut();

// "Quorvan\Quorvan.lnk" in the Start menu's Programs folder of all users, made to hold exactly
// the built bytes (a folder without a shortcut needs none).
base::Result<void, migration::MigrationError> create_start_menu_shortcut();

// Deletes the shortcut only when it holds exactly the built bytes (one the user changed stays),
// then removes its folder when empty. A missing folder or shortcut is success.
base::Result<void, migration::MigrationError> remove_start_menu_shortcut();

// True only when the shortcut exists, is protected as the installer leaves it and holds exactly
// the built bytes; it reads and never writes.
bool verify_start_menu_shortcut();

}  // namespace quorvan::quorvan_enrollment
