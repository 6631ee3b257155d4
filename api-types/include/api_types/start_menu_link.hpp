#pragma once

// The Start-menu shortcut "Quorvan.lnk" as Shell Link bytes, composed deterministically from the
// install folder alone (no times, volume serial or other machine state): the installer writes it
// for all users and the client for its user, and each recognises its own shortcut byte for byte.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::api_types {

inline constexpr std::size_t kStartMenuLinkLimit = 4'096;

// The shortcut that starts "<install_dir>\Quorvan.exe" with `install_dir` as its working folder.
// None for a folder the fixed layout cannot carry: not 1 to 200 printable ASCII bytes without a
// double quote or slash, ending with a backslash, not a drive path, an empty, "." or ".."
// component, or a result above 4,096 bytes. That is not an error: such a folder has no shortcut.
std::optional<std::string> build_start_menu_link(std::string_view install_dir);

}  // namespace quorvan::api_types
