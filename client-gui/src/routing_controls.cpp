#include "client_gui/routing_controls.hpp"

#include <imgui.h>

#include <chrono>

#include "client_core/gen2_stop_requests.hpp"
#include "client_gui/gen2_routing_view.hpp"
#include "client_gui/theme.hpp"

namespace quorvan::client_gui {

namespace cc = client_core;

RoutingControlButtons routing_control_buttons(const cc::Gen2Controller& c,
                                              const cc::AutoRoutingSettings& settings,
                                              bool compact) {
  RoutingControlButtons buttons;
  const bool in_use_elsewhere = c.routing_active && c.phase == cc::ControllerPhase::Failed &&
                                c.failure && c.failure->severity == 1 &&
                                (!settings.paused || c.setup_mode);
  if (in_use_elsewhere) {
    buttons.takeover = "Use on this PC";
  } else if (c.signed_in && (settings.paused || !settings.games.empty())) {
    if (compact) {
      buttons.pause = settings.paused ? "Resume optimization" : "Pause optimization";
    } else {
      buttons.pause = settings.paused ? "Resume routing" : "Pause routing";
    }
  }
  if (cc::gen2_stop_pending(c) && !c.force_stop_requested && !c.close_deadline) {
    buttons.stop = compact ? "Stop now" : "Turn routing off now";
  }
  return buttons;
}

void take_routing_over(cc::Gen2Controller& c) { c.takeover_requested = true; }

bool toggle_routing_pause(cc::Gen2Controller& c, cc::AutoRoutingSettings& settings) {
  // Pausing while a stop is still pending gives that stop up at once.
  if (!settings.paused) cc::force_stop(c);
  settings.paused = !settings.paused;
  return true;
}

bool routing_controls(Gen2RoutingView* view, cc::AutoRoutingSettings& settings, bool enabled,
                      bool compact) {
  if (view == nullptr) return false;
  auto& c = view->controller;
  const RoutingControlButtons buttons = routing_control_buttons(c, settings, compact);
  auto place = [&](std::string_view text) {
    theme::ThemedButton button = theme::secondary_button(text);
    button.min_size = ImVec2(ImGui::GetContentRegionAvail().x, compact ? 34 : button.min_size.y);
    return theme::add_enabled_button(enabled, button);
  };
  bool changed = false;
  if (buttons.takeover) {
    if (place(*buttons.takeover)) take_routing_over(c);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kTakeoverHint.data());
  }
  if (buttons.pause && place(*buttons.pause)) changed = toggle_routing_pause(c, settings);
  if (buttons.stop && place(*buttons.stop)) cc::force_stop(c);
  if (view->host) view->host->repaint_after(std::chrono::milliseconds(250));
  return changed;
}

}  // namespace quorvan::client_gui
