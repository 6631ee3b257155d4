/*
 * Decides when game routing should run, tells a worker what is wanted, and turns the worker's
 * outcomes into a phase, a failure and timers. All of it lives in one Gen2Controller:
 * apply_worker_outcome folds in an outcome, and drive_controller compares the current inputs with
 * that state and fires due timers. A change of intent goes out through publish_desired_state,
 * which raises the selection revision, and outcomes carrying another revision are dropped. The
 * queries at the end read the kept acknowledgement and return pointers into it, valid only until
 * it is replaced.
 */
#include "client_core/routing/gen2_controller.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <variant>

#include "client_core/routing/gen2_routing_states.hpp"

namespace quorvan::client_core {

namespace up = gen2_update;
using namespace std::chrono_literals;
using Phase = ControllerPhase;

namespace {

// Each short retry that fires doubles the next wait up to the limit: 15, 30, 60, then 60 seconds
// again.
constexpr Gen2Duration kBackoffStart = 15s;
constexpr Gen2Duration kBackoffLimit = 60s;
constexpr Gen2Duration kSlowRetry = 300s;
constexpr Gen2Duration kRepublishWait = 60s;
constexpr Gen2Duration kUnavailableHold = 300s;
// The counters stop here rather than wrap, since a wrapped value could match an outcome meant for
// an older revision.
constexpr std::uint64_t kCounterLimit = std::numeric_limits<std::uint64_t>::max();

template <class T>
bool same_string_list(const std::vector<T>& list, std::string_view slug) {
  return std::any_of(list.begin(), list.end(), [&](const auto& s) { return s == slug; });
}

const api_types::V1Gen2ApplicationStatus* application_entry(const Gen2Controller& c,
                                                            std::string_view slug) {
  // Only an acknowledgement of the current session is searched, so an outdated one looks the same
  // as a game that is not listed.
  if (!is_gen2_acknowledgement_current(c)) return nullptr;
  for (const auto& app : c.acknowledgement->session.acknowledgement.applications) {
    if (app.slug == slug) return &app;
  }
  return nullptr;
}

// Starting routing, after the worker exists.
void restart_session(Gen2Controller& c, bool takeover) {
  // The generation, routing_active and takeover must be set before the publish at the end, because
  // the command is built from them.
  c.session_generation += 1;
  c.routing_active = true;
  c.takeover = takeover;
  c.accepted_games.clear();
  c.setup_failures.clear();
  c.retry_counts.clear();
  c.unlisted_streaks.clear();
  c.relisted_streaks.clear();
  c.setup_retry_interval = kBackoffStart;
  c.republish_at.reset();
  c.awaiting_fresh_outcome = false;
  publish_desired_state(c);
}

void start_routing(Gen2Controller& c, Gen2ControllerHost& host, bool takeover) {
  // If the worker cannot be started or the generation is used up, the session and the phase stay
  // as they were.
  if (!ensure_gen2_worker(c, host)) return;
  if (c.session_generation == kCounterLimit) return;
  restart_session(c, takeover);
  c.phase = Phase::Starting;
}

void backoff_retry(Gen2Controller& c, Gen2Instant now) {
  // A short retry already pending keeps its time, so repeated failures cannot push it away; a
  // pending slow one is replaced.
  if (!c.retry_at || c.retry_is_slow) {
    c.retry_at = now + c.retry_backoff;
    c.retry_is_slow = false;
  }
}

void slow_retry(Gen2Controller& c, Gen2Instant now) {
  // The mirror of backoff_retry: a pending slow retry keeps its time, and a short one gives way to
  // the 300 second wait.
  if (!(c.retry_at && c.retry_is_slow)) {
    c.retry_at = now + kSlowRetry;
    c.retry_is_slow = true;
  }
}

void clear_retry(Gen2Controller& c) {
  c.retry_at.reset();
  c.retry_is_slow = false;
}

bool some_selected_game_retrying(const Gen2Controller& c) {
  return std::any_of(c.selection.begin(), c.selection.end(), [&](const auto& game) {
    return setup_failure_still_retrying(c, game.slug);
  });
}

void apply_acknowledged(Gen2Controller& c, const Gen2ServiceSession& session, Gen2Instant now) {
  rebuild_accepted_games(c);
  // The queries read the kept acknowledgement: keep it first, with its receipt instant.
  c.acknowledgement = KeptAcknowledgement{session, now};
  const bool unavailable = std::any_of(c.selection.begin(), c.selection.end(), [&](const auto& g) {
    return gen2_game_unavailable(c, g.slug);
  });
  if (unavailable) {
    // The hold runs from the first reply that reports a selected game unavailable; later replies
    // do not extend it.
    if (!c.unavailable_hold_until) c.unavailable_hold_until = now + kUnavailableHold;
  } else {
    c.unavailable_hold_until.reset();
  }
  apply_acknowledgement_bookkeeping(c, now);
  if (some_selected_game_retrying(c)) {
    // The wait doubles each time it is armed, 15, 30, then 60 seconds. A refresh clears the
    // instant but not the interval, so the next failing reply waits longer; restart_session sets
    // it back to 15.
    if (!c.setup_retry_at) {
      c.setup_retry_at = now + c.setup_retry_interval;
      c.setup_retry_interval = std::min(c.setup_retry_interval * 2, kBackoffLimit);
    }
  } else {
    c.setup_retry_at.reset();
  }
  // One refresh serves both reasons, so it takes the earlier of the two instants that are set.
  if (c.unavailable_hold_until && c.setup_retry_at) {
    c.refresh_at = std::min(*c.unavailable_hold_until, *c.setup_retry_at);
  } else if (c.unavailable_hold_until) {
    c.refresh_at = c.unavailable_hold_until;
  } else {
    c.refresh_at = c.setup_retry_at;
  }
  // Kept apart from the acknowledgement, so it survives a later outcome that clears that one. The
  // next publish drops it.
  if (const auto* app = application_entry(c, kTolvarSlug);
      app && app->application &&
      std::holds_alternative<api_types::V1Gen2TcpReadyRestartRequired>(app->status.value)) {
    c.tolvar_application.emplace(*app, now);
  }
  c.phase = Phase::Acknowledged;
  c.acknowledged_since_stop = true;
  c.ever_acknowledged = true;
  clear_retry(c);
  c.republish_at.reset();
  c.retry_backoff = kBackoffStart;
}

// Setup mode, or having nothing saved, yields an empty selection.
void rebuild_selection(Gen2Controller& c) {
  std::vector<api_types::V1Gen2SelectedGame> next;
  if (c.saved_selection && !c.setup_mode) {
    next = c.saved_selection->selection.games;
    c.selection_source_revision = c.saved_selection->selection.revision;
  }
  // An unchanged selection is not published, because publishing would throw away the
  // acknowledgement it already has.
  if (selected_games_equal(next, c.selection)) return;
  c.selection = std::move(next);
  // While routing is off the new selection is only stored; the next publish carries it.
  if (c.routing_active) {
    c.republish_at.reset();
    c.awaiting_fresh_outcome = false;
    publish_desired_state(c);
    c.phase = Phase::Starting;
  }
}

}  // namespace

Gen2Controller new_gen2_controller(ScanProcessesFn scan, LocationTestFn location_test) {
  Gen2Controller c;
  c.scan_processes_fn = std::move(scan);
  c.location_test_fn = std::move(location_test);
  return c;
}

// The command is a full snapshot rather than a change, so the latest one alone describes what is
// wanted.
Gen2WorkerCommand desired_routing_state(const Gen2Controller& c) {
  Gen2WorkerCommand command;
  command.games = c.selection;
  command.stop_deadline = c.close_deadline;
  command.selection_generation = c.selection_revision;
  command.start_request = c.session_generation;
  command.nudge = c.force_stop_count;
  command.routing_wanted = c.routing_active;
  command.renew_registration = c.takeover;
  return command;
}

bool ensure_gen2_worker(Gen2Controller& c, Gen2ControllerHost& host) {
  if (c.worker_channel) return true;
  auto channel = std::make_shared<Gen2CommandChannel>();
  // The current state is queued before the worker starts, so it is there to be read from the
  // beginning. The channel is kept only after a successful start, and a failed start is therefore
  // tried afresh by the next call.
  channel->send(desired_routing_state(c));
  if (!c.outcome_slot) c.outcome_slot = std::make_shared<Gen2UpdateSlot>(host.repaint_handle());
  if (!host.start_worker(channel, c.outcome_slot)) return false;
  c.worker_channel = std::move(channel);
  return true;
}

// Everything tied to the former revision is cleared here. Callers must set the fields the command
// carries beforehand, and the phase and the awaiting flags afterwards. At the counter's limit
// nothing is sent and the result is false.
bool publish_desired_state(Gen2Controller& c) {
  c.tolvar_application.reset();
  if (c.selection_revision == kCounterLimit) {
    c.acknowledgement.reset();
    c.phase = Phase::SelectionUnreadable;
    return false;
  }
  c.selection_revision += 1;
  c.acknowledgement.reset();
  c.failure.reset();
  c.refresh_at.reset();
  c.unavailable_hold_until.reset();
  c.setup_retry_at.reset();
  c.unlisted_streaks.clear();
  c.relisted_streaks.clear();
  c.awaiting_fresh_acknowledgement = false;
  // Without a worker there is nothing to stop, so the stop counts as confirmed at once; otherwise
  // it waits for a Stopped or Idle outcome.
  c.stop_confirmed = !c.worker_channel;
  if (c.worker_channel) c.worker_channel->send(desired_routing_state(c));
  return true;
}

void rebuild_accepted_games(Gen2Controller& c) {
  c.accepted_games.clear();
  for (const auto& game : c.selection) {
    c.accepted_games[game.slug] = RouteChoice{game.route_city, game.relay_path};
  }
}

void clear_gen2_controller_state(Gen2Controller& c, Gen2Instant now) {
  if (c.routing_active) {
    // Routing is turned off and the selection emptied before publishing, so the command itself
    // asks for the stop. The instant kept below starts the wait that drive_controller applies
    // before a new start.
    c.routing_active = false;
    c.takeover = false;
    c.selection.clear();
    publish_desired_state(c);
    c.phase = Phase::Stopping;
    c.stop_pending_since = now;
    c.force_stop_requested = false;
  }
  c.failure.reset();
  c.acknowledgement.reset();
  clear_retry(c);
  c.awaiting_fresh_outcome = false;
  c.republish_at.reset();
  c.refresh_at.reset();
  c.unavailable_hold_until.reset();
  c.setup_retry_at.reset();
  c.setup_failures.clear();
  c.retry_counts.clear();
  c.unlisted_streaks.clear();
  c.relisted_streaks.clear();
  c.setup_retry_interval = kBackoffStart;
  c.awaiting_fresh_acknowledgement = false;
}

void apply_worker_outcome(Gen2Controller& c, const std::optional<std::string>& account_identity,
                          Gen2Instant now) {
  // Handled before the slot is read: if routing was active, the clear publishes a new revision,
  // and an outcome waiting from the earlier account then fails the revision check below.
  if (account_identity != c.account_identity) {
    clear_gen2_controller_state(c, now);
    c.account_identity = account_identity;
    c.retry_backoff = kBackoffStart;
  }
  if (!c.outcome_slot) return;
  auto taken = c.outcome_slot->take();
  if (!taken) return;
  auto& [outcome, revision] = *taken;
  if (revision != c.selection_revision) return;
  // After a timed republish or refresh, interim outcomes are held back so the phase on show stays
  // put. Starting is ignored, SelectionApplied is ignored only when an acknowledgement is awaited,
  // and Stopping just withdraws the stop confirmation. Any other outcome ends the wait and is
  // applied.
  if (c.awaiting_fresh_outcome && c.routing_active) {
    if (std::holds_alternative<up::Starting>(outcome)) return;
    if (std::holds_alternative<up::SelectionApplied>(outcome) && c.awaiting_fresh_acknowledgement) {
      return;
    }
    if (std::holds_alternative<up::Stopping>(outcome)) {
      c.stop_confirmed = false;
      return;
    }
    c.awaiting_fresh_outcome = false;
    c.awaiting_fresh_acknowledgement = false;
  }
  c.acknowledgement.reset();
  c.failure.reset();
  if (std::holds_alternative<up::Stopping>(outcome)) {
    // Only the first Stopping sets the instant, so repeated ones do not restart the wait for a
    // stop.
    if (!c.stop_pending_since) c.stop_pending_since = now;
  } else {
    c.stop_pending_since.reset();
    c.force_stop_requested = false;
  }
  const auto* failed = std::get_if<up::Failed>(&outcome);
  // These outcomes end a run of growing waits. A Failed without a service issue is left out, so
  // its retries go on from 15 to 30 to 60 seconds.
  if (std::holds_alternative<up::SelectionApplied>(outcome) ||
      std::holds_alternative<up::Refused>(outcome) ||
      std::holds_alternative<up::SelectionNotApplied>(outcome) ||
      std::holds_alternative<up::RetryScheduled>(outcome) ||
      (failed && failed->failure.service_issue)) {
    c.retry_backoff = kBackoffStart;
  }
  // Most outcomes count only while routing is wanted, Stopped and Idle only while it is not;
  // Stopping applies in both cases.
  const bool active = c.routing_active;
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, up::Starting>) {
          if (!active) return;
          clear_retry(c);
          c.phase = Phase::Starting;
        } else if constexpr (std::is_same_v<K, up::SelectionApplied>) {
          if (!active) return;
          rebuild_accepted_games(c);
          clear_retry(c);
          c.republish_at.reset();
          c.phase = Phase::Starting;
        } else if constexpr (std::is_same_v<K, up::StatusReply>) {
          if (!active) return;
          apply_acknowledged(c, kind.session, now);
        } else if constexpr (std::is_same_v<K, up::Stopped> || std::is_same_v<K, up::Idle>) {
          if (active) return;
          c.stop_confirmed = true;
          c.acknowledged_since_stop = false;
          c.closing_window_since.reset();
          if constexpr (std::is_same_v<K, up::Stopped>) c.ever_acknowledged = true;
          c.phase = Phase::Stopped;
        } else if constexpr (std::is_same_v<K, up::Failed>) {
          if (!active) return;
          RoutingFailure f{kind.failure.text, kind.failure.service_issue, kind.failure.attention};
          // Severity 0, or a failure that setup can fix while setup is running, gets the short
          // backoff; other failures wait 300 seconds.
          if (f.severity == 0 || (c.setup_running && f.setup_can_fix)) {
            backoff_retry(c, now);
          } else {
            slow_retry(c, now);
          }
          c.republish_at.reset();
          c.failure = std::move(f);
          c.phase = Phase::Failed;
        } else if constexpr (std::is_same_v<K, up::Refused>) {
          if (!active) return;
          if (!c.retry_at || !c.retry_is_slow) {
            c.retry_at = now + kSlowRetry;
            c.retry_is_slow = true;
          }
          c.republish_at.reset();
          c.phase = Phase::ClockWrong;
        } else if constexpr (std::is_same_v<K, up::SelectionNotApplied>) {
          if (!active) return;
          c.phase = Phase::SelectionNotApplied;
          clear_retry(c);
          // Repeated reports keep the first instant, so the republish still comes 60 seconds after
          // the first one.
          if (!c.republish_at) c.republish_at = now + kRepublishWait;
        } else if constexpr (std::is_same_v<K, up::Stopping>) {
          c.stop_confirmed = false;
          c.phase = Phase::Stopping;
        } else if constexpr (std::is_same_v<K, up::StatusDelayed>) {
          if (!active) return;
          // No retry is scheduled for a delayed or lost status, and a pending one is cancelled; a
          // later outcome moves the phase on.
          c.phase = Phase::Reconnecting;
          clear_retry(c);
        } else if constexpr (std::is_same_v<K, up::StatusLost>) {
          if (!active) return;
          c.phase = Phase::ServiceNotResponding;
          clear_retry(c);
        } else if constexpr (std::is_same_v<K, up::RetryScheduled>) {
          if (!active) return;
          c.phase = Phase::RoutingRestarting;
          clear_retry(c);
          c.republish_at.reset();
        }
      },
      outcome);
}

