#pragma once

// The client never holds up the end of a login session: the question whether it may end is
// answered yes at once, and when it really ends the process-wide `session_ending` flag is raised
// and a frame requested, so the window closes without waiting for the route service. Restart
// registration has no counterpart on this desktop: the program entry registers nothing.

#include <atomic>

#include "base/result.hpp"
#include "client_gui/window/gui_window.hpp"

namespace quorvan::client_gui {

inline constexpr std::string_view kShutdownHandlerFailed =
    "Could not register Quorvan's Windows shutdown handler";

// Clear at start, raised once the session ends, never cleared.
std::atomic<bool>& session_ending();

// Watches the window's session for its end; the application creator calls it first, and fails
// with its failure.
base::Result<void> register_shutdown_handler(client_gui::GuiWindow& window);

}  // namespace quorvan::client_gui
