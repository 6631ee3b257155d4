#include "v1_client_service/udp_capture_worker.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api_types/gen2_config.hpp"
#include "api_types/relay_metrics.hpp"
#include "base/async_wait.hpp"
#include "base/hex.hpp"
#include "base/json/writer.hpp"
#include "base/task_set.hpp"
#include "base/try.hpp"
#include "platform/crypto.hpp"
#include "udp_route_ticket.hpp"
#include "udp_worker_wait.hpp"
#include "v1_client_service/exit_readiness.hpp"
#include "v1_client_service/scope_blocking_step.hpp"
#include "v1_client_service/scope_stop_race.hpp"
#include "v1_client_service/stop_origin.hpp"
#include "v1_client_service/udp_breaker.hpp"
#include "v1_client_service/udp_capture_retry.hpp"
#include "v1_client_service/udp_destination_probes.hpp"
#include "v1_client_service/udp_flow_events.hpp"
#include "v1_client_service/udp_remote_table.hpp"
#include "v1_data_plane/approved_configuration.hpp"
#include "v1_data_plane/relay_route_set_tasks.hpp"
#include "v1_data_plane/route_set.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace dp = v1_data_plane;

std::chrono::seconds udp_exit_backoff(std::uint8_t failures) {
  if (failures == 0) return std::chrono::seconds(2);
  if (failures == 1) return std::chrono::seconds(5);
  return std::chrono::seconds(10);
}

namespace {

using Clock = std::chrono::steady_clock;

bool session_usable(const dp::RelaySessionHandle& handle) {
  if (!handle.check_relay_session_open()) return false;
  const auto status = handle.snapshot_session_status();
  return status.recovery_state != "stopped" && status.recovery_state != "lost";
}

void append_digest(std::string& out, std::string_view text) {
  const auto digest = platform::sha256(text);
  out += '[';
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(digest[i]);
  }
  out += ']';
}

// The details of "relay_session_ready", members in key order.
std::string ready_details(const api_types::V1TransportOffer& offer) {
  const auto& claims = offer.ticket.claims;
  std::string out = "{\"domain\":\"authenticated_udp_transport_ready\",\"expires_unix\":";
  out += std::to_string(claims.expires_at);
  out += ",\"ingress\":";
  base::json::append_json_string(out, offer.ingress_address);
  out += ",\"issued_unix\":" + std::to_string(claims.issued_at);
  out += ",\"logical_route\":";
  base::json::append_json_string(out, claims.logical_route);
  out += ",\"native_capture_proof\":false,\"relay_path\":[";
  for (std::size_t i = 0; i < claims.path.size(); ++i) {
    if (i > 0) out += ',';
    base::json::append_json_string(out, claims.path[i]);
  }
  out += "],\"session_group_sha256\":";
  append_digest(out, claims.session_group);
  out += ",\"session_id_sha256\":";
  append_digest(out, claims.session_id);
  out += '}';
  return out;
}

struct ProvisionEnd {
  UdpExitTag exit{};
  std::optional<ProvisionedUdpExit> provisioned;
  std::string error;
};

// Parameters by value: the task outlives the loop's call that started it.
asio::awaitable<ProvisionEnd> run_provisioning(UdpExitProvisioner provision, UdpTicketRoute request,
                                               UdpExitTag exit,
                                               std::optional<std::uint16_t> previous,
                                               std::shared_ptr<base::Waker> replies) {
  ProvisionEnd end;
  end.exit = exit;
  auto task = provision(std::move(request), exit, previous, std::move(replies));
  auto provisioned = co_await std::move(task);
  if (provisioned) {
    end.provisioned = std::move(provisioned).value();
  } else {
    end.error = provisioned.error().message;
  }
  co_return end;
}

asio::awaitable<UdpExitTag> run_path_request(UdpPathAnswerer answer, dp::RelaySessionHandle session,
                                             api_types::V1PathRequest request,
                                             std::shared_ptr<UdpSessionGroup> group,
                                             UdpExitTag exit, std::shared_ptr<Gen2Scope> scope,
                                             base::StopFlag::Receiver account_stop) {
  using namespace asio::experimental::awaitable_operators;
  auto scope_stop = scope->stop_signal.subscribe();
  // A failed answer reports itself to the session; a stop abandons it where it stands and the
  // session is told why, so that it stops waiting for the path.
  const auto seq = request.seq;
  auto answering = answer(session, request, std::move(group));
  auto stopping = first_stop(std::move(scope_stop), std::move(account_stop),
                             kPathRequestScopeStopped, kPathRequestAccountStopped);
  auto outcome = co_await (std::move(answering) || std::move(stopping));
  if (outcome.index() == 1) {
    // A session that has ended needs no refusal.
    auto refusal = report_path_request_failure(session, seq, std::get<1>(std::move(outcome)));
    co_await std::move(refusal);
  }
  co_return exit;
}

