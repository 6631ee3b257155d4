#include "routing_controls.hpp"

#include <imgui.h>

#include <chrono>

#include "client_core/routing/gen2_routing_controls.hpp"
#include "client_gui/gen2_routing_view.hpp"
#include "client_gui/widgets/theme.hpp"

namespace quorvan::client_gui {

namespace cc = client_core;

bool routing_controls(Gen2RoutingView* view, cc::AutoRoutingSettings& settings, bool enabled,
                      bool compact) {
  if (view == nullptr) return false;
  auto& c = view->controller;
  const cc::RoutingControlButtons buttons = cc::routing_control_buttons(c, settings, compact);
  auto place = [&](std::string_view text) {
    theme::ThemedButton button = theme::secondary_button(text);
    button.min_size = ImVec2(ImGui::GetContentRegionAvail().x, compact ? 34 : button.min_size.y);
    return theme::add_enabled_button(enabled, button);
  };
  bool changed = false;
  if (buttons.take_over) {
    if (place(cc::kTakeOverLabel)) c.takeover_requested = true;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", cc::kTakeOverHint.data());
  }
  if (buttons.pause_label && place(*buttons.pause_label)) {
    cc::press_pause_switch(c, settings);
    changed = true;
  }
  if (buttons.stop_label && place(*buttons.stop_label)) cc::force_stop(c);
  if (view->host) view->host->repaint_after(std::chrono::milliseconds(250));
  return changed;
}

}  // namespace quorvan::client_gui