void drive_controller(Gen2Controller& c, const RoutingInputs& inputs, Gen2ControllerHost& host,
                      Gen2Instant now) {
  // A null state marks the first call, so the watcher is started once per controller.
  if (!c.service_state) {
    c.service_state = std::make_shared<std::atomic<std::uint8_t>>(0);
    host.start_service_watcher(c.service_watch_lock, c.service_watch, c.service_state);
  }
  c.signed_in = inputs.signed_in;
  c.busy = inputs.busy;
  c.setup_running = inputs.setup_running;
  // Start and end of setup are found by comparison with the previous call, so the stored value
  // must be updated after both tests.
  const bool setup_started = inputs.setup_running && !c.setup_was_running;
  const bool setup_ended = !inputs.setup_running && c.setup_was_running;
  if (setup_ended) c.setup_finished = true;
  c.setup_was_running = inputs.setup_running;

  const bool ready = inputs.signed_in && !inputs.paused && inputs.has_enabled_games &&
                     !inputs.busy && !c.selection_broken && c.saved_selection &&
                     !c.saved_selection->selection.games.empty();
  if (ready) {
    if (c.setup_mode) {
      c.setup_mode = false;
      rebuild_selection(c);
    }
  } else {
    // While setup runs and routing is not yet ready, setup mode keeps a session going with no
    // games. Becoming ready leaves that mode and loads the saved selection.
    const bool want_setup = inputs.signed_in && inputs.setup_running && !inputs.busy;
    if (want_setup != c.setup_mode) {
      c.setup_mode = want_setup;
      rebuild_selection(c);
    }
  }

  if (c.routing_active) {
    // The end of setup makes a pending retry due now but leaves its kind alone; the start of setup
    // also turns it into a short one.
    if (setup_ended && c.retry_at) c.retry_at = now;
    if (setup_started) {
      if (c.phase == Phase::Failed) {
        // A failure of severity 1 is not hurried by setup starting; it keeps the retry it has.
        const bool elsewhere = c.failure && c.failure->severity == 1;
        if (!elsewhere && (c.retry_at || (c.failure && c.failure->setup_can_fix))) {
          c.retry_at = now;
          c.retry_is_slow = false;
        }
      } else if (c.retry_at) {
        c.retry_at = now;
        c.retry_is_slow = false;
      }
    }
  }

  bool timers = false;
  if (ready || c.setup_mode) {
    // The request is consumed whether or not it can be used. It takes effect only in a failed
    // session of severity 1 and is otherwise dropped.
    const bool takeover = std::exchange(c.takeover_requested, false);
    if (takeover && c.routing_active && c.phase == Phase::Failed && c.failure &&
        c.failure->severity == 1) {
      start_routing(c, host, true);
    } else if (c.routing_active) {
      timers = true;
    } else {
      // A start after a stop needs the confirmation, a forced stop, or 20 seconds of waiting.
      // Whole seconds are compared: 19.9 counts as 19 and still waits.
      const bool stop_long_pending =
          c.stop_pending_since &&
          std::chrono::duration_cast<std::chrono::seconds>(now - *c.stop_pending_since).count() >
              19;
      if (c.stop_confirmed || c.force_stop_requested || stop_long_pending) {
        start_routing(c, host, false);
      }
    }
  } else {
    c.takeover_requested = false;
    clear_retry(c);
    c.republish_at.reset();
    c.retry_backoff = kBackoffStart;
    if (c.routing_active) clear_gen2_controller_state(c, now);
  }

  if (timers) {
    // At most one timer fires per call, in the order republish, refresh, retry; another one that
    // is due waits for the next call.
    if (c.republish_at && now >= *c.republish_at) {
      c.republish_at.reset();
      if (publish_desired_state(c)) {
        c.phase = Phase::SelectionNotApplied;
        c.awaiting_fresh_outcome = true;
      }
    } else if (c.refresh_at && now >= *c.refresh_at && c.phase == Phase::Acknowledged) {
      c.refresh_at.reset();
      c.unavailable_hold_until.reset();
      c.setup_retry_at.reset();
      // Publishing clears the acknowledgement, so it is moved aside and put back, which keeps the
      // status on show while a fresh reply is awaited.
      auto kept = std::move(c.acknowledgement);
      if (publish_desired_state(c)) {
        for (const auto& [slug, failure] : c.setup_failures) {
          auto& count = c.retry_counts[slug];
          // The count stops at 65535 instead of wrapping to 0.
          if (count < std::numeric_limits<std::uint16_t>::max()) count += 1;
        }
        c.acknowledgement = std::move(kept);
        c.phase = Phase::Acknowledged;
        c.awaiting_fresh_outcome = true;
        c.awaiting_fresh_acknowledgement = true;
      }
    } else if (c.retry_at && now >= *c.retry_at) {
      c.retry_at.reset();
      const bool slow = std::exchange(c.retry_is_slow, false);
      if (!slow) {
        c.retry_backoff = std::min(c.retry_backoff * 2, kBackoffLimit);
        start_routing(c, host, false);
      } else if (ensure_gen2_worker(c, host) && c.session_generation != kCounterLimit) {
        // A slow retry runs behind the failure on show. Restarting clears the failure, so it is
        // saved with the phase and restored until a fresh outcome arrives.
        const auto phase = c.phase;
        auto failure = c.failure;
        restart_session(c, false);
        c.phase = phase;
        c.failure = std::move(failure);
        c.awaiting_fresh_outcome = true;
      }
    }
  }

  if (inputs.signed_in && !inputs.paused && !inputs.busy && !inputs.setup_running &&
      c.routing_active && !c.selection.empty()) {
    // The watch data is shared with the watcher, so it is read under its lock.
    std::lock_guard lock(*c.service_watch_lock);
    if (c.service_watch->observed_at) {
      // Due 6 seconds after the observation and at least 60 after the last start: observed at 100
      // and last started at 70 gives max(106, 130) = 130.
      Gen2Instant due = *c.service_watch->observed_at + 6s;
      if (c.measurement_started_at) due = std::max(due, *c.measurement_started_at + 60s);
      if (now >= due) {
        c.measurement_started_at = now;
        host.start_stop_follow_up();
      } else {
        host.repaint_after(due - now);
      }
    }
  }

  std::optional<Gen2Instant> next;
  for (const auto& at : {c.retry_at, c.republish_at, c.refresh_at}) {
    if (at && (!next || *at < *next)) next = at;
  }
  // Asks for a wake-up at the earliest timer; one already overdue asks for it immediately.
  if (next) host.repaint_after(*next > now ? *next - now : Gen2Duration::zero());
}