struct ExitRecord {
  UdpInstant retry_at{};
  bool in_use = false;
  std::uint8_t failures = 0;
  std::string name;
};

struct SessionRecord {
  UdpExitSession session;
  std::shared_ptr<UdpExitSender> sender;
  std::uint16_t number = 0;
  std::string name;
  std::string ingress;
  std::optional<UdpInstant> lost_since;
  std::uint64_t last_path_seq = 0;
  std::shared_ptr<UdpSessionGroup> group;
};

// The first healthy primary path with figures counts for its session; the smallest round trip
// of the cycle wins, the first one found on a tie.
void note_best_quality(const api_types::V1MultipathStatus& status,
                       std::optional<UdpPathQuality>& best) {
  for (const auto& path : status.paths) {
    auto quality = api_types::relay_metrics_from_path(path);
    if (!quality) continue;
    if (!best || quality->ping_ms < best->ping_ms) best = quality;
    return;
  }
}

// Once a second what an exit's session observed of the game's replies, and its primary path's
// round trip, go back to the game router as a sample of the session's exit. The view starts no
// task of its own (the worker owns the session's end), so it needs no executor. A router that
// has stopped, or a session that is not the exit's, takes nothing; the worker carries on.
void hand_back_sample(UdpExitEndpointMarks* link, const SessionRecord& session,
                      std::string_view game) {
  if (link == nullptr || session.name.empty()) return;
  v1_data_plane::RelayExitSession sampled(session.session.handle, asio::any_io_executor{});
  (void)link->record_exit_session(session.name, game, sampled);
}

class UdpWorkerLoop {
 public:
  UdpWorkerLoop(UdpWorkerInputs inputs, const asio::any_io_executor& executor)
      : in_(std::move(inputs)),
        provisioning_(executor, waker_),
        path_requests_(executor, waker_),
        retirements_(executor, waker_),
        probes_(executor, waker_),
        remotes_(in_.blocking, in_.remote_echo) {
    scope_stop_ = in_.scope->stop_signal.subscribe();
    scope_stop_.add_waker(waker_);
    if (in_.account_stop) in_.account_stop.add_waker(waker_);
  }

  // Empty when a stop signal ended the loop.
  asio::awaitable<std::string> run() {
    if (!in_.lookup_device) co_return std::string(kUdpDeviceLookupMissing);
    auto lookup = race_stops(in_.lookup_device(), *in_.scope, in_.account_stop,
                             kUdpScopeCancelledLookup, kUdpAccountCancelledLookup);
    auto device = co_await std::move(lookup);
    if (!device) co_return device.error().message;
    device_ = std::move(device).value();
    last_expiry_ = Clock::now();
    next_upkeep_ = last_expiry_;
    for (;;) {
      if (!scope_live(*in_.scope)) co_return std::string(kUdpScopeStopped);
      const auto now = Clock::now();
      if (in_.select_route) {
        if (auto released = probes_.collect_destination_probes(now)) {
          kept_back_.emplace(std::move(*released), std::move(held_payload_));
          held_payload_.clear();
        }
      }
      collect_provisioning(now);
      collect_path_requests();
      while (retirements_.take_finished()) {
      }
      sweep_sessions(now);
      expire_pending_datagrams(pending_, *in_.scope, now);
      captures_ = 0;
      replies_ = 0;
      capture_done_ = false;
      upkeep_due_ = now >= next_upkeep_;
      best_quality_.reset();
      co_await session_pass();
      if (upkeep_due_) upkeep(now);
      auto ended = co_await capture_pass();
      if (ended) co_return std::move(*ended);
      co_await expire_associations(Clock::now());
      const bool busy = captures_ + replies_ > 0;
      if (busy) last_activity_ = Clock::now();
      const bool stopped = co_await idle_wait(busy);
      if (stopped) co_return std::string();
    }
  }

  // Every datagram still parked is reported and discarded.
  void drop_pending() {
    for (auto& [exit, queue] : pending_) {
      for (auto& item : queue.items) {
        post_scope_flow_event(*in_.scope, "scope_end_pending_drop", true, &item.capture,
                              std::nullopt, 0);
      }
    }
    pending_.clear();
  }

  // Every task awaited, the scope's associations removed, every session shut down.
  asio::awaitable<void> finish() {
    probes_.cancel_all();
    // Path requests end at the stop that ended the loop, provisioning by its own bounds; what
    // they opened is shut down with the rest.
    for (;;) {
      auto next = provisioning_.next_end();
      auto end = co_await std::move(next);
      if (!end) break;
      auto* value = std::get_if<ProvisionEnd>(&end->outcome);
      if (value && value->provisioned) retire(value->provisioned->session);
    }
    co_await path_requests_.drain();
    // The relay forgets the scope's flows before the sessions wind down.
    co_await release_removed_associations(
        in_.associations->stop_udp_route_identity(in_.capture_scope->route_identity()),
        session_of());
    for (auto& [exit, record] : sessions_) retire(record.session);
    sessions_.clear();
    co_await retirements_.drain();
  }

