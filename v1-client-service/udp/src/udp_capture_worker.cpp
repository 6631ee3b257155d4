#include "v1_client_service/udp_capture_worker.hpp"

#include <algorithm>
#include <cstdio>

#include "api_types/gen2_config.hpp"
#include "base/async_wait.hpp"
#include "base/json/writer.hpp"
#include "base/try.hpp"
#include "platform/security/crypto.hpp"
#include "udp_capture_reads.hpp"
#include "udp_exit_book.hpp"
#include "udp_path_requests.hpp"
#include "udp_provisioning_tasks.hpp"
#include "udp_relay_sessions.hpp"
#include "udp_route_ticket.hpp"
#include "udp_worker_upkeep.hpp"
#include "udp_worker_wait.hpp"
#include "v1_client_service/exit_readiness.hpp"
#include "v1_client_service/scope_blocking_step.hpp"
#include "v1_client_service/scope_stop_race.hpp"
#include "v1_client_service/stop_origin.hpp"
#include "v1_client_service/udp_breaker.hpp"
#include "v1_client_service/udp_destination_probes.hpp"
#include "v1_client_service/udp_flow_events.hpp"
#include "v1_client_service/udp_remote_table.hpp"
#include "v1_data_plane/approved_configuration.hpp"
#include "v1_data_plane/relays/relay_route_set_tasks.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"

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

