#pragma once

// The Start-menu shortcut "Quorvan.lnk": its Shell Link bytes are built here, deterministically,
// from the install folder, so the installer writes them with an exact write and the removal can
// recognise its own shortcut byte for byte and leave any other alone.

#include <optional>
#include <string>
#include <string_view>

namespace quorvan::quorvan_enrollment {

inline constexpr std::size_t kShortcutLimit = 4'096;

// The shortcut that starts "<install_dir>\Quorvan.exe" with `install_dir` as its working folder.
// None for a folder the fixed layout cannot carry: not 1 to 200 printable ASCII bytes without a
// double quote, ending with a backslash, not a drive path, an empty, "." or ".." component, or a
// result above 4,096 bytes. That is not an error: such a folder simply has no shortcut.
std::optional<std::string> build_shell_link_bytes(std::string_view install_dir);

}  // namespace quorvan::quorvan_enrollment
