#pragma once

// The sidebar's routing buttons over the Gen2 routing controller: take routing over from the
// other PC, pause or resume routing, and force a stop the route service has not confirmed.
// Window thread only.

#include <optional>
#include <string_view>

#include "client_core/saved_library.hpp"
#include "client_core/gen2_controller.hpp"

namespace quorvan::client_gui {

struct Gen2RoutingView;

// Which buttons show, with their labels; none where a button is absent.
struct RoutingControlButtons {
  std::optional<std::string_view> takeover;
  std::optional<std::string_view> pause;
  std::optional<std::string_view> stop;
  friend bool operator==(const RoutingControlButtons&, const RoutingControlButtons&) = default;
};
inline constexpr std::string_view kTakeoverHint = "Stops Quorvan on the other PC";

RoutingControlButtons routing_control_buttons(const client_core::Gen2Controller& c,
                                              const client_core::AutoRoutingSettings& settings,
                                              bool compact);

// The button actions, each on the controller and the settings; `pause_clicked` is true when the
// settings changed (the caller then saves them).
void take_routing_over(client_core::Gen2Controller& c);
bool toggle_routing_pause(client_core::Gen2Controller& c,
                          client_core::AutoRoutingSettings& settings);

// Draws the buttons, full width; disabled ones are dimmed. Asks for a repaint in 250 ms every
// call. True when the player flipped the pause switch.
bool routing_controls(Gen2RoutingView* view, client_core::AutoRoutingSettings& settings,
                      bool enabled, bool compact);

}  // namespace quorvan::client_gui
