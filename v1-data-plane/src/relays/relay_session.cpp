/*
 * Holds the logic of a relay session that keeps one primary path, a standby and for a time a
 * candidate to replace the primary. A path enters through attach_session_path and carries the
 * flows once queue_path_activation has made it primary under a new generation. evaluate_path_need
 * tells the tracker which path to ask for, and evaluate_path_switch weighs the measured health of
 * those attached. Both work on the shared session state, whose counters and roles
 * publish_session_status sends to the handle. Offers for new paths are judged separately by
 * check_path_offer.
 */
#include "v1_data_plane/relays/relay_session.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "v1_data_plane/catalog.hpp"
#include "v1_data_plane/route_sets/route_set_claims.hpp"

namespace quorvan::v1_data_plane {

namespace {

api_types::V1MultipathStatus initial_status() {
  api_types::V1MultipathStatus status;
  status.standby_state = "needed";
  status.recovery_state = "unprotected";
  return status;
}

// Either pointer may be null, as in a path that was not fully set up.
void stop_path(RelayPath& path) {
  if (path.writer) path.writer->close();
  if (path.transport) path.transport->stop();
}

// Does no more than stop and forget the path. The caller must deal with session.primary and
// session.pending_switch if they name this ID, or they would point to a path that is gone.
void erase_path(RelaySession& session, std::uint64_t id) {
  auto it = session.paths.find(id);
  if (it == session.paths.end()) return;
  stop_path(it->second);
  session.paths.erase(it);
}

const char* request_kind_word(PathRequestKind kind) {
  switch (kind) {
    case PathRequestKind::standby: return "standby";
    case PathRequestKind::replacement: return "recovery";
    case PathRequestKind::better_same_exit: return "optimize";
  }
  return "none";
}

// Lower is better. An RTT of 40 ms, jitter of 5 ms and loss of 0.02 give 40 + 10 + 8 = 58. Without
// an RTT the score is infinite, so such a path cannot beat a measured one.
double path_score(const PathHealthSummary& summary) {
  const double rtt = summary.has_rtt ? summary.rtt_ms : std::numeric_limits<double>::infinity();
  return rtt + 2.0 * summary.jitter_ms + 400.0 * summary.loss_ratio;
}

bool holds_address(const NetworkInterface& nif, const api_types::IpAddress& address) {
  const auto& list = address.v6 ? nif.ipv6_addresses : nif.ipv4_addresses;
  return std::find(list.begin(), list.end(), address) != list.end();
}

// The path's relay list, its exit last.
std::string exit_relay_of(const PathDescription& description) {
  return description.claims.path.empty() ? std::string() : description.claims.path.back();
}

}  // namespace

PathDescription describe_offer(const api_types::V1TransportOffer& offer) {
  PathDescription description;
  description.claims = offer.ticket.claims;
  description.interface_id = offer.interface_id;
  description.relay_path = std::make_shared<const std::vector<std::string>>(offer.ticket.claims.path);
  return description;
}

std::string_view to_text(DatagramSendResult result) {
  switch (result) {
    case DatagramSendResult::ok: return "ok";
    case DatagramSendResult::invalid: return "invalid UDP datagram";
    case DatagramSendResult::queue_full: return "UDP send queue full";
    case DatagramSendResult::closed: return "session closed";
  }
  return "";
}

RelaySession::RelaySession(RelaySessionConfig config_in, SessionApplication application_in,
                           std::shared_ptr<SessionQueue> queue_in,
                           std::shared_ptr<const RouteClock> clock_in)
    : config(config_in),
      application(std::move(application_in)),
      clock(clock_in ? std::move(clock_in) : system_route_clock()),
      queue(std::move(queue_in)),
      status_watch(initial_status()),
      tracker(config_in),
      status(initial_status()) {
  const auto now = clock->now();
  // The first search for a better path falls due after this delay, unless a preference notice asks
  // for one sooner.
  next_check_at = now + config.relay_second;
  // One probe interval ago, so that the first tick runs a probe round.
  last_probe_round = now - config.probe_interval;
}

RelaySession::~RelaySession() {
  for (auto& [id, path] : paths) stop_path(path);
}

RelaySession::Made RelaySession::make(asio::any_io_executor strand, RelaySessionConfig config,
                                      SessionApplication application,
                                      std::optional<std::string> session_group,
                                      std::shared_ptr<const RouteClock> clock,
                                      std::shared_ptr<base::Waker> datagram_waker) {
  auto queue = std::make_shared<SessionQueue>(strand);
  auto session =
      std::make_unique<RelaySession>(config, std::move(application), queue, std::move(clock));
  session->status.session_group = session_group;
  auto initial = session->status;
  // The status with its session group goes into the watch before the handle subscribes, so the
  // handle does not start from a status without it.
  session->status_watch.send(std::move(initial));
  auto senders = std::make_shared<SessionSenders>();
  // Session and handle share this one object, just as they share the queue and the observations.
  session->senders = senders;
  auto [datagram_sender, datagram_receiver] =
      base::BoundedQueue<ReceivedDatagram>::make(kReceivedDatagramDepth, std::move(datagram_waker));
  session->received_datagrams.emplace(std::move(datagram_sender));
  RelaySessionHandle handle(queue, session->status_watch.subscribe(), session->observations,
                            std::move(senders));
  return Made{std::move(session), std::move(handle), std::move(datagram_receiver)};
}

// ---- Paths ---------------------------------------------------------------------------------------

base::Result<std::uint64_t> attach_session_path(RelaySession& session,
                                                std::shared_ptr<PathTransport> transport,
                                                PathDescription description, bool answers_request,
                                                std::uint64_t request_id) {
  const auto now = session.clock->now();
  // The transport has been handed over to this function, so every refusal must stop it as well as
  // report the error.
  auto refuse = [&](std::string text) -> base::Result<std::uint64_t> {
    if (transport) transport->stop();
    return base::fail(std::move(text));
  };
  // Worked out now and kept as a plain bool, because pending is a reference into the tracker and
  // completing the request below may change it.
  const auto& pending = session.tracker.pending;
  const bool candidate = answers_request && pending && pending->request_id == request_id &&
                         pending->kind == PathRequestKind::better_same_exit;
  // Two paths are the normal limit. A third is let in solely as the answer to the pending
  // better-path request, and a fourth is refused even then.
  if (session.paths.size() >= 2 && !(candidate && session.paths.size() == 2)) {
    return refuse("primary and standby already attached");
  }
  const auto& ticket_id = description.claims.session_id;
  // A ticket ID serves one path per session. It is recorded further down, after the last refusal,
  // so a refused attempt does not use up its ticket.
  if (session.used_ticket_ids.size() >= kMaxUsedTicketIds ||
      session.used_ticket_ids.count(ticket_id) != 0) {
    return refuse("ticket already used or session path limit reached");
  }
  // Asked for before the request is completed, so a transport without a local address leaves the
  // tracker untouched.
  auto local = transport->local_address();
  if (!local) return refuse(local.error().message);
  if (answers_request) {
    if (auto fulfilled = session.tracker.complete_path_request(request_id,
                                                               description.claims.issued_at);
        !fulfilled) {
      return refuse(fulfilled.error().message);
    }
  } else {
    // A path that came without a request still raises the latest sequence, and taking the maximum
    // keeps an older ticket from lowering it.
    session.tracker.latest_attached_sequence =
        std::max(session.tracker.latest_attached_sequence, description.claims.issued_at);
  }
  session.used_ticket_ids.insert(ticket_id);
  const auto id = session.next_path_id++;

  RelayPath path;
  path.id = id;
  path.bound = description.interface_id.has_value();
  path.local_address = *local;
  path.description = std::move(description);
  // A description that did not come from describe_offer may lack the shared relay list, so it is
  // built here from the claims.
  if (!path.description.relay_path) {
    path.description.relay_path =
        std::make_shared<const std::vector<std::string>>(path.description.claims.path);
  }
  path.writer =
      std::make_shared<FrameQueue>(session.queue->channel->get_executor(), kPathWriterQueueDepth);
  path.transport = std::move(transport);
  // Both times start at the attachment, so the silence before it does not count against the new
  // path.
  path.health.last_sample_at = now;
  path.last_received = now;
  // The transport may hand back a writer task, and the path then keeps it for as long as the path
  // itself exists.
  auto writer_task = path.transport->start(id, path.writer, session.queue, session.tasks);
  if (writer_task) path.writer_task.emplace(std::move(*writer_task));
  path.output = path.transport->output();
  session.paths.emplace(id, std::move(path));

  if (candidate) {
    // The candidate gets at least two sustain periods, and after a recent activation the same span
    // beyond the cooldown. With a sustain of 4 s, relay_third of 10 s and a cooldown of 30 s begun
    // 5 s ago, the choices are now + 10 s and now - 5 + 30 + 8 s, so the deadline is now + 33 s.
    const auto dwell = 2 * session.config.switch_sustain;
    auto deadline = now + std::max<RouteDuration>(dwell, session.config.relay_third);
    if (session.last_activation_at) {
      deadline = std::max(deadline,
                          *session.last_activation_at + session.config.switch_cooldown + dwell);
    }
    session.pending_switch = PendingSwitch{id, deadline, session.check_requested};
    session.status.optimize_candidates += 1;
  }
  return id;
}

bool send_path_frame(RelaySession& session, std::uint64_t path_id,
                     const api_types::RelayFrame& frame) {
  auto it = session.paths.find(path_id);
  // False covers an unknown path, a missing writer, a frame that cannot be encoded and bytes that
  // could not be passed on. Callers such as queue_path_activation rely on it to leave their state
  // alone.
  if (it == session.paths.end() || !it->second.writer) return false;
  // A data frame goes into a buffer a writer kept (see take_frame_buffer); the rest are small.
  auto bytes = frame.data.size() >= kTlsRecordPlaintext / 2 ? take_frame_buffer()
                                                            : api_types::Bytes{};
  if (!api_types::append_relay_frame(bytes, frame)) return false;
  return send_path_bytes(it->second.output.get(), *it->second.writer, std::move(bytes));
}

void flush_session_paths(RelaySession& session) {
  for (auto& [id, path] : session.paths) {
    if (path.output && path.writer) flush_path_output(*path.output, *path.writer);
  }
}

bool send_primary_frame(RelaySession& session, const api_types::RelayFrame& frame) {
  return session.primary && send_path_frame(session, *session.primary, frame);
}

base::Status queue_path_activation(RelaySession& session, std::uint64_t path_id,
                                   const std::string& reason, ActivationReason kind) {
  // Adding one to the highest value would wrap to 0, which below stands for a session that has had
  // no activation.
  if (session.generation == std::numeric_limits<std::uint64_t>::max()) {
    return base::fail("path generation exhausted");
  }
  // The frame is queued before any state changes, so a failure here leaves the old primary and
  // generation in force. At generation 4 the frame says 5, and the session moves to 5 afterwards.
  if (!send_path_frame(session, path_id, api_types::RelayFrame::activate(session.generation + 1))) {
    return base::fail("activation queue unavailable");
  }
  const auto now = session.clock->now();
  auto& status = session.status;
  const auto old = session.primary;
  const auto before = session.generation;
  session.primary = path_id;
  session.generation += 1;

  // Any activation ends the running check. A promoted candidate counts as a promotion, yet under
  // recovery the check counts as interrupted too, since a failure decided it and not a comparison.
  // If another path was activated, the check was merely interrupted.
  if (session.pending_switch) {
    const bool is_candidate = session.pending_switch->candidate == path_id;
    session.pending_switch.reset();
    status.optimize_checks_finished += 1;
    if (is_candidate) {
      status.optimize_promotions += 1;
      switch (kind) {
        case ActivationReason::measured: status.optimize_measured_promotions += 1; break;
        case ActivationReason::policy: status.optimize_policy_promotions += 1; break;
        case ActivationReason::recovery: status.optimize_checks_interrupted += 1; break;
      }
    } else {
      status.optimize_checks_interrupted += 1;
    }
  }
  // The path must exist at this point, because sending the frame to it has just succeeded.
  status.primary_session_id = session.paths.at(path_id).description.claims.session_id;
  // Uses erase_path because remove_session_path could start another activation from inside this
  // one. Activating the path that is already primary erases nothing.
  if (old && *old != path_id) erase_path(session, *old);  // retired, no failover
  // The first activation, from generation 0, is a start and not a failover, so it leaves these
  // counters alone.
  if (before != 0) {
    status.failover_count += 1;
    status.last_failover_reason = reason;
    status.last_failover_unix = session.clock->unix_seconds();
    status.tcp_flows_continued += session.flows.streams().size();
    status.udp_flows_migrated += session.flows.datagram_flows().size();
  }
  session.primary_lost_at.reset();
  session.last_activation_at = now;
  session.switch_timing.better_since.reset();
  session.switch_timing.last_switch = now;

  // The IDs are copied first, and each flow is then fetched through stream() for changing. Nothing
  // is removed in between, so the pointer is not null.
  for (auto id : [&] {
         std::vector<std::uint64_t> ids;
         for (const auto& [flow_id, flow] : session.flows.streams()) ids.push_back(flow_id);
         return ids;
       }()) {
    auto* flow = session.flows.stream(id);
    flow->stream.restart_on_new_path();
    flow->last_progress = now;
  }
  // The new path's relay hears again of every flow that ended.
  session.flows.owe_resets_for_retired();
  // Comes last so that the flush finds the new primary, the restarted streams and the owed resets
  // in place.
  flush_session_flows(session);
  return {};
}

void remove_session_path(RelaySession& session, std::uint64_t path_id) {
  const auto now = session.clock->now();
  erase_path(session, path_id);
  // Losing the candidate settles its check as failed. This is done before a failover, which would
  // otherwise count the same check as interrupted.
  if (session.pending_switch && session.pending_switch->candidate == path_id) {
    session.pending_switch.reset();
    session.status.optimize_checks_finished += 1;
    session.status.optimize_checks_failed += 1;
  }
  // Losing a standby or candidate needs no failover.
  if (session.primary != path_id) return;
  session.primary.reset();
  // Stays set until an activation succeeds, which clears it.
  session.primary_lost_at = now;
  // Tries paths in ID order and takes the first healthy one, without comparing scores. The primary
  // is already empty, so the activation erases no path while this loop runs.
  for (const auto& [id, path] : session.paths) {
    if (summarize_path_health(path.health, now, session.config).healthy) {
      // The search ends at the first healthy path even when its activation fails.
      (void)queue_path_activation(session, id, "transport failed", ActivationReason::recovery);
      break;
    }
  }
}

void prune_unbound_paths(RelaySession& session) {
  auto listed = enumerate_network_interfaces(session.adapters);
  // If the interfaces cannot be listed, nothing is known about them and all paths stay.
  if (!listed) return;
  std::vector<std::uint64_t> dropped;
  for (const auto& [id, path] : session.paths) {
    if (!path.bound) continue;
    bool keep = false;
    for (const auto& nif : *listed) {
      // Both must hold: the interface is still there and it still has the address the path started
      // from. An interface that got a new address therefore loses its bound paths.
      if (nif.id == *path.description.interface_id && holds_address(nif, path.local_address)) {
        keep = true;
        break;
      }
    }
    if (!keep) dropped.push_back(id);
  }
  // The primary is removed after the others. Otherwise the failover in remove_session_path could
  // choose a path that is itself about to be dropped.
  bool primary_dropped = false;
  for (auto id : dropped) {
    if (session.primary == id) {
      primary_dropped = true;
      continue;
    }
    erase_path(session, id);
    if (session.pending_switch && session.pending_switch->candidate == id) {
      session.pending_switch.reset();
      session.status.optimize_checks_finished += 1;
      session.status.optimize_checks_interrupted += 1;
    }
  }
  if (primary_dropped) remove_session_path(session, *session.primary);
}

void record_session_observation(RelaySession& session, const api_types::SocketAddress& destination,
                                std::uint8_t kind, RouteDuration round_trip) {
  // Without a primary or a smoothed RTT there is nothing to subtract, so the sample is discarded.
  if (!session.primary) return;
  const auto& path = session.paths.at(*session.primary);
  if (!path.health.has_smoothed_rtt) return;
  // Whole seconds and the remainder are converted apart. A round trip of 1.25 s gives 1 and
  // 250,000,000 ns, so 1250 ms, and with a path RTT of 40 ms the extra is 1210 ms.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(round_trip);
  const auto nanos = (round_trip - seconds).count();
  const float path_ms = static_cast<float>(path.health.smoothed_rtt_ms);
  const float extra =
      (static_cast<float>(seconds.count()) + static_cast<float>(nanos) / 1e9f) * 1000.0f - path_ms;
  // Written as a negated range so that NaN is refused as well. 0 is kept, while negative values
  // and 1500 or more are not.
  if (!(extra >= 0.0f && extra < 1500.0f)) return;
  std::lock_guard lock(session.observations->mutex);
  auto& records = session.observations->records;
  // When the list is full the oldest record makes room, so the newest ones remain for the handle
  // to drain.
  if (records.size() >= kMaxObservations) records.pop_front();
  records.push_back(
      SessionObservation{extra, path_ms, normalize_destination(destination.ip), kind});
}

void drop_session_flows(RelaySession& session) { session.flows.drop_streams(); }

void stop_session(RelaySession& session) {
  session.flows.drop_all();
  for (auto& [id, path] : session.paths) stop_path(path);
  session.paths.clear();
  session.primary.reset();
  session.pending_switch.reset();
  // Tells the tracker that no path is needed any more.
  session.tracker.next_path_request(std::nullopt, session.clock->now());
  // Set before publishing, so the last status reads stopped, or lost if the session was lost
  // already.
  session.stopped = true;
  publish_session_status(session);
}

api_types::V1PathStatus build_path_status_entry(const RelaySession& session, const RelayPath& path,
                                                RouteInstant now) {
  const auto summary = summarize_path_health(path.health, now, session.config);
  api_types::V1PathStatus entry;
  entry.path_id = path.description.claims.session_id;
  // The generation is filled in for the primary alone. A third path shows as the candidate while
  // its switch is pending, and whatever is left is a standby.
  if (session.primary == path.id) {
    entry.role = "primary";
    entry.generation = session.generation;
  } else if (session.pending_switch && session.pending_switch->candidate == path.id) {
    entry.role = "candidate";
  } else {
    entry.role = "standby";
  }
  entry.interface_id = path.description.interface_id;
  entry.exit_relay_id = exit_relay_of(path.description);
  entry.physical_path = path.description.claims.path;
  entry.healthy = summary.healthy;
  // Without a measurement the field stays unset, so that a reader does not take it for an RTT of
  // 0.
  if (summary.has_rtt) entry.rtt_ms = summary.rtt_ms;
  entry.jitter_ms = summary.jitter_ms;
  entry.loss_percent = summary.loss_ratio * 100.0;
  return entry;
}

void publish_session_status(RelaySession& session) {
  const auto now = session.clock->now();
  auto& status = session.status;
  status.transport_generation = session.generation;
  // The list is rebuilt from the attached paths each time, while the counters in the same object
  // carry on.
  status.paths.clear();
  for (const auto& [id, path] : session.paths) {
    status.paths.push_back(build_path_status_entry(session, path, now));
  }
  const auto& pending = session.tracker.pending;
  // Goes by the number of paths, not their health, so an unhealthy standby still reads as ready.
  if (session.paths.size() >= 2) {
    status.standby_state = "ready";
  } else if (!pending) {
    status.standby_state = "needed";
  } else {
    status.standby_state = pending->answered ? "connecting" : "requesting";
  }
  if (pending) {
    api_types::V1PathRequest request;
    request.seq = pending->request_id;
    request.kind = request_kind_word(pending->kind);
    request.connecting = pending->answered;
    request.primary_session_id = status.primary_session_id;
    for (const auto& [id, path] : session.paths) {
      request.attached_session_ids.push_back(path.description.claims.session_id);
    }
    status.path_request = std::move(request);
  } else {
    status.path_request.reset();
  }
  // Lost takes precedence over stopped, and both over the states derived from the number of paths.
  if (session.lost) {
    status.recovery_state = "lost";
  } else if (session.stopped) {
    status.recovery_state = "stopped";
  } else {
    status.recovery_state = session.paths.empty()      ? "recovering"
                            : session.paths.size() == 1 ? "unprotected"
                                                        : "protected";
  }
  status.last_request_error = session.tracker.last_failure;
  status.path_requests_fulfilled = session.tracker.completed_requests;
  status.path_requests_refused = session.tracker.failed_requests;
  // A copy is sent because the session goes on counting in its own status.
  auto copy = status;
  session.status_watch.send(std::move(copy));
}

// ---- Path need and switching ---------------------------------------------------------------------

void evaluate_path_need(RelaySession& session, RouteInstant now) {
  auto& status = session.status;
  // Reads the outcome and resets it in one step, so that it is counted once. Without a check in
  // progress it adds to no counter but still moves the time of the next check.
  const auto slot = std::exchange(session.tracker.better_path_outcome, kNoBetterPathOutcome);
  const bool settled = slot != kNoBetterPathOutcome;
  if (settled) {
    if (session.check_in_progress) {
      switch (slot) {
        case 1:
          status.optimize_checks_finished += 1;
          status.optimize_checks_no_better += 1;
          break;
        case 2:
          status.optimize_checks_finished += 1;
          status.optimize_checks_timed_out += 1;
          break;
        case 3:
          status.optimize_checks_finished += 1;
          status.optimize_checks_failed += 1;
          break;
        default: break;  // the candidate arrived; its pending switch settles the check
      }
    }
    session.check_in_progress = false;
    session.check_requested = false;
    session.next_check_at = now + session.config.relay_second;
  }
  std::optional<PathRequestKind> need;
  bool decided = false;
  if (settled || !session.check_in_progress) {
    // A request value of 0 or 1 is an unhandled preference notice and makes the check due at once.
    // Taking it up sets the value to 2, after which the timer decides again.
    const bool due = now >= session.next_check_at || session.optimisation_request <= 1;
    if (session.paths.size() == 2 && due) {
      // Set even when a switch is pending: a candidate is already on trial, so no further path is
      // asked for.
      decided = true;
      if (!session.pending_switch) {
        session.check_in_progress = true;
        status.optimize_checks_started += 1;
        session.check_requested = session.optimisation_request == 1;
        session.optimisation_request = 2;
        need = PathRequestKind::better_same_exit;
      }
    }
  }
  if (!decided) {
    // No path at all calls for a replacement, and a single one for a standby. With two, the
    // better-path request is repeated as long as its check runs and no candidate has arrived.
    if (session.paths.empty()) {
      need = PathRequestKind::replacement;
    } else if (session.paths.size() == 1) {
      need = PathRequestKind::standby;
    } else if (session.paths.size() == 2 && session.check_in_progress && !session.pending_switch) {
      need = PathRequestKind::better_same_exit;
    }
  }
  // Called on every pass, also with an empty need, so the tracker learns when a path is no longer
  // wanted.
  session.tracker.next_path_request(need, now);
}

// A wish of 1 stays until evaluate_path_need takes it up: true followed by false still leaves 1,
// whereas false after 2 gives 0. A switch already pending is marked too, and a later false does
// not unmark it.
void set_optimize_requested(RelaySession& session, bool requested) {
  session.optimisation_request = (requested || session.optimisation_request == 1) ? 1 : 0;
  if (requested && session.pending_switch) session.pending_switch->requested = true;
}

// Tries the reasons for a switch in order: changed preferences, then failover or a better
// measurement, and lastly the candidate's deadline. A pass that attempts an activation ends there,
// even if the activation fails.
void evaluate_path_switch(RelaySession& session, RouteInstant now) {
  if (!session.primary) return;
  const auto primary_id = *session.primary;
  const auto primary =
      summarize_path_health(session.paths.at(primary_id).health, now, session.config);

  // A requested switch skips the comparison of scores, so the candidate may be slower than the
  // primary. It must be healthy and have an RTT, otherwise the normal decision below applies.
  if (session.pending_switch && session.pending_switch->requested && primary.healthy) {
    const auto candidate = session.pending_switch->candidate;
    if (auto it = session.paths.find(candidate); it != session.paths.end()) {
      const auto summary = summarize_path_health(it->second.health, now, session.config);
      if (summary.healthy && summary.has_rtt) {
        (void)queue_path_activation(session, candidate, "routing preferences changed",
                                    ActivationReason::policy);
        return;
      }
    }
  }

  // Both optionals are set together and stay empty if no other path is healthy.
  std::optional<std::uint64_t> best_id;
  std::optional<PathHealthSummary> best;
  double best_score = 0;
  for (const auto& [id, path] : session.paths) {
    if (id == primary_id) continue;
    const auto summary = summarize_path_health(path.health, now, session.config);
    if (!summary.healthy) continue;
    const double score = path_score(summary);
    // Map order is id order, so on equal scores the lower id stays.
    if (!best || score < best_score) {
      best_id = id;
      best = summary;
      best_score = score;
    }
  }
  // The cooldown is measured from the latest activation, whatever caused it.
  session.switch_timing.last_switch = session.last_activation_at;
  const auto decision =
      decide_path_failover(session.config, primary, best, session.switch_timing, now);
  if (const auto* fail = std::get_if<FailOver>(&decision)) {
    (void)queue_path_activation(session, *best_id, fail->reason, ActivationReason::recovery);
    return;
  }
  if (const auto* better = std::get_if<PreferStandby>(&decision)) {
    const bool is_candidate =
        session.pending_switch && session.pending_switch->candidate == *best_id;
    (void)queue_path_activation(
        session, *best_id,
        is_candidate ? "better path to the same exit: " + better->reason : better->reason,
        ActivationReason::measured);
    return;
  }

  // The candidate's time is up without a promotion. A healthy, measured one was simply not better,
  // while one that is missing, unhealthy or without an RTT counts as a failed check.
  if (session.pending_switch && now >= session.pending_switch->deadline) {
    const auto candidate = session.pending_switch->candidate;
    session.pending_switch.reset();
    session.status.optimize_checks_finished += 1;
    bool measured_well = false;
    if (auto it = session.paths.find(candidate); it != session.paths.end()) {
      const auto summary = summarize_path_health(it->second.health, now, session.config);
      measured_well = summary.healthy && summary.has_rtt;
    }
    if (measured_well) {
      session.status.optimize_checks_no_better += 1;
    } else {
      session.status.optimize_checks_failed += 1;
    }
    // Cannot hit the primary, because making the candidate primary would have cleared the pending
    // switch. The primary and any standby remain.
    erase_path(session, candidate);
  }
}

// ---- The offer check -------------------------------------------------------------------------------

base::Status check_path_offer(const SessionApplication& application,
                              const api_types::V1TransportOffer& offer,
                              const PathDescription* replaced,
                              const std::optional<std::string>& bound_interface,
                              TicketClock& clock) {
  const auto& claims = offer.ticket.claims;
  if (auto matchers = validate_process_matchers(application.matchers); !matchers) return matchers;
  if (auto valid = validate_route_claims(claims); !valid) return valid;
  // Records a refusal under "offer" itself.
  const auto time = clock.check_ticket_time(claims, "offer");
  if (const auto* refusal = std::get_if<ValidityRefusal>(&time)) {
    return base::fail(refusal->text());
  }
  // The ticket must name this very application: the same slug, the same digest of the matchers and
  // the same executable names. One difference is enough to refuse it.
  if (claims.game_slug != application.game_slug ||
      claims.matchers_sha256 != digest_process_matchers(application.matchers) ||
      claims.executable_basenames != collect_distinct_executables(application.matchers)) {
    return base::fail("ticket application mismatch");
  }
  // A null pointer means that no path is being replaced, so there is no identity or exit to
  // compare with.
  if (replaced) {
    const auto& old = replaced->claims;
    if (claims.session_group != old.session_group || claims.account_id != old.account_id ||
        claims.device_id != old.device_id || claims.game_slug != old.game_slug ||
        claims.matchers_sha256 != old.matchers_sha256) {
      return base::fail("path identity mismatch");
    }
    // The exit is the last relay of the path. If the old path is a, b then c, b is accepted and b,
    // a is refused. An empty path can replace nothing but another empty path.
    const bool both_empty = claims.path.empty() && old.path.empty();
    const bool same_exit = !claims.path.empty() && !old.path.empty() &&
                           claims.path.back() == old.path.back();
    if (!both_empty && !same_exit) {
      return base::fail("replacement path must converge on the existing exit");
    }
  }
  // An offer that names no interface passes here, whatever is bound.
  if (offer.interface_id && (!bound_interface || *bound_interface != *offer.interface_id)) {
    return base::fail("offered interface must be bound");
  }
  return {};
}

}  // namespace quorvan::v1_data_plane
