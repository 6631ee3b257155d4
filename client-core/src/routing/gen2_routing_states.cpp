/*
 * Keeps per-game setup records in step with the service's acknowledgements and turns controller
 * state into the state numbers and banner text the interface shows. The bookkeeping pass writes
 * the failure records, retry counts and streaks; the state functions only read what the last pass
 * left, so it has to run before they can reflect a new acknowledgement. The banner function asks
 * for a state per enabled game, then uses those states to decide which UDP routes to show.
 */
#include "client_core/routing/gen2_routing_states.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "api_types/wire_rules.hpp"

namespace quorvan::client_core {

using namespace std::chrono_literals;
using Phase = ControllerPhase;

namespace {

bool listed_in(const std::vector<std::string>& list, std::string_view slug) {
  return std::find(list.begin(), list.end(), slug) != list.end();
}

// Clears all four records together, so a later failure of this game starts with no old streak or
// used-up retry count.
void forget_game(Gen2Controller& c, const std::string& slug) {
  c.setup_failures.erase(slug);
  c.unlisted_streaks.erase(slug);
  c.relisted_streaks.erase(slug);
  c.retry_counts.erase(slug);
}

// Counts one more acknowledgement of the streak; true once it lasted two answers and 2 s.
bool count_streak(std::map<std::string, AckStreak>& streaks, const std::string& slug,
                  Gen2Instant now) {
  // A new entry starts at 0 and is raised to 1 at once, while its start time stays fixed. Calls at
  // 0 s, 1 s and 2 s give counts 1, 2 and 3, and only the last returns true.
  auto [it, inserted] = streaks.try_emplace(slug, AckStreak{now, 0});
  // The count stops at its maximum, since wrapping to 0 would make a long streak look new.
  if (it->second.count < std::numeric_limits<std::uint32_t>::max()) it->second.count += 1;
  return it->second.count >= 2 && now - it->second.since >= 2s;
}

// Two steps and two native codes are final. Any other failure, including one with no native code,
// counts as retryable.
bool not_retryable(const api_types::V1Gen2SetupFailure& failure, std::string_view step) {
  if (step == "publisher_unverified" || step == "catalogue_mismatch") return true;
  return failure.native && (*failure.native == 0x0C04 || *failure.native == 0x0C12);
}

}  // namespace

// Each call counts as one answer for the streaks, so it should run once per acknowledgement. For
// each game the first matching case decides and the rest are skipped.
void apply_acknowledgement_bookkeeping(Gen2Controller& c, Gen2Instant now) {
  std::set<std::string> selected;
  for (const auto& game : c.selection) selected.insert(game.slug);
  const auto outside = [&](const auto& entry) { return !selected.contains(entry.first); };
  // Games no longer selected lose their records, so selecting one again starts clean.
  std::erase_if(c.unlisted_streaks, outside);
  std::erase_if(c.relisted_streaks, outside);
  std::erase_if(c.setup_failures, outside);
  std::erase_if(c.retry_counts, outside);
  // Without a current acknowledgement the streaks are broken, but failures and retry counts stay,
  // because silence does not show that a game recovered.
  if (!is_gen2_acknowledgement_current(c)) {
    c.unlisted_streaks.clear();
    c.relisted_streaks.clear();
    return;
  }
  const auto& ack = c.acknowledgement->session.acknowledgement;
  const auto* notice = current_gen2_notice(c);
  for (const auto& slug : selected) {
    // A game in its restart window or unavailable may be missing from the listing without having
    // failed, so its history is dropped instead of counted.
    if (gen2_restart_window_left(c, slug, now) || gen2_game_unavailable(c, slug)) {
      forget_game(c, slug);
      continue;
    }
    // The notice already explains these games, and game_routing_state has its own results for
    // them.
    if (notice && (listed_in(notice->close_game_to_resume, slug) ||
                   listed_in(notice->game_files_changing, slug) ||
                   listed_in(notice->game_files_missing, slug) ||
                   listed_in(notice->playing_direct, slug))) {
      forget_game(c, slug);
      continue;
    }
    const auto failure = std::find_if(ack.setup_failures.begin(), ack.setup_failures.end(),
                                      [&](const auto& f) { return f.slug == slug; });
    if (failure != ack.setup_failures.end()) {
      const std::string step(api_types::name_gen2_failure_step(failure->step));
      // Assignment replaces an older record so code and attempt stay current, whereas try_emplace
      // below keeps the retries already counted.
      c.setup_failures[slug] = SetupFailureState{format_setup_failure_code(*failure, " / "), step,
                                                 failure->attempts, !not_retryable(*failure, step)};
      c.retry_counts.try_emplace(slug, 0);
      c.unlisted_streaks.erase(slug);
      c.relisted_streaks.erase(slug);
      continue;
    }
    if (!gen2_game_listed(c, slug)) {
      c.relisted_streaks.erase(slug);
      // One answer without the game is not enough. Once the streak holds, an entry without a code
      // is added, but a failure that already has a code is kept.
      if (count_streak(c.unlisted_streaks, slug, now)) {
        c.setup_failures.try_emplace(slug, SetupFailureState{});
        c.retry_counts.try_emplace(slug, 0);
      }
      continue;
    }
    c.unlisted_streaks.erase(slug);
    // Recovery needs the same proof as failure: one listing does not clear the record, which
    // avoids flicker. The retry count is left in place.
    if (c.setup_failures.contains(slug)) {
      if (count_streak(c.relisted_streaks, slug, now)) {
        c.setup_failures.erase(slug);
        c.relisted_streaks.erase(slug);
      }
    } else {
      c.relisted_streaks.erase(slug);
    }
  }
  // The interval returns to 15 s only when no selected game has a retry count left; one remaining
  // entry holds it.
  if (c.retry_counts.empty()) c.setup_retry_interval = 15s;
}

// More than two counted retries end it whatever the failure says. Below that, a failure without a
// code is still retrying, and a coded one must be retryable with attempt under 4: attempt 3 gives
// true, attempt 4 false.
bool setup_failure_still_retrying(const Gen2Controller& c, std::string_view slug) {
  const std::string key(slug);
  if (const auto count = c.retry_counts.find(key);
      count != c.retry_counts.end() && count->second > 2) {
    return false;
  }
  const auto failure = c.setup_failures.find(key);
  if (failure == c.setup_failures.end()) return false;
  return !failure->second.code || (failure->second.retryable && failure->second.attempt < 4);
}

// The checks run from the broadest condition to the narrowest and the first match wins, so moving
// one changes which state a game shows when several apply.
std::uint8_t game_routing_state(const Gen2Controller& c, std::string_view slug, bool paused,
                                Gen2Instant now) {
  // Pause hides every other condition; 9 means the stop is still outstanding or was unconfirmed at
  // close.
  if (paused) {
    const bool stop_pending = c.phase == Phase::Stopping ||
                              (!c.routing_active && !c.stop_confirmed) ||
                              c.stop_unconfirmed_at_close;
    return stop_pending ? 9 : 10;
  }
  // Comes before the selection check, so a missing Tolvar window wins over a location problem.
  if (slug == kTolvarSlug && c.tolvar_window_missing) return c.tolvar_window ? 1 : 0;
  if (const auto issue = selection_issue(c, slug);
      issue && *issue != SelectionIssue::Included && *issue != SelectionIssue::Disabled) {
    switch (*issue) {
      case SelectionIssue::NoLocation: return 5;
      case SelectionIssue::LocationMissing: return 17;
      default: return 19;
    }
  }
  // Phase Acknowledged can still land here when routing is inactive or the acknowledgement is
  // absent, hence its own case. Failed gives 4 only with a retry scheduled that is not a slow one.
  if (!c.acknowledgement || c.phase != Phase::Acknowledged || !c.routing_active) {
    switch (c.phase) {
      case Phase::Acknowledged: return 3;
      case Phase::Reconnecting:
      case Phase::ServiceNotResponding:
      case Phase::RoutingRestarting:
      case Phase::SelectionNotApplied: return 4;
      case Phase::ClockWrong:
      case Phase::SelectionUnreadable: return 19;
      case Phase::Failed: return c.retry_at && !c.retry_is_slow ? 4 : 19;
      case Phase::Stopping:
      case Phase::Stopped:
      case Phase::Idle:
      case Phase::Starting: return 2;
    }
    return 2;
  }
  // An answer exactly 2 s old still counts; anything older falls back to 3, and the checks below
  // do not run on outdated data.
  if (!is_gen2_acknowledgement_current(c) || gen2_status_age(c, now) > 2s) return 3;
  if (gen2_game_unavailable(c, slug)) return 19;
  const auto* notice = current_gen2_notice(c);
  if (notice && notice->routing_paused) return 4;
  const bool tolvar_cached = slug == kTolvarSlug && c.tolvar_window.has_value();
  if (gen2_restart_window_left(c, slug, now)) {
    if (notice && notice_routes_via_relay(*notice, slug)) return 8;
    // A relay measured for a game that got no routed reply yet: the game is running, its
    // connection is being checked, as for a Tolvar whose window is known.
    if (notice && notice_has_relay_figures(*notice, slug)) return 3;
    return tolvar_cached ? 3 : 7;
  }
  if (notice && listed_in(notice->playing_direct, slug)) {
    const auto reason = notice->direct_reasons.find(std::string(slug));
    // These four reasons give 14 instead of 13. Plain grant_expired gives 13, while
    // grant_expired_retry gives 14.
    if (reason != notice->direct_reasons.end() &&
        (reason->second == "grant_expired_retry" || reason->second == "udp_dispatcher_retry" ||
         reason->second == "status_refused_retry" || reason->second == "udp_breaker")) {
      return 14;
    }
    return 13;
  }
  if (c.setup_failures.contains(std::string(slug))) {
    return setup_failure_still_retrying(c, slug) ? 4 : 18;
  }
  if (notice) {
    if (listed_in(notice->close_game_to_resume, slug)) return 15;
    if (listed_in(notice->game_files_changing, slug)) return 16;
    if (listed_in(notice->game_files_missing, slug)) return 17;
  }
  // Reached only when no failure or notice explains the game, so an application or a known Tolvar
  // window means its connection is still being checked.
  if (gen2_game_has_application(c, slug)) return 3;
  if (tolvar_cached) return 3;
  return c.accepted_games.contains(std::string(slug)) ? 6 : 2;
}

}  // namespace quorvan::client_core