 private:
  void drop(const UdpCapture& capture, std::string_view label, bool breaker_exempt) {
    record_udp_drop(*in_.scope, breaker_, &capture, label, breaker_exempt, Clock::now());
  }

  UdpExitMap exit_map() const {
    UdpExitMap map;
    for (const auto& [exit, record] : exits_) {
      auto session = sessions_.find(exit);
      map[exit] = {record.in_use && session == sessions_.end(),
                   session != sessions_.end() ? session->second.sender : nullptr};
    }
    return map;
  }

  UdpExitEndpointMarks* marks() const {
    return in_.select_route ? in_.endpoint_marks.get() : nullptr;
  }
  void mark_failed(const std::string& name, UdpInstant now) {
    if (auto* link = marks(); link != nullptr && !name.empty()) {
      link->mark_exit_endpoint_failed(name, now);
    }
  }
  void clear_failed(const std::string& name) {
    if (auto* link = marks(); link != nullptr && !name.empty()) {
      link->clear_exit_endpoint_failed(name);
    }
  }
  // `label`, or "failed_exit_endpoint_drop" while the link holds the exit's endpoint as failed.
  std::string_view unless_failed(std::string_view label, const std::string& name) const {
    auto* link = marks();
    if (link != nullptr && !name.empty() && link->exit_endpoint_failed(name, Clock::now())) {
      return "failed_exit_endpoint_drop";
    }
    return label;
  }

  // Every failure of an exit (provisioning or its session's retirement) sends it back to
  // waiting and marks its endpoint failed.
  void back_off(const UdpExitTag& exit, UdpInstant now) {
    auto record = exits_.find(exit);
    if (record == exits_.end()) return;
    mark_failed(record->second.name, now);
    record->second.in_use = false;
    record->second.retry_at = now + udp_exit_backoff(record->second.failures);
    if (record->second.failures < 255) ++record->second.failures;
  }

  void retire(UdpExitSession& session) {
    session.datagrams->close();
    retirements_.spawn(shut_udp_exit_session(session));
  }

  // The datagram handed to the exit's session; `parked` ones only post what the association
  // and the send post.
  void hand_over(const UdpExitTag& exit, SessionRecord& session, const UdpCapture& capture,
                 std::vector<std::uint8_t> payload, bool parked) {
    const auto now = Clock::now();
    if (!parked && !session_usable(session.session.handle)) {
      drop(capture, unless_failed("relay_unavailable_drop", session.name), false);
      return;
    }
    const UdpRelayExitContext context{session.name, session.ingress, session.sender};
    auto placed = in_.associations->associate_udp_capture(capture, session.number, exit, context,
                                                          *in_.scope, now);
    if (!placed) {
      if (!parked) drop(capture, unless_failed("relay_unavailable_drop", session.name), false);
      return;
    }
    const bool queued = session.sender->send_relay_datagram(placed->flow_id, placed->flow_id,
                                                            placed->remote, std::move(payload));
    post_scope_relay_event(*in_.scope, "relay_enqueue_result", !queued, exit, session.number,
                           placed->flow_id);
    if (queued) breaker_.streaks.erase(capture.flow.key_b);
  }

  void collect_provisioning(UdpInstant now) {
    while (auto end = provisioning_.take_finished()) {
      auto registered = provisioning_ids_.find(end->task_id);
      if (registered == provisioning_ids_.end()) continue;
      const auto exit = registered->second;
      provisioning_ids_.erase(registered);
      auto* value = std::get_if<ProvisionEnd>(&end->outcome);
      if (value == nullptr || !value->provisioned) {
        log_provisioning_failure(exit, value != nullptr ? std::string_view(value->error)
                                                        : kUdpExitConnectTaskEnded);
        fail_exit(exit, now);
        continue;
      }
      activate_exit(exit, std::move(*value->provisioned));
    }
  }

  // The service log says why an exit could not be provisioned: its datagrams' drop label does not.
  void log_provisioning_failure(const UdpExitTag& exit, std::string_view reason) const {
    auto record = exits_.find(exit);
    const std::string name = record != exits_.end() && !record->second.name.empty()
                                 ? record->second.name
                                 : base::hex_encode(exit);
    std::fprintf(stderr, "Gen2 UDP exit provisioning failed scope=%llu exit=%s reason=%.*s\n",
                 static_cast<unsigned long long>(in_.scope->number), name.c_str(),
                 static_cast<int>(reason.size()), reason.data());
  }

  void fail_exit(const UdpExitTag& exit, UdpInstant now) {
    back_off(exit, now);
    auto queue = pending_.extract(exit);
    if (queue.empty()) return;
    for (const auto& item : queue.mapped().items) {
      drop(item.capture, "relay_connect_failed_drop", true);
    }
  }