std::optional<Gen2RouteContext> gen2_route_context(const Gen2Controller& c, std::string_view slug,
                                                   Gen2Instant now) {
  if (!c.acknowledgement || !c.routing_active) return std::nullopt;
  // Stricter than the other queries: the reply may be at most 10 seconds old, and the game needs
  // both a UDP route and a ready application in it.
  if (now - c.acknowledgement->received_at > 10s) return std::nullopt;
  const auto* notice = current_gen2_notice(c);
  if (!notice) return std::nullopt;
  const auto route = notice->udp_routes.find(std::string(slug));
  if (route == notice->udp_routes.end()) return std::nullopt;
  const auto& ack = c.acknowledgement->session.acknowledgement;
  if (ack.state != api_types::V1Gen2AcknowledgementState::accepted_data) return std::nullopt;
  const auto* app = application_entry(c, slug);
  if (!app || !app->application ||
      !std::holds_alternative<api_types::V1Gen2TcpReadyRestartRequired>(app->status.value)) {
    return std::nullopt;
  }
  return Gen2RouteContext{route->second.destination, *app};
}

bool is_gen2_acknowledgement_current(const Gen2Controller& c) {
  return c.acknowledgement && c.session_current(c.acknowledgement->session);
}

bool gen2_game_listed(const Gen2Controller& c, std::string_view slug) {
  return application_entry(c, slug) != nullptr;
}

