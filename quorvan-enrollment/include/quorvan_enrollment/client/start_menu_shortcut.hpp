#pragma once

// The all-users Start-menu shortcut "Quorvan.lnk": its bytes are the one composition the client
// also writes for its user (api_types/start_menu_link.hpp), so the installer writes them with an
// exact write and the removal recognises its own shortcut byte for byte and leaves any other.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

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