  void activate_exit(const UdpExitTag& exit, ProvisionedUdpExit provisioned) {
    auto record = exits_.find(exit);
    if (record != exits_.end()) {
      record->second.failures = 0;
      clear_failed(record->second.name);
    }
    numbers_[exit] = provisioned.session_number;
    SessionRecord session;
    session.sender = std::move(provisioned.sender);
    session.session = std::move(provisioned.session);
    session.number = provisioned.session_number;
    session.name = record != exits_.end() ? record->second.name : std::string();
    session.ingress = std::move(provisioned.ingress);
    session.group =
        provisioned.group ? std::move(provisioned.group) : std::make_shared<UdpSessionGroup>();
    auto queue = pending_.extract(exit);
    if (!queue.empty()) {
      for (auto& item : queue.mapped().items) {
        // A scope that stopped meanwhile sends nothing more; the rest is discarded.
        if (!scope_live(*in_.scope)) break;
        hand_over(exit, session, item.capture, std::move(item.payload), true);
      }
    }
    sessions_.insert_or_assign(exit, std::move(session));
  }

  void collect_path_requests() {
    while (auto end = path_requests_.take_finished()) {
      auto registered = path_ids_.find(end->task_id);
      if (registered == path_ids_.end()) continue;
      path_running_.erase(registered->second);
      path_ids_.erase(registered);
    }
  }

  void sweep_sessions(UdpInstant now) {
    std::vector<UdpExitTag> retired;
    for (auto& [exit, session] : sessions_) {
      const auto status = session.session.handle.snapshot_session_status();
      if (status.recovery_state == "lost") {
        if (!session.lost_since) {
          session.lost_since = now;
          mark_failed(session.name, now);
        }
      } else if (session.lost_since) {
        session.lost_since.reset();
        clear_failed(session.name);
      }
      if (path_running_.contains(exit)) continue;
      const bool lost_too_long =
          session.lost_since && now - *session.lost_since >= kLostSessionKept;
      if (session.session.handle.check_relay_session_open() && status.recovery_state != "stopped" &&
          !lost_too_long) {
        continue;
      }
      retired.push_back(exit);
    }
    for (const auto& exit : retired) {
      auto node = sessions_.extract(exit);
      post_scope_relay_event(*in_.scope, "relay_transport_replaced", true, exit,
                             node.mapped().number, std::nullopt);
      back_off(exit, now);
      retire(node.mapped().session);
    }
  }

  asio::awaitable<void> session_pass() {
    for (auto& [exit, session] : sessions_) {
      const auto status = session.session.handle.snapshot_session_status();
      if (upkeep_due_ && session.session.handle.check_relay_session_open()) {
        note_best_quality(status, best_quality_);
        hand_back_sample(marks(), session, in_.game_slug);
      }
      if (status.path_request) start_path_request(exit, session, *status.path_request);
      co_await relay_replies(exit, session, status);
    }
  }

  // The once-per-second upkeep: the cycle's quality, the direct pings and the remotes' summary.
  void upkeep(UdpInstant now) {
    record_scope_udp_quality(*in_.scope, best_quality_, std::chrono::system_clock::now());
    remotes_.poll_pings(now);
    publish_scope_udp_remotes(*in_.scope, remotes_.summarize(now));
    next_upkeep_ = now + kUdpUpkeepPeriod;
  }

  // The quality word of the session's primary path on `relay_path`; 2 without one.
  static std::uint64_t reply_path_quality(const api_types::V1MultipathStatus& status,
                                          const UdpRemoteHops& relay_path) {
    if (!relay_path) return kNoUdpPathQuality;
    for (const auto& path : status.paths) {
      if (path.role == "primary" && path.physical_path == *relay_path) {
        return udp_path_quality_word(primary_path_quality(path));
      }
    }
    return kNoUdpPathQuality;
  }

  void start_path_request(const UdpExitTag& exit, SessionRecord& session,
                          const api_types::V1PathRequest& request) {
    if (path_running_.contains(exit) || request.connecting) return;
    if (request.seq <= session.last_path_seq) return;
    session.last_path_seq = request.seq;
    if (!in_.answer_path) return;
    path_running_.insert(exit);
    const auto id =
        path_requests_.spawn(run_path_request(in_.answer_path, session.session.handle, request,
                                              session.group, exit, in_.scope, in_.account_stop));
    path_ids_[id] = exit;
  }