bool gen2_game_unavailable(const Gen2Controller& c, std::string_view slug) {
  return is_gen2_acknowledgement_current(c) &&
         same_string_list(c.acknowledgement->session.acknowledgement.unavailable_games, slug);
}

bool gen2_game_has_application(const Gen2Controller& c, std::string_view slug) {
  const auto* app = application_entry(c, slug);
  return app && app->application.has_value();
}

std::optional<Gen2Duration> gen2_restart_window_left(const Gen2Controller& c,
                                                     std::string_view slug, Gen2Instant now) {
  if (!is_gen2_acknowledgement_current(c)) return std::nullopt;
  const auto* app = application_entry(c, slug);
  if (!app) return std::nullopt;
  const auto* ready = std::get_if<api_types::V1Gen2TcpReadyRestartRequired>(&app->status.value);
  if (!ready) return std::nullopt;
  // Takes 100 ms off the reported window: 1000 ms received at t ends at t + 900, so 600 ms are
  // left 300 ms later. A report of 100 ms or less gives no window.
  const auto window = std::chrono::milliseconds(ready->remaining_ms) - 100ms;
  if (window <= Gen2Duration::zero()) return std::nullopt;
  const auto deadline = c.acknowledgement->received_at + window;
  if (deadline <= now) return std::nullopt;
  return deadline - now;
}

