/*
 * Works out which routing buttons and diagnostic rows the interface shows, and carries button
 * presses back into the controller. Stop requests first record their intent in controller fields,
 * then either clear an active session or send the worker a newly computed desired state. The
 * diagnostic rows only read: they follow the order of the selection, prefer a fresh notice over
 * recorded setup failures, and end with the service watch's stop text, read under its lock.
 */
#include "client_core/routing/gen2_routing_controls.hpp"

#include <map>
#include <mutex>

#include "client_core/routing/gen2_routing_states.hpp"

namespace quorvan::client_core {

namespace {

using Phase = ControllerPhase;

// Also true outside the Stopping phase: with phase Idle, routing inactive and no confirmation yet,
// a stop is still outstanding. The same condition is written out in game_routing_state and
// gen2_status_banner_text, so a change here has to be made there too.
bool stop_pending(const Gen2Controller& c) {
  return c.phase == Phase::Stopping || (!c.routing_active && !c.stop_confirmed);
}

// The state is computed from the controller at the moment of the call, so callers set their flags
// before calling. Without a channel nothing is sent.
void tell_worker(Gen2Controller& c) {
  if (c.worker_channel) c.worker_channel->send(desired_routing_state(c));
}

std::string_view direct_reason_description(std::string_view reason) {
  static const std::map<std::string_view, std::string_view> descriptions = {
      {"tcp_breaker", "Repeated TCP relay connections failed"},
      {"udp_breaker", "UDP traffic could not be forwarded"},
      {"grant_refresh", "Routing grant renewal failed"},
      {"grant_expired", "Routing grant expired"},
      {"tcp_dispatcher", "TCP routing worker stopped"},
      {"udp_dispatcher", "UDP routing worker stopped"},
      {"publication_failed", "RouteService could not publish the route"},
      {"grant_expired_retry", "Routing grant expired; retrying automatically"},
      {"status_refused_retry", "Routing status check failed. Reconnecting automatically."},
      {"udp_dispatcher_retry", "UDP routing worker stopped; retrying automatically"},
      {"previous_owner_retiring", "Previous routing session was still closing"},
  };
  auto found = descriptions.find(reason);
  // An unknown code gets the general text; game_diagnostic_row appends the raw code, so it still
  // reaches the user.
  return found == descriptions.end() ? std::string_view("RouteService stopped routing")
                                     : found->second;
}

}  // namespace

RoutingControlButtons routing_control_buttons(const Gen2Controller& c,
                                              const AutoRoutingSettings& settings, bool compact) {
  RoutingControlButtons buttons;
  buttons.take_over = c.routing_active && c.phase == Phase::Failed && c.failure &&
                      c.failure->severity == 1 && (!settings.paused || c.setup_mode);
  // Take-over and pause exclude each other. With no games the pause button is hidden unless
  // routing is already paused, so a paused user can still resume.
  if (!buttons.take_over && c.signed_in && (settings.paused || !settings.games.empty())) {
    if (settings.paused) {
      buttons.pause_label = compact ? "Resume optimization" : "Resume routing";
    } else {
      buttons.pause_label = compact ? "Pause optimization" : "Pause routing";
    }
  }
  // These are the same conditions under which force_stop acts, so the button is not offered when a
  // press would do nothing.
  if (stop_pending(c) && !c.force_stop_requested && !c.close_deadline) {
    buttons.stop_label = compact ? "Stop now" : "Turn routing off now";
  }
  return buttons;
}

void press_pause_switch(Gen2Controller& c, AutoRoutingSettings& settings) {
  // Only pausing can force a stop, and only if one is already pending. With routing active and
  // phase Acknowledged, force_stop returns early and just the paused flag flips.
  if (!settings.paused) force_stop(c);
  settings.paused = !settings.paused;
}

void request_stop_for_close(Gen2Controller& c, Gen2Instant deadline) {
  // The first deadline wins; later close requests neither move it nor send anything.
  if (c.close_deadline) return;
  c.close_deadline = deadline;
  if (c.routing_active) {
    clear_gen2_controller_state(c, Gen2Clock::now());
    return;
  }
  tell_worker(c);
}

// Acts once per pending stop: the flag set here blocks repeats, and a close deadline blocks it
// altogether. Counter and flag change before the worker is told, so the state sent is computed
// with both.
void force_stop(Gen2Controller& c) {
  if (!stop_pending(c) || c.force_stop_requested || c.close_deadline) return;
  ++c.force_stop_count;
  c.force_stop_requested = true;
  tell_worker(c);
}

std::optional<GameDiagnosticRow> game_diagnostic_row(
    std::string_view slug, const std::vector<api_types::GameCatalogEntry>& catalogue,
    const api_types::V1Gen2Notice* notice, const Gen2Controller& c) {
  std::string name = "A game";
  for (const auto& entry : catalogue) {
    if (entry.slug == slug) {
      name = entry.display_name;
      break;
    }
  }
  // A direct-routing reason outranks a setup failure for the same game. With reason udp_breaker
  // the detail reads "UDP traffic could not be forwarded (udp_breaker)".
  if (notice != nullptr) {
    if (auto reason = notice->direct_reasons.find(std::string(slug));
        reason != notice->direct_reasons.end()) {
      return GameDiagnosticRow{
          name + " direct fallback",
          std::string(direct_reason_description(reason->second)) + " (" + reason->second + ")"};
    }
  }
  auto failure = c.setup_failures.find(std::string(slug));
  if (failure == c.setup_failures.end()) return std::nullopt;
  const auto& f = failure->second;
  // Records without a code come from apply_acknowledgement_bookkeeping, which adds them when a
  // selected game stays unlisted.
  std::string detail = f.code ? "code " + *f.code + " (" + f.step + "), attempt " +
                                    std::to_string(f.attempt)
                              : std::string("not set up by the route service (no code reported)");
  detail += setup_failure_still_retrying(c, slug) ? "; retrying automatically"
                                                  : "; automatic retries stopped";
  return GameDiagnosticRow{name + " setup", std::move(detail)};
}

std::vector<GameDiagnosticRow> routing_detail_rows(
    const Gen2Controller& c, const std::vector<api_types::GameCatalogEntry>& catalogue,
    Gen2Instant now) {
  const api_types::V1Gen2Notice* notice = nullptr;
  // A stale or inactive session leaves the notice null, and the rows then rest on setup failures
  // alone.
  if (c.acknowledgement && c.routing_active && c.phase == Phase::Acknowledged &&
      gen2_status_age(c, now) <= kNoticeFreshFor) {
    notice = current_gen2_notice(c);  // none unless the instance that answered still runs
  }
  std::vector<GameDiagnosticRow> rows;
  for (const auto& game : c.selection) {
    if (auto row = game_diagnostic_row(game.slug, catalogue, notice, c)) rows.push_back(std::move(*row));
  }
  std::lock_guard lock(*c.service_watch_lock);
  if (c.service_watch->stop_text) {
    rows.push_back({std::string(kServiceStopRowTitle), *c.service_watch->stop_text});
  }
  return rows;
}

// Returns true when the watch changed. It takes no lock itself, while routing_detail_rows reads
// stop_text under service_watch_lock, so a caller working on that shared watch has to hold it.
bool record_service_stop_observation(ServiceWatch& watch,
                                     const std::optional<std::string>& observation,
                                     Gen2Instant now, std::uint64_t unix_seconds) {
  // Repeating the same text keeps its first time: "X" at 100 and again at 105 still says 100.
  if (observation == watch.last_observation) return false;
  if (!observation) {
    // The row stays; only the follow-up that waits on the observation's time stops.
    watch.observed_at.reset();
    // Forgetting the last text lets the same observation count as new, with a new time, when it
    // comes back.
    watch.last_observation.reset();
    return true;
  }
  watch.observed_at = now;
  watch.stop_text = *observation + ", observed at " + std::to_string(unix_seconds) + " (Unix UTC)";
  watch.last_observation = observation;
  return true;
}

}  // namespace quorvan::client_core