  asio::awaitable<void> relay_replies(const UdpExitTag& exit, SessionRecord& session,
                                      const api_types::V1MultipathStatus& status) {
    for (std::size_t taken = 0; taken < kRepliesPerSession; ++taken) {
      auto datagram = session.session.datagrams->try_receive();
      if (!datagram) break;
      ++replies_;
      const UdpRelayReply reply{datagram->flow_id, datagram->endpoint_id, datagram->source};
      auto capture = in_.associations->find_reply_association(
          reply, session.number, exit, in_.capture_scope->route_identity(), Clock::now());
      if (!capture) {
        post_scope_relay_event(*in_.scope, "relay_reply_refused", true, exit, session.number,
                               datagram->flow_id);
        continue;
      }
      post_scope_flow_event(*in_.scope, "relay_reply_association", false, &*capture,
                            datagram->flow_id, session.number);
      auto injector = in_.injector;
      std::function<base::Result<std::uint32_t>()> step = [injector, matched = std::move(*capture),
                                                           payload = std::move(datagram->payload)] {
        return injector->inject_udp_reply(matched, payload);
      };
      auto task = await_blocking_step(in_.blocking, std::move(step), in_.scope, in_.account_stop);
      auto injected = co_await std::move(task);
      if (!injected || !*injected) {
        post_scope_relay_event(*in_.scope, "relay_reply_inject_drop", true, exit, session.number,
                               datagram->flow_id);
      } else if (**injected == 0) {
        remotes_.note(datagram->source, datagram->relay_path, Clock::now(),
                      reply_path_quality(status, datagram->relay_path));
      }
    }
  }

  // The loop's end text when the pass ends it.
  asio::awaitable<std::optional<std::string>> capture_pass() {
    for (std::size_t handled = 0; handled < kCapturesPerPass && !capture_done_; ++handled) {
      if (kept_back_) {
        ++captures_;
        auto released = std::move(*kept_back_);
        kept_back_.reset();
        auto handled_again =
            handle_accepted(std::move(released.first), std::move(released.second), false);
        co_await std::move(handled_again);
        continue;
      }
      const auto now = Clock::now();
      if (retry_at_ && now < *retry_at_) break;
      retry_at_.reset();
      auto source = in_.source;
      std::function<base::Result<std::optional<UdpCaptureRead>, ServiceError>()> step = [source] {
        return source->read_capture();
      };
      auto task = await_blocking_step(in_.blocking, std::move(step), in_.scope, in_.account_stop);
      auto waited = co_await std::move(task);
      if (!scope_live(*in_.scope)) co_return std::string(kUdpScopeEndedDuringCapture);
      if (!waited) co_return waited.error().display();
      auto& read = *waited;
      if (!read) {
        const ServiceError& failure = read.error();
        auto retry = gate_capture_read(retry_state_, Clock::now(), &failure);
        if (!retry) co_return failure.display();
        retry_at_ = *retry;
        break;
      }
      (void)gate_capture_read(retry_state_, Clock::now(), nullptr);
      if (!*read) {
        capture_done_ = true;
        break;
      }
      ++captures_;
      UdpCaptureRead datagram = std::move(**read);
      auto handling = handle_capture(std::move(datagram), true);
      co_await std::move(handling);
    }
    co_return std::nullopt;
  }

  // `fresh`: read from the driver now, not the capture the probe gate released.
  asio::awaitable<void> handle_capture(UdpCaptureRead read, bool fresh) {
    auto accepted =
        accept_native_udp_capture(*in_.capture_scope, std::move(read.datagram), Clock::now());
    // An unusable capture is the capture read's own count, never an event.
    if (!accepted || !accepted->has_value()) co_return;
    UdpCapture capture = std::move(**accepted);
    auto handled = handle_accepted(std::move(capture), std::move(read.payload), fresh);
    co_await std::move(handled);
  }

  asio::awaitable<void> handle_accepted(UdpCapture capture, std::vector<std::uint8_t> payload,
                                        bool fresh) {
    UdpCaptureRead read;
    read.payload = std::move(payload);

    const auto remote = capture_remote_socket(capture.binding());
    if (!remote || !shared_deadline_pending(*in_.scope) ||
        !dp::match_approved_destination(in_.approved, api_types::DestinationSocket{*remote, 0})) {
      drop(capture, "approved_destination_drop", true);
      co_return;
    }

    UdpExitTag exit = in_.native_exit;
    std::string exit_name = in_.native_exit_name;
    if (in_.select_route) {
      // A datagram the driver does not relay may start a probe of its destination; while no
      // exit exists yet the first such capture waits for the probe's result.
      if (fresh && in_.run_probe) {
        auto given =
            probes_.start_destination_probe(std::move(capture), in_.probe_admission, in_.run_probe,
                                            in_.game_slug, exits_.empty(), Clock::now());
        if (!given) {
          held_payload_ = std::move(read.payload);
          co_return;
        }
        capture = std::move(*given);
      }
      const auto selection = in_.select_route(capture, exit_map());
      if (const auto reason = udp_selection_drop_reason(selection)) {
        drop(capture, *reason, *reason == "stale_capture_drop");
        co_return;
      }
      exit = selection.choice->exit_tag;
      exit_name = selection.choice->exit_key;
      auto known = exits_.find(exit);
      const bool waiting_for_session =
          known != exits_.end() && known->second.in_use && !sessions_.contains(exit);
      auto source = in_.source;
      std::function<base::Result<std::optional<UdpCapture>, ServiceError>()> step =
          [source, capture, exit] { return source->select_capture_exit(capture, exit); };
      auto task = await_blocking_step(in_.blocking, std::move(step), in_.scope, in_.account_stop);
      auto selected = co_await std::move(task);
      if (!selected) {
        drop(capture, "selection_worker_drop", waiting_for_session);
        co_return;
      }
      if (!*selected) {
        drop(capture, "native_selection_drop", waiting_for_session);
        co_return;
      }
      if (!**selected) co_return;  // the driver declined and said so in its own event
      capture = std::move(***selected);
    }
    route_to_exit(exit, exit_name, capture, std::move(read.payload));
  }

