// The desktop client: one window per login session.

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "client_gui/client_app.hpp"
#include "client_gui/single_instance.hpp"
#include "client_gui/ui_demo.hpp"
#include "platform/gui_window.hpp"

namespace gui = quorvan::client_gui;

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  // Restart registration with the restart manager has no counterpart on this desktop.
  // The demonstration runs alone: no instance check, runtime, settings or account.
  for (const auto& argument : arguments) {
    if (argument == gui::kUiDemoArgument) {
      return gui::run_ui_demo(std::span(arguments).subspan(1));
    }
  }

  auto instance = gui::claim_single_instance();
  if (!instance) return 0;

  auto window = quorvan::platform::GuiWindow::open(gui::main_window_options());
  if (!window) {
    std::fprintf(stderr, "Error: %s\n", window.error().message.c_str());
    return 1;
  }
  auto app = gui::create_client_app(**window, gui::client_app_config(std::move(arguments)));
  if (!app) {
    std::fprintf(stderr, "Error: %s\n", app.error().message.c_str());
    return 1;
  }
  (*window)->run([&](quorvan::platform::GuiWindow& w) { gui::run_client_frame(**app, w); });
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
