// The desktop client: one window per login session.

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "client_gui/client_app.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/window/single_instance.hpp"
#include "client_gui/ui_demo.hpp"
#include "platform/model/user_interaction.hpp"

namespace gui = quorvan::client_gui;
namespace platform = quorvan::platform;

namespace {

// A client that cannot start says so, on standard error for whoever started it and in a message
// box for the player, who has no console, and ends with 1.
int cannot_start(const std::string& why) {
  std::fprintf(stderr, "Error: %s\n", why.c_str());
  (void)platform::show_message_box(gui::kAppName, why,
                                   platform::kMbOk | platform::kMbIconError |
                                       platform::kMbSetForeground);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  // Restart registration with the restart manager has no counterpart on this desktop.
  // The demonstration runs alone: no instance check, runtime, settings or account.
  for (const auto& argument : arguments) {
    if (argument == gui::kUiDemoArgument) {
      return gui::run_ui_demo(std::span(arguments).subspan(1));
    }
  }

  auto claimed = gui::claim_single_instance();
  if (!claimed) return cannot_start(claimed.error().message);
  auto instance = std::move(*claimed);
  if (!instance) return 0;

  auto window = gui::GuiWindow::open(gui::main_window_options());
  if (!window) {
    return cannot_start("Quorvan could not open its window: " + window.error().message);
  }
  auto app = gui::create_client_app(**window, gui::client_app_config(std::move(arguments)));
  if (!app) return cannot_start(app.error().message);
  (*window)->run([&](quorvan::client_gui::GuiWindow& w) { gui::run_client_frame(**app, w); });
  const bool relaunch = (**app).update.relaunch_through_launcher;
  app->reset();
  window->reset();
  // The mutex is let go once the window has closed, before the launcher may start a client.
  instance.reset();
  if (relaunch) {
    if (auto started = gui::start_launcher_after_update(); !started) {
      std::fprintf(stderr, "Error: %s\n", started.error().message.c_str());
      return 1;
    }
  }
  return 0;
}