  void route_to_exit(const UdpExitTag& exit, const std::string& exit_name,
                     const UdpCapture& capture, std::vector<std::uint8_t> payload) {
    const auto now = Clock::now();
    auto record = exits_.find(exit);
    if (record == exits_.end()) {
      if (exits_.size() >= kRelayExitsPerScope) {
        auto idle = std::find_if(exits_.begin(), exits_.end(), [&](const auto& entry) {
          return !entry.second.in_use && !sessions_.contains(entry.first) &&
                 !pending_.contains(entry.first) && !path_running_.contains(entry.first);
        });
        if (idle == exits_.end()) {
          drop(capture, "exit_capacity_drop", false);
          return;
        }
        const auto number = numbers_.contains(idle->first) ? numbers_[idle->first] : 0;
        post_scope_relay_event(*in_.scope, "relay_exit_evicted", false, idle->first, number,
                               std::nullopt);
        exits_.erase(idle);
      }
      record = exits_.emplace(exit, ExitRecord{now, false, 0, exit_name}).first;
    }
    auto& state = record->second;
    if (!state.in_use && now >= state.retry_at && !start_provisioning(exit, state, capture, now)) {
      return;
    }

    if (auto session = sessions_.find(exit); session != sessions_.end()) {
      hand_over(exit, session->second, capture, std::move(payload), false);
      return;
    }
    auto& queue = pending_[exit];
    const std::size_t limit = state.in_use ? kParkedWhileProvisioning : 1;
    if (queue.items.size() >= limit || queue.bytes + payload.size() > kParkedBytesPerExit) {
      if (queue.items.empty()) pending_.erase(exit);
      drop(capture, unless_failed("pending_capacity_drop", state.name), state.in_use);
      return;
    }
    queue.bytes += payload.size();
    queue.items.push_back({capture, std::move(payload)});
  }

  // False when the datagram was dropped because nothing can provision the exit.
  bool start_provisioning(const UdpExitTag& exit, ExitRecord& state, const UdpCapture& capture,
                          UdpInstant now) {
    // The request carries the device the backend registered; a route that names one (the
    // protected install's) must name that one, a route that names none takes it.
    auto profile = api_types::gen2_config::bind_registered_device(in_.route.profile, device_);
    if (!in_.provision || !profile) {
      log_provisioning_failure(
          exit, !profile ? std::string_view(profile.error().message) : kUdpExitProvisionerMissing);
      back_off(exit, now);
      drop(capture, "relay_connect_failed_drop", false);
      return false;
    }
    state.in_use = true;
    UdpTicketRoute request = in_.route;
    request.profile = std::move(profile).value();
    std::optional<std::uint16_t> previous;
    if (auto number = numbers_.find(exit); number != numbers_.end()) previous = number->second;
    const auto id = provisioning_.spawn(
        run_provisioning(in_.provision, std::move(request), exit, previous, waker_));
    provisioning_ids_[id] = exit;
    return true;
  }

  asio::awaitable<void> expire_associations(UdpInstant now) {
    if (now - last_expiry_ < kAssociationExpiryPeriod) co_return;
    last_expiry_ = now;
    co_await release_removed_associations(in_.associations->expire_idle_udp_associations(now),
                                          session_of());
  }

  std::function<const v1_data_plane::RelaySessionHandle*(const UdpExitTag&)> session_of() {
    return [this](const UdpExitTag& exit) -> const v1_data_plane::RelaySessionHandle* {
      auto session = sessions_.find(exit);
      return session == sessions_.end() ? nullptr : &session->second.session.handle;
    };
  }

  // True when a stop signal ended the wait.
  asio::awaitable<bool> idle_wait(bool busy) {
    std::optional<Clock::duration> idle;
    if (!busy) {
      const bool recent = last_activity_ && Clock::now() - *last_activity_ < kRecentActivity;
      idle = recent ? kBusyIdleWait : kQuietIdleWait;
    }
    co_return co_await wait_udp_worker_events(scope_stop_, in_.account_stop, waker_, idle) !=
        UdpWorkerWake::next_pass;
  }