Gen2Duration gen2_status_age(const Gen2Controller& c, Gen2Instant now) {
  // Zero also stands for having no acknowledgement, so it does not by itself mean a fresh status.
  if (!c.acknowledgement || now < c.acknowledgement->received_at) return Gen2Duration::zero();
  return now - c.acknowledgement->received_at;
}

const api_types::V1Gen2Notice* current_gen2_notice(const Gen2Controller& c) {
  if (!is_gen2_acknowledgement_current(c)) return nullptr;
  const auto& notice = c.acknowledgement->session.acknowledgement.notice;
  return notice ? &*notice : nullptr;
}

bool notice_routes_via_relay(const api_types::V1Gen2Notice& notice, std::string_view slug) {
  const auto route = notice.udp_routes.find(std::string(slug));
  return route != notice.udp_routes.end() && !route->second.relays.empty();
}

bool notice_has_relay_figures(const api_types::V1Gen2Notice& notice, std::string_view slug) {
  return std::any_of(notice.relay_quality.begin(), notice.relay_quality.end(), [&](const auto& q) {
    // A loss above 1000 permille, more than everything sent, cannot be a measurement and counts as
    // no figure; measured_relay_metrics applies the same limit.
    return q.slug == slug && q.metrics.loss_permille <= 1000;
  });
}

std::optional<api_types::V1Gen2RelayMetrics> measured_relay_metrics(
    const api_types::V1Gen2MapDestination& route) {
  if (!route.relay_metrics || route.relay_metrics->loss_permille > 1000) return std::nullopt;
  return route.relay_metrics;
}

}  // namespace quorvan::client_core
