/*
 * Brings a window that is closing back into view when the stop takes long, and shows what the
 * program is waiting for. The start time and the restored flag live in the controller and are
 * shared by the delayed and the immediate path, so whichever acts first keeps the other from
 * raising the window again.
 */
#include "client_gui/views/close_screen.hpp"

#include <imgui.h>

#include "client_gui/views/busy_screens.hpp"
#include "client_gui/widgets/theme.hpp"

namespace quorvan::client_gui {
namespace {

constexpr std::chrono::milliseconds kCloseRepaint{100};
constexpr std::string_view kClosesOnConfirmation =
    "Quorvan closes once the route service confirms that routing stopped.";

// The flag is set even when there is no command to run, so the attempt counts as made either way.
void bring_back(client_core::Gen2Controller& c, const ClosingWindowCommands& window) {
  c.closing_window_restored = true;
  if (window.bring_back) window.bring_back();
}

}  // namespace

// Both commands hold the window by reference and must not be used after it is gone.
ClosingWindowCommands closing_window_commands(client_gui::GuiWindow& window) {
  return {[&window] {
            window.restore();
            window.set_visible(true);
            window.request_attention();
          },
          [&window](std::chrono::milliseconds delay) { window.repaint_after(delay); }};
}

// The first call only starts the clock and clears a flag left from an earlier closing. Later calls
// compare the time waited, cut down to whole seconds, so 2.9 s counts as 2.
void restore_closing_window(client_core::Gen2Controller& c, const ClosingWindowCommands& window,
                            client_core::Gen2Instant now) {
  if (!c.closing_window_since) {
    c.closing_window_since = now;
    c.closing_window_restored = false;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *c.closing_window_since);
  if (waited >= kCloseScreenRestoreAfter && !c.closing_window_restored) bring_back(c, window);
  if (window.repaint_after) window.repaint_after(kCloseRepaint);
}

void restore_closing_window_now(client_core::Gen2Controller& c,
                                const ClosingWindowCommands& window,
                                client_core::Gen2Instant now) {
  // With no start time yet, a restored flag belongs to an earlier closing and is ignored. With
  // one, a set flag means the window is already back.
  bool again = true;
  if (!c.closing_window_since) {
    c.closing_window_since = now;
  } else if (c.closing_window_restored) {
    again = false;
  }
  if (again) bring_back(c, window);
  if (window.repaint_after) window.repaint_after(kCloseRepaint);
}

// The views point to string literals and constants, so they stay valid after the return.
std::vector<std::string_view> close_screen_lines(const client_core::Gen2Controller& c) {
  if (c.stop_unconfirmed_at_close) {
    return {"Routing stop unconfirmed.",
            "Routing may take a moment to switch off, then your games connect directly.",
            kClosesOnConfirmation};
  }
  return {"Stopping game routing\u2026", kClosesOnConfirmation};
}

void show_close_screen(client_core::Gen2Controller& c, client_gui::GuiWindow& window,
                       client_core::Gen2Instant now) {
  restore_closing_window(c, closing_window_commands(window), now);
  const auto content = closing_screen_content(close_screen_lines(c));
  theme::full_window("##closing", theme::kCentralFill, ImVec2(28, 22), theme::WindowLayer::base,
                     content);
}

}  // namespace quorvan::client_gui
