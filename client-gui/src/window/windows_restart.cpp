/*
 * Keeps a session end, reported through the window's callback, in one process-wide atomic flag
 * that starts false and is never cleared here.
 */
#include "client_gui/window/windows_restart.hpp"

namespace quorvan::client_gui {

std::atomic<bool>& session_ending() {
  static std::atomic<bool> flag{false};
  return flag;
}

base::Result<void> register_shutdown_handler(client_gui::GuiWindow& window) {
  auto watched = window.on_session_end([] { session_ending().store(true); });
  if (!watched) return base::fail(std::string(kShutdownHandlerFailed));
  return {};
}

}  // namespace quorvan::client_gui