  UdpWorkerInputs in_;
  std::shared_ptr<base::Waker> waker_ = std::make_shared<base::Waker>();
  base::Broadcast<std::uint64_t>::Receiver scope_stop_;
  UdpBreaker breaker_;
  std::map<UdpExitTag, ExitRecord> exits_;
  std::map<UdpExitTag, std::uint16_t> numbers_;
  std::map<UdpExitTag, SessionRecord> sessions_;
  PendingQueues pending_;
  base::TaskSet<ProvisionEnd> provisioning_;
  std::map<std::uint64_t, UdpExitTag> provisioning_ids_;
  base::TaskSet<UdpExitTag> path_requests_;
  std::map<std::uint64_t, UdpExitTag> path_ids_;
  std::set<UdpExitTag> path_running_;
  base::TaskSet<bool> retirements_;
  UdpDestinationProbes probes_;
  // The payload of the capture the probe gate holds, and the capture it released.
  std::vector<std::uint8_t> held_payload_;
  std::optional<std::pair<UdpCapture, std::vector<std::uint8_t>>> kept_back_;
  std::uint64_t captures_ = 0;
  std::uint64_t replies_ = 0;
  bool capture_done_ = false;
  std::optional<UdpInstant> last_activity_;
  UdpInstant last_expiry_{};
  UdpReadRetryState retry_state_;
  std::optional<UdpInstant> retry_at_;
  std::string device_;
  UdpRemoteTable remotes_;
  UdpInstant next_upkeep_{};
  bool upkeep_due_ = false;
  std::optional<UdpPathQuality> best_quality_;
};

// The exit's relay session on `offer`, once the exit confirmed it is ready; a session that does
// not become ready is shut down before the failure is returned.
asio::awaitable<base::Result<UdpExitSession>> activate_udp_exit(
    const UdpExitProvisioning& provisioning, const dp::SessionApplication& game,
    const api_types::V1TransportOffer& offer, std::shared_ptr<base::Waker> replies) {
  auto open_task = open_udp_exit_session(provisioning.strand, provisioning.session_config, game,
                                         offer, provisioning.connect, std::move(replies));
  auto opened = co_await std::move(open_task);
  QUORVAN_CO_TRY(opened);
  auto readiness = race_stops(await_exit_readiness(opened->handle), *provisioning.scope,
                              provisioning.account_stop, kUdpExitActivationCancelled,
                              kUdpAccountActivationCancelled);
  auto ready = co_await std::move(readiness);
  if (!ready) {
    (void)co_await shut_udp_exit_session(*opened);
    co_return base::fail(ready.error());
  }
  co_return std::move(opened).value();
}

asio::awaitable<base::Result<std::string>> look_up_device(Gen2AccountBackend* account) {
  auto snapshot = snapshot_account_session(*account->session, account->backend);
  QUORVAN_CO_TRY(snapshot);
  auto lookup = lookup_registered_device(*snapshot, *account->session);
  co_return co_await std::move(lookup);
}

// The end the worker publishes for its scope: its failure classified, or a plain end.
ScopeEndRecord udp_worker_end_record(const std::string& error, StopOperation op) {
  const auto now = Clock::now();
  if (!error.empty()) {
    return classify_worker_failure(StopOriginKind::udp_dispatcher, op, ServiceError::message(error),
                                   now);
  }
  ScopeEndRecord record;
  record.origin = ScopeStopOrigin::udp_dispatcher;
  record.operation = ScopeStopOp::udp_ended;
  record.stopped_at = now;
  return record;
}

}  // namespace

UdpDeviceLookup registered_device_lookup(Gen2AccountBackend& account) {
  return [account = &account] { return look_up_device(account); };
}