namespace quorvan::client_core {

Gen2SidebarStatus gen2_status_banner_text(const Gen2Controller& c,
                                          const AutoRoutingSettings& settings, Gen2Instant now) {
  Gen2SidebarStatus out;
  const bool stopping = c.phase == Phase::Stopping || (!c.routing_active && !c.stop_confirmed);
  // A forced stop is overdue at once; otherwise the wait must reach 20 whole seconds, so 19.9 s is
  // not enough.
  const bool stop_overdue =
      c.force_stop_requested ||
      (c.stop_pending_since &&
       std::chrono::duration_cast<std::chrono::seconds>(now - *c.stop_pending_since) >= 20s);
  if (c.stop_unconfirmed_at_close) {
    out.banner_text = "Quorvan couldn't confirm it paused.";
  } else if (stopping && stop_overdue) {
    out.banner_text = "Quorvan is still trying to pause.";
  } else {
    // A stop that is not yet overdue comes here too, and usually leaves the banner empty.
    switch (c.phase) {
      case Phase::ServiceNotResponding: out.banner_text = "Quorvan isn't responding. Retrying\u2026"; break;
      case Phase::ClockWrong:
        out.banner_text =
            "Your PC's clock is wrong. Turn on 'Set time automatically' in Windows Settings.";
        break;
      case Phase::Failed:
        if (c.failure) out.banner_text = c.failure->message;
        break;
      case Phase::SelectionUnreadable:
        out.banner_text = "Quorvan couldn't load My games. Restart the app.";
        break;
      default:
        if (c.phase == Phase::SelectionNotApplied && c.routing_active) {
          out.banner_text = "Quorvan couldn't update My games. Retrying\u2026";
        } else if (c.phase != Phase::Acknowledged && c.setup_running) {
          out.banner_text = "Setting up Quorvan on this PC\u2026";
        }
        break;
    }
  }
  for (const auto& [slug, game] : settings.games) {
    if (game.enabled) {
      // A disabled game that still has an application shows as disconnecting until the
      // acknowledgement drops it.
      out.game_states[slug] = game_routing_state(c, slug, settings.paused, now);
    } else if (c.stop_unconfirmed_at_close ||
               (c.acknowledgement && gen2_game_has_application(c, slug))) {
      out.game_states[slug] = kGameDisconnecting;
    } else {
      out.game_states[slug] = kGameDisconnected;
    }
  }
  for (const auto& game : c.selection) {
    if (route_choice_differs(game, c.accepted_games)) out.route_change_pending.insert(game.slug);
  }
  // Has to follow the loop that fills game_states: a route is shown only for a game whose state
  // came out as relay connected. Metrics are optional, so a route can appear without them.
  if (const auto* notice = current_gen2_notice(c)) {
    for (const auto& [slug, route] : notice->udp_routes) {
      const auto state = out.game_states.find(slug);
      if (state == out.game_states.end() || state->second != kGameRelayConnected) continue;
      out.udp_routes[slug] = {route};
      if (auto metrics = measured_relay_metrics(route)) out.udp_route_metrics[slug] = *metrics;
    }
  }
  return out;
}

}  // namespace quorvan::client_core
