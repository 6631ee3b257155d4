#include "client_gui/gen2_frame_seams.hpp"

#include "client_core/routing/gen2_routing_states.hpp"
#include "client_gui/gen2_routing_view.hpp"

namespace quorvan::client_gui {

namespace cc = client_core;

void sync_gen2_flags(Gen2RoutingController& flags, const Gen2RoutingView* view) {
  if (view == nullptr) {
    flags.stop_confirmed = true;
    flags.session_active = false;
    return;
  }
  const auto& controller = view->controller;
  flags.stop_confirmed = controller.stop_confirmed;
  flags.session_active = controller.routing_active;
  flags.routing_was_active = flags.routing_was_active || controller.ever_acknowledged;
}

void clear_gen2_controller_state(Gen2RoutingView* view) {
  if (view != nullptr) cc::clear_gen2_controller_state(view->controller, cc::Gen2Clock::now());
}

GameCardTables gen2_card_tables(const Gen2RoutingView* view,
                                const client_core::AutoRoutingSettings& settings) {
  return gen2_card_tables(view, settings, cc::Gen2Clock::now());
}

GameCardTables gen2_card_tables(const Gen2RoutingView* view,
                                const client_core::AutoRoutingSettings& settings,
                                client_core::Gen2Instant now) {
  GameCardTables tables;
  if (view == nullptr) return tables;
  auto status = cc::gen2_status_banner_text(view->controller, settings, now);
  tables.states = std::move(status.game_states);
  tables.routes = std::move(status.udp_routes);
  tables.route_change_pending = std::move(status.route_change_pending);
  for (const auto& [slug, metrics] : status.udp_route_metrics) tables.latency_ms[slug] = metrics.ping_ms;
  return tables;
}

}  // namespace quorvan::client_gui
