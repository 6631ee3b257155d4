#pragma once

// While the client closes it waits for the route service to confirm that routing stopped, behind
// the close screen; a long wait, or a stop that stays unconfirmed, brings the window back to the
// player once.

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "client_core/routing/gen2_controller.hpp"
#include "client_gui/window/gui_window.hpp"

namespace quorvan::client_gui {

inline constexpr std::chrono::seconds kCloseScreenRestoreAfter{10};

// What the close screen asks of the window.
struct ClosingWindowCommands {
  // Leaves the minimised state, becomes visible, and asks for the player's attention.
  std::function<void()> bring_back;
  std::function<void(std::chrono::milliseconds)> repaint_after;
};
ClosingWindowCommands closing_window_commands(client_gui::GuiWindow& window);

// Brings the window back once, 10 whole seconds after this first ran for the close.
void restore_closing_window(client_core::Gen2Controller& c, const ClosingWindowCommands& window,
                            client_core::Gen2Instant now);
// Brings the window back at once, unless it was brought back already.
void restore_closing_window_now(client_core::Gen2Controller& c,
                                const ClosingWindowCommands& window,
                                client_core::Gen2Instant now);

// The detail lines under "Closing Quorvan": three once the stop is unconfirmed at the close, else
// two.
std::vector<std::string_view> close_screen_lines(const client_core::Gen2Controller& c);

// Draws this frame's close screen over the whole window.
void show_close_screen(client_core::Gen2Controller& c, client_gui::GuiWindow& window,
                       client_core::Gen2Instant now);

}  // namespace quorvan::client_gui
