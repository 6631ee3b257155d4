#pragma once

// The user's clipboard, text only. The desktop is a model under the machine root's "desktop"
// folder: the text put on the clipboard is the file "clipboard" there, replaced whole. Safe from
// any thread; the window's own clipboard is never touched.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::platform {

// Fails with the system's text; the model's fault "clipboard.set" makes it fail with that code.
base::Status set_clipboard_text(std::string_view text);
// What the clipboard holds now; none when it holds no text.
std::optional<std::string> clipboard_text();

}  // namespace quorvan::platform