class UdpWorkerLoop {
 public:
  UdpWorkerLoop(UdpWorkerInputs inputs, const asio::any_io_executor& executor)
      : in_(std::move(inputs)),
        exits_(in_.select_route ? in_.endpoint_marks.get() : nullptr),
        provisioning_(executor, waker_, in_.provision),
        path_requests_(executor, waker_, in_.answer_path, in_.scope, in_.account_stop),
        probes_(executor, waker_),
        upkeep_(in_.blocking, in_.remote_echo),
        sessions_({in_, exits_, path_requests_, upkeep_, breaker_}, executor, waker_) {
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
    upkeep_.start(last_expiry_);
    for (;;) {
      if (!scope_live(*in_.scope)) co_return std::string(kUdpScopeStopped);
      const auto now = Clock::now();
      if (in_.select_route) {
        if (auto released = probes_.collect_destination_probes(now)) {
          reads_.keep_back(std::move(*released), std::move(held_payload_));
          held_payload_.clear();
        }
      }
      collect_provisioning(now);
      path_requests_.collect();
      sessions_.collect_retirements();
      sessions_.sweep(now);
      expire_pending_datagrams(pending_, *in_.scope, now);
      upkeep_.begin_pass(now);
      const std::size_t replies = co_await sessions_.pass();
      upkeep_.end_pass(*in_.scope, now);
      auto reading = reads_.pass([this](UdpCapture capture, std::vector<std::uint8_t> payload,
                                        bool fresh) {
        return handle_accepted(std::move(capture), std::move(payload), fresh);
      });
      auto ended = co_await std::move(reading);
      if (ended) co_return std::move(*ended);
      co_await expire_associations(Clock::now());
      const bool busy = reads_.captures() + replies > 0;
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
    co_await provisioning_.drain(
        [this](UdpExitSession& session) { sessions_.retire(session); });
    co_await path_requests_.drain();
    // The relay forgets the scope's flows before the sessions wind down.
    co_await release_removed_associations(
        in_.associations->stop_udp_route_identity(in_.capture_scope->route_identity()),
        sessions_.session_of());
    co_await sessions_.finish();
  }

 private:
  void drop(const UdpCapture& capture, std::string_view label, bool breaker_exempt) {
    record_udp_drop(*in_.scope, breaker_, &capture, label, breaker_exempt, Clock::now());
  }

  UdpExitMap exit_map() const {
    UdpExitMap map;
    for (const auto& [exit, record] : exits_.records()) {
      map[exit] = {record.in_use && !sessions_.contains(exit), sessions_.sender_of(exit)};
    }
    return map;
  }

  void collect_provisioning(UdpInstant now) {
    while (auto end = provisioning_.take_finished()) {
      if (!end->provisioned) {
        log_provisioning_failure(end->exit, end->error);
        fail_exit(end->exit, now);
        continue;
      }
      activate_exit(end->exit, std::move(*end->provisioned));
    }
  }

  // The service log says why an exit could not be provisioned: its datagrams' drop label does not.
  void log_provisioning_failure(const UdpExitTag& exit, std::string_view reason) const {
    const std::string name = exits_.log_name(exit);
    std::fprintf(stderr, "Gen2 UDP exit provisioning failed scope=%llu exit=%s reason=%.*s\n",
                 static_cast<unsigned long long>(in_.scope->number), name.c_str(),
                 static_cast<int>(reason.size()), reason.data());
  }

  void fail_exit(const UdpExitTag& exit, UdpInstant now) {
    exits_.back_off(exit, now);
    auto queue = pending_.extract(exit);
    if (queue.empty()) return;
    for (const auto& item : queue.mapped().items) {
      drop(item.capture, "relay_connect_failed_drop", true);
    }
  }

  void activate_exit(const UdpExitTag& exit, ProvisionedUdpExit provisioned) {
    auto* record = exits_.find(exit);
    if (record != nullptr) {
      record->failures = 0;
      exits_.clear_failed(record->name);
    }
    exits_.keep_number(exit, provisioned.session_number);
    auto& session = sessions_.open(exit, std::move(provisioned),
                                   record != nullptr ? record->name : std::string());
    auto queue = pending_.extract(exit);
    if (!queue.empty()) {
      for (auto& item : queue.mapped().items) {
        // A scope that stopped meanwhile sends nothing more; the rest is discarded.
        if (!scope_live(*in_.scope)) break;
        sessions_.hand_over(exit, session, item.capture, std::move(item.payload), true);
      }
    }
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
                                            in_.game_slug, exits_.records().empty(), Clock::now());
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
      const auto* known = exits_.find(exit);
      const bool waiting_for_session =
          known != nullptr && known->in_use && !sessions_.contains(exit);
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
    auto* record = exits_.admit(exit, exit_name, now, *in_.scope, [&](const UdpExitTag& known) {
      return sessions_.contains(known) || pending_.contains(known) ||
             path_requests_.running(known);
    });
    if (record == nullptr) {
      drop(capture, "exit_capacity_drop", false);
      return;
    }
    auto& state = *record;
    if (!state.in_use && now >= state.retry_at && !start_provisioning(exit, state, capture, now)) {
      return;
    }

    if (auto* session = sessions_.find(exit)) {
      sessions_.hand_over(exit, *session, capture, std::move(payload), false);
      return;
    }
    auto& queue = pending_[exit];
    const std::size_t limit = state.in_use ? kParkedWhileProvisioning : 1;
    if (queue.items.size() >= limit || queue.bytes + payload.size() > kParkedBytesPerExit) {
      if (queue.items.empty()) pending_.erase(exit);
      drop(capture, exits_.unless_failed("pending_capacity_drop", state.name), state.in_use);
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
      exits_.back_off(exit, now);
      drop(capture, "relay_connect_failed_drop", false);
      return false;
    }
    state.in_use = true;
    UdpTicketRoute request = in_.route;
    request.profile = std::move(profile).value();
    const std::optional<std::uint16_t> previous = exits_.number(exit);
    provisioning_.start(std::move(request), exit, previous, waker_);
    return true;
  }

  asio::awaitable<void> expire_associations(UdpInstant now) {
    if (now - last_expiry_ < kAssociationExpiryPeriod) co_return;
    last_expiry_ = now;
    co_await release_removed_associations(in_.associations->expire_idle_udp_associations(now),
                                          sessions_.session_of());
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
  UdpExitBook exits_;
  PendingQueues pending_;
  UdpProvisioningTasks provisioning_;
  UdpPathRequests path_requests_;
  UdpDestinationProbes probes_;
  // The payload of the capture the probe gate holds, and the capture it released.
  std::vector<std::uint8_t> held_payload_;
  std::optional<UdpInstant> last_activity_;
  UdpInstant last_expiry_{};
  std::string device_;
  UdpWorkerUpkeep upkeep_;
  UdpRelaySessions sessions_;
  UdpCaptureReads reads_{in_};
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