asio::awaitable<base::Result<ProvisionedUdpExit>> provision_udp_exit(
    UdpExitProvisioning provisioning, UdpExitTag exit, std::optional<std::uint16_t> previous,
    std::shared_ptr<base::Waker> replies) {
  auto& scope = *provisioning.scope;
  if (!scope_live(scope)) co_return base::fail(std::string(kExitProvisioningStopped));
  auto inputs = provisioning.ticket;
  // The ticket names the exit's own route; without a link every exit is the route's.
  if (!provisioning.exit_routes.empty()) {
    auto route = provisioning.exit_routes.find(exit);
    if (route == provisioning.exit_routes.end()) {
      co_return base::fail(std::string(kUdpExitRouteAbsent));
    }
    // The exit's route takes the device the worker bound into the route it asked for.
    auto own = route->second;
    auto bound =
        api_types::gen2_config::bind_registered_device(own.profile, inputs.route.profile.device_id);
    QUORVAN_CO_TRY(bound);
    own.profile = std::move(bound).value();
    inputs.route = std::move(own);
  }
  inputs.udp_paths = !inputs.route.single_hop;
  auto first_task = request_udp_route_ticket(*provisioning.account, inputs);
  auto offer = co_await std::move(first_task);
  QUORVAN_CO_TRY(offer);
  const bool several_relays = offer->ticket.claims.path.size() >= 2;
  auto open_task = activate_udp_exit(provisioning, inputs.game, *offer, replies);
  auto opened = co_await std::move(open_task);
  if (!opened) {
    if (!several_relays || inputs.route.manual_path || !scope_live(scope)) {
      co_return base::fail(opened.error());
    }
    inputs.udp_paths = false;
    auto second_task = request_udp_route_ticket(*provisioning.account, inputs);
    offer = co_await std::move(second_task);
    QUORVAN_CO_TRY(offer);
    auto reopen_task = activate_udp_exit(provisioning, inputs.game, *offer, replies);
    opened = co_await std::move(reopen_task);
    QUORVAN_CO_TRY(opened);
  }
  if (!scope_live(scope)) {
    (void)co_await shut_udp_exit_session(*opened);
    co_return base::fail(std::string(kExitStoppedAfterActivation));
  }
  std::uint16_t number = 0;
  if (previous) {
    number = *previous;
  } else {
    auto next = provisioning.associations->next_udp_session_group();
    if (!next) {
      (void)co_await shut_udp_exit_session(*opened);
      co_return base::fail(next.error());
    }
    number = *next;
  }
  post_scope_detail_event(scope, "relay_session_ready", 0, ready_details(*offer));
  auto sender = std::make_shared<RelayExitSender>(opened->handle);
  // The ticket check held its account to the account's identity: the group is formed under it.
  auto group = std::make_shared<UdpSessionGroup>(
      UdpSessionGroup{offer->ticket.claims.account_id, offer->ticket.claims});
  co_return ProvisionedUdpExit{std::move(opened).value(), std::move(sender), number,
                               offer->ingress_address, std::move(group)};
}

base::Result<NativeUdpSnapshot, ServiceError> read_native_udp_snapshot(Gen2Scope& scope,
                                                                       UdpCaptureScope* native) {
  if (!scope_live(scope)) {
    return base::fail(ServiceError::message(std::string(kUdpApplicationStopped)));
  }
  if (!native) return base::fail(ServiceError::message(std::string(kUdpScopeUnavailable)));
  auto lease = native->live_native_lease_deadline();
  if (!lease) return base::fail(ServiceError::message(lease.error().message));
  return NativeUdpSnapshot{native->route_identity(), native->scope_binding(), *lease};
}

asio::awaitable<ScopeWorkerEnd> udp_capture_worker(UdpWorkerInputs inputs) {
  auto scope = inputs.scope;
  ScopeWorkerEnd end;
  // A worker that cannot start reports only its failed start.
  if (auto shape = api_types::gen2_config::validate_udp_route_shape(inputs.route.profile); !shape) {
    end.error = shape.error().message;
  } else if (std::all_of(inputs.native_exit.begin(), inputs.native_exit.end(),
                         [](std::uint8_t byte) { return byte == 0; })) {
    end.error = std::string(kUdpNativeExitMissing);
  }
  if (end.error.empty()) {
    std::function<base::Result<NativeUdpSnapshot, ServiceError>()> step =
        [scope, native = inputs.capture_scope] {
          return read_native_udp_snapshot(*scope, native.get());
        };
    auto task = await_blocking_step(inputs.blocking, std::move(step), scope, inputs.account_stop);
    auto read = co_await std::move(task);
    if (!read) {
      end.error = read.error().display();
    } else if (!*read) {
      end.error = read->error().display();
    }
  }
  if (!end.error.empty()) {
    stop_scope_with_status(*scope, udp_worker_end_record(end.error, StopOperation::udp_start));
    co_return end;
  }
  auto executor = co_await asio::this_coro::executor;
  UdpWorkerLoop loop(std::move(inputs), executor);
  end.error = co_await loop.run();
  loop.drop_pending();
  post_scope_event(*scope, "udp_worker_end", end.error.empty() ? 0 : 1);
  stop_scope_with_status(*scope, udp_worker_end_record(end.error, StopOperation::udp_ended));
  co_await loop.finish();
  co_return end;
}

base::Status start_udp_worker(asio::any_io_executor strand, UdpWorkerInputs inputs) {
  auto scope = inputs.scope;
  if (!scope->workers->spawn(strand, udp_capture_worker(std::move(inputs)))) {
    return base::fail(std::string(kUdpScopeNotReady));
  }
  return {};
}

asio::awaitable<void> release_removed_associations(
    std::vector<UdpAssociation> removed,
    std::function<const dp::RelaySessionHandle*(const UdpExitTag&)> session_of) {
  for (const auto& association : removed) {
    // A copy: waiting for room may outlast the table entry the pointer came from.
    const auto* found = session_of(association.exit_tag);
    if (!found) continue;
    const dp::RelaySessionHandle handle = *found;
    (void)co_await handle.abort_flow(association.id);
  }
}

}  // namespace quorvan::v1_client_service
