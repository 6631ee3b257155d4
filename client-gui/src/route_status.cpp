#include "client_gui/route_status.hpp"

#include <algorithm>

namespace quorvan::client_gui {
namespace {

bool is_routing_state(std::string_view state) {
  return state == "waiting_for_process" || state == "connecting_transport" || state == "active";
}

std::optional<LiveGame> live_game_of(const api_types::V1ServiceStatus& status) {
  if (!is_routing_state(status.state) || !status.game_slug || !status.route_lease) {
    return std::nullopt;
  }
  return LiveGame{*status.game_slug, *status.route_lease};
}

}  // namespace

void apply_status_reply(RouteStatusSlot& slot, std::uint64_t reply_number, StatusReply reply,
                        std::chrono::steady_clock::time_point now) {
  if (reply_number != slot.status_request) return;
  auto* status = std::get_if<api_types::V1ServiceStatus>(&reply);
  // The service echoes the number it was asked with in its watch section: another is stale.
  if (status && status->watch && status->watch->policy_revision != reply_number) return;
  slot.status_received_at = now;
  if (!status) {
    slot.status.reset();
    slot.derived_rows_valid = false;
    return;
  }
  slot.live_game = live_game_of(*status);
  slot.status = std::move(*status);
}

std::optional<LiveGame> live_route_of_status(const RouteStatusSlot& slot,
                                             std::chrono::steady_clock::time_point now) {
  if (!slot.status || now - slot.status_received_at > kLiveStatusAge) return std::nullopt;
  return live_game_of(*slot.status);
}

bool save_direct_instances(const client_core::InstanceRetryTracker& direct_play,
                           client_core::AutoRoutingSettings& settings) {
  auto current = client_core::tracked_direct_instances(direct_play);
  if (current == settings.direct_instances) return false;
  settings.direct_instances = std::move(current);
  return true;
}

bool clear_direct_instances(RouteStatusSlot& slot, client_core::AutoRoutingSettings& settings) {
  client_core::reset_instance_tracker(slot.direct_play);
  bool changed = save_direct_instances(slot.direct_play, settings);
  if (settings.paused) {
    settings.paused = false;
    changed = true;
  }
  slot.derived_rows_valid = false;
  return changed;
}

bool answer_location_prompt(RouteStatusSlot& slot, const client_core::Instance& instance,
                            bool remember, client_core::AutoRoutingSettings& settings,
                            std::uint64_t now_unix) {
  std::erase(slot.location_prompts, instance);
  if (!remember || !slot.status || !slot.status->watch) return false;
  auto facts = client_core::running_process_location(slot.status->watch, instance);
  if (!facts) return false;
  client_core::remember_verified_location(settings, instance.slug, *facts,
                                          client_core::LocationSource::confirmed, now_unix);
  slot.derived_rows_valid = false;
  return true;
}

}  // namespace quorvan::client_gui
