#include "v1_route_authority.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <iostream>
#include <set>
#include <utility>

#include "base/first_of.hpp"
#include "base/task_group.hpp"
#include "platform/processes/process_exit.hpp"
#include "platform/network/socket_owners.hpp"
#include "platform/win32_error.hpp"
#include "socket_snapshot.hpp"
#include "v1_client_service/game_checks.hpp"
#include "v1_client_service/host_flag_waits.hpp"
#include "v1_client_service/scope_blocking_step.hpp"
#include "v1_data_plane/relays/relay_route_set_tasks.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace asio = boost::asio;
namespace dp = v1_data_plane;
using tcp = asio::ip::tcp;

constexpr auto kLeaseInterval = std::chrono::seconds(2);
constexpr auto kHealthInterval = std::chrono::seconds(10);
constexpr auto kFlowInterval = std::chrono::seconds(5);
constexpr std::size_t kRecordQueueDepth = 256;
constexpr std::size_t kRepliesPerSession = 32;
// A route that has run this long is proven: a later process under another path is not taken
// for the game's next stage.
constexpr auto kProvenAfter = std::chrono::seconds(120);

constexpr std::uint64_t kFiletimePerMs = 10'000;
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochAsFiletime = 116444736000000000ULL;

std::optional<std::uint64_t> filetime_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto units =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  if (units < 0) return std::nullopt;
  return kUnixEpochAsFiletime + static_cast<std::uint64_t>(units);
}

base::Result<SocketSnapshot> take_socket_snapshot(std::uint32_t pid) {
  auto tables = platform::make_socket_owner_tables();
  auto sockets = read_socket_owner_table(*tables, pid);
  if (!sockets.ok()) return base::fail(sockets.error().message);
  return summarize_socket_snapshot(std::move(sockets).value());
}

using DriverOpen = base::Result<std::shared_ptr<V1DriverSession>>;

void note_driver_failure(V1RouteAuthorityContext& context, const std::string& text) {
  context.diagnostics.driver_open_failures += 1;
  context.diagnostics.last_driver_error = text;
  write_route_status(context.state, context.route_serial, [&](api_types::V1ServiceStatus& status) {
    status.diagnostics = context.diagnostics;
  });
}

// Runs `job` on the blocking pool and waits for it whatever the authority says: the shutdown's
// driver calls. None when the pool refused or lost the job.
template <class T>
asio::awaitable<std::optional<T>> await_blocking(const BlockingSpawner& blocking,
                                                 std::function<T()> job) {
  auto running = base::run_blocking(blocking, std::move(job));
  co_return co_await std::move(running);
}

asio::awaitable<void> accept_redirected(tcp::acceptor& listener,
                                        std::shared_ptr<V1AcceptedConnections> accepted) {
  for (;;) {
    boost::system::error_code error;
    tcp::socket connection =
        co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (error != asio::error::operation_aborted) {
        std::cerr << "V1 redirect listener stopped: " << error.message() << '\n';
      }
      co_return;
    }
    accepted->waiting.push_back(std::move(connection));
    accepted->waker->notify();
  }
}

// The driver's records as its reader on the blocking pool hands them over; what did not fit is
// counted there and added to the drops on the route's strand.
struct RecordFeed {
  explicit RecordFeed(base::BoundedQueue<std::vector<std::uint8_t>>::Sender s)
      : sender(std::move(s)) {}
  base::BoundedQueue<std::vector<std::uint8_t>>::Sender sender;
  std::atomic<std::uint64_t> overflow{0};
};

// Relay replies taken together, made into injection records and handed to the driver in one
// call to the blocking pool.
asio::awaitable<void> inject_replies(
    V1DatagramPath& path, dp::RouteSet& route_set,
    std::vector<std::pair<dp::ExitSessionHandle, dp::ReceivedDatagram>> replies,
    const std::shared_ptr<V1DriverSession>& driver, const BlockingSpawner& blocking) {
  auto prepared = std::make_shared<std::vector<V1PreparedReply>>();
  for (const auto& [session, reply] : replies) {
    if (auto one = prepare_v1_udp_reply(reply, session.get(), path)) {
      prepared->push_back(std::move(*one));
    }
  }
  if (prepared->empty()) co_return;
  std::function<std::vector<std::uint32_t>()> job = [driver, prepared] {
    std::vector<std::uint32_t> codes;
    for (const auto& one : *prepared) codes.push_back(inject_v1_driver_reply(*driver, one.record));
    return codes;
  };
  auto codes = co_await await_blocking(blocking, std::move(job));
  for (std::size_t i = 0; i < prepared->size(); ++i) {
    // A batch the pool never ran counts as refused by the driver.
    const std::uint32_t code = codes && i < codes->size() ? (*codes)[i] : kErrorOperationAborted;
    note_v1_udp_injection(code, (*prepared)[i].source, path, route_set);
  }
}

// The flow upkeep's ask of every relay session for the flows it still carries: the flows to
// keep, and the regions whose sessions answered.
asio::awaitable<std::pair<std::set<std::uint64_t>, std::set<std::string>>> active_flows(
    dp::RouteSet& route_set) {
  std::vector<std::pair<std::string, dp::ExitSessionHandle>> sessions;
  {
    auto locked = route_set.lock();
    for (const auto& [region, group] : locked->groups) {
      if (const auto* ready = std::get_if<dp::GroupReady>(&group.state); ready && ready->session) {
        sessions.emplace_back(region, ready->session);
      }
    }
  }
  std::set<std::uint64_t> keep;
  std::set<std::string> answered;
  for (const auto& [region, session] : sessions) {
    const auto* relay = dynamic_cast<const dp::RelayExitSession*>(session.get());
    if (!relay) continue;
    auto listed = co_await relay->handle().list_active_flows();
    if (!listed.ok()) continue;
    keep.insert(listed.value().begin(), listed.value().end());
    answered.insert(region);
  }
  // A flow on an exit whose session did not answer may still be open there: it stays.
  {
    auto locked = route_set.lock();
    for (const auto& [flow, record] : locked->flows) {
      if (record.protocol == 1 && !answered.contains(record.region_key)) keep.insert(flow);
    }
  }
  co_return std::pair{std::move(keep), std::move(answered)};
}

void release_flow(dp::RouteSet& route_set, std::uint64_t flow) {
  if (auto session = dp::flow_transport_offer(route_set, flow); session && *session) {
    if (const auto* relay = dynamic_cast<const dp::RelayExitSession*>(session->get())) {
      relay->handle().try_abort_flow(flow);
    }
  }
  dp::retire_flow(route_set, flow);
}

asio::awaitable<base::Result<V1RouteEnd>> run_armed_route(V1RouteAuthorityContext& context,
                                                          std::shared_ptr<V1DriverSession> driver);

}  // namespace

void revoke_route_authority(V1RouteAuthority& authority) { authority.revoked.store(true); }

base::Status check_route_authority(V1RouteAuthority& authority,
                                   const base::StopFlag::Receiver& stop) {
  if (authority.revoked.load() || base::stop_seen(stop)) return base::fail(kRouteAuthorityRevoked);
  return {};
}

const char* route_end_word(V1RouteEnd::Kind kind) {
  switch (kind) {
    case V1RouteEnd::Kind::process_exited:
      return "process_exited";
    case V1RouteEnd::Kind::handoff:
      return "handoff";
    case V1RouteEnd::Kind::stop_signal:
      return "stop_signal";
  }
  return "stop_signal";
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point started) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= started) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

bool note_standby_ready(dp::RouteSet& route_set, std::optional<std::uint64_t>& cell,
                        std::chrono::steady_clock::time_point started) {
  if (cell) return false;
  const auto primary = dp::primary_group_offer(route_set);
  if (!primary || !*primary) return false;
  const auto* relay = dynamic_cast<const dp::RelayExitSession*>(primary->get());
  if (!relay) return false;
  const auto status = relay->handle().snapshot_session_status();
  const bool standby = std::any_of(status.paths.begin(), status.paths.end(),
                                   [](const auto& path) { return path.role == "standby"; });
  if (!standby) return false;
  cell = ms_since(started);
  return true;
}

V1AuthorityEvents::V1AuthorityEvents(std::shared_ptr<base::Waker> events_waker)
    : waker(std::move(events_waker)),
      accepted_v4(std::make_shared<V1AcceptedConnections>()),
      accepted_v6(std::make_shared<V1AcceptedConnections>()),
      outcomes(std::make_shared<TcpFlowOutcomes>()),
      route_set_changes(std::make_shared<V1RouteSetChanges>()),
      game_exited(std::make_shared<std::atomic<bool>>(false)) {
  accepted_v4->waker = waker;
  accepted_v6->waker = waker;
  outcomes->waker = waker;
}

namespace {

// Each looks ahead at its source: an item taken stays in the events until the loop takes it.
bool outcome_ready(V1AuthorityEvents& events) {
  if (events.outcomes_taken.empty()) {
    for (const auto& outcome : events.outcomes->take()) events.outcomes_taken.push_back(outcome);
  }
  return !events.outcomes_taken.empty();
}

// A record, or the end of the reads once every record before it has been taken.
bool driver_record_ready(V1AuthorityEvents& events) {
  if (!events.record_taken && events.records) events.record_taken = events.records->try_receive();
  if (events.record_taken) return true;
  if (!events.reads_ended && events.reads) {
    std::optional<V1DriverReadsEnd> ended_with;
    if (events.reads->try_take(ended_with) !=
        base::OneShot<V1DriverReadsEnd>::Receiver::Outcome::timed_out) {
      events.reads_ended = ended_with.value_or(V1DriverReadsEnd{kErrorOperationAborted, false});
    }
  }
  return events.reads_ended && !events.reads_end_handled;
}

bool replies_ready(V1AuthorityEvents& events) {
  if (events.replies_taken.empty() && events.replies) {
    events.replies_taken = events.replies->take(kRepliesPerSession);
  }
  return !events.replies_taken.empty();
}

asio::awaitable<void> hear_game_exit(const platform::ProcessHandle& game,
                                     std::shared_ptr<std::atomic<bool>> exited,
                                     std::shared_ptr<base::Waker> waker) {
  // A process that cannot be watched is left to the process scan, which also finds it gone.
  auto exiting = platform::wait_process_exit(game);
  const bool watched = co_await std::move(exiting);
  if (!watched) co_return;
  exited->store(true);
  waker->notify();
}

}  // namespace

void watch_v1_game_exit(base::TaskGroup& tasks, const asio::any_io_executor& executor,
                        V1AuthorityEvents& events, const platform::ProcessHandle& game) {
  tasks.spawn(executor, hear_game_exit(game, events.game_exited, events.waker));
}

std::pair<V1RecordQueue::Sender, V1RecordQueue::Receiver> make_v1_record_queue(
    std::shared_ptr<base::Waker> waker) {
  return V1RecordQueue::make(kRecordQueueDepth, std::move(waker));
}

bool classify_v1_driver_read_error(std::uint32_t error, bool process_exited,
                                   const std::optional<api_types::V1DriverDiagnostics>& status,
                                   std::uint32_t previous_exit_clears) {
  if (error != kErrorOperationAborted) return false;
  if (process_exited) return true;
  return status && status->selected_process_id == 0 &&
         status->process_exit_clears > previous_exit_clears;
}

std::chrono::steady_clock::time_point next_late_tick(std::chrono::steady_clock::time_point due,
                                                     std::chrono::steady_clock::time_point taken,
                                                     std::chrono::milliseconds period) {
  return std::max(due, taken) + period;
}

asio::awaitable<V1AuthorityWake> wait_v1_authority_events(V1AuthorityEvents& events,
                                                          const base::StopFlag::Receiver& stop,
                                                          bool holding, base::RandomOrder& order) {
  using clock = std::chrono::steady_clock;
  auto& changes = *events.route_set_changes;
  changes.watched = holding;
  // A change while nothing was held has nothing to let go.
  if (!holding) changes.changed = false;
  for (;;) {
    const auto now = clock::now();
    if (const auto branch = order.first_ready({
            base::stop_seen(stop),
            now >= events.lease_due,
            now >= events.process_due,
            now >= events.health_due,
            now >= events.flows_due,
            !events.accepted_v4->waiting.empty(),
            !events.accepted_v6->waiting.empty(),
            outcome_ready(events),
            holding && now >= events.hold_flush_due,
            holding && changes.changed.load(),
            driver_record_ready(events),
            replies_ready(events),
            events.game_exited->load(),
        })) {
      co_return static_cast<V1AuthorityWake>(*branch);
    }
    auto until =
        std::min({events.lease_due, events.process_due, events.health_due, events.flows_due});
    if (holding) until = std::min(until, events.hold_flush_due);
    co_await base::wait_notified(events.waker, until);
  }
}

namespace {

// The status names the game's process the route now arms for.
void note_game_detected(V1RouteAuthorityContext& context) {
  const std::uint32_t pid = context.process.pid;
  std::optional<std::string> file_name;
  if (auto name = path_base_name(context.process.executable_path);
      !name.empty() && name != "." && name != "..") {
    file_name = std::move(name);
  }
  write_route_status(context.state, context.route_serial, [&](api_types::V1ServiceStatus& status) {
    status.stage = "game_detected";
    status.process_id = pid;
    status.process_created = context.process.created;
    status.process_executable = file_name;
  });
}

// The process's sockets before the driver is armed, and its age, into the diagnostics; a
// snapshot that could not be taken is recorded as such.
asio::awaitable<base::Status> note_pre_arm_snapshot(V1RouteAuthorityContext& context) {
  const std::uint32_t pid = context.process.pid;
  context.diagnostics.pre_arm_snapshot_ms = ms_since(context.service_started);
  std::function<base::Result<SocketSnapshot>()> snapshot_job = [pid] {
    return take_socket_snapshot(pid);
  };
  auto snapshot = co_await await_under_authority<base::Result<SocketSnapshot>>(
      context.blocking, std::move(snapshot_job), context.authority, context.stop);
  if (!snapshot.ok()) co_return base::fail(snapshot.error().message);
  SocketSnapshotDiagnostics recorded;
  if (snapshot.value()) {
    record_socket_snapshot(*snapshot.value(), recorded);
  } else {
    const base::Result<SocketSnapshot> failed =
        base::fail(socket_snapshot_task_failed(base::Error{kBlockingStepEnded}));
    record_socket_snapshot(failed, recorded);
  }
  context.diagnostics.pre_arm_tcp_connections = recorded.pre_arm_tcp_connections;
  context.diagnostics.pre_arm_udp_sockets = recorded.pre_arm_udp_sockets;
  context.diagnostics.socket_snapshot_error = recorded.socket_snapshot_error;
  context.diagnostics.process_age_at_arm_ms.reset();
  if (auto now = filetime_now(); now && *now >= context.process.created) {
    context.diagnostics.process_age_at_arm_ms = (*now - context.process.created) / kFiletimePerMs;
  }
  co_return base::Status{};
}

// The route's driver session, opened for the game's executable under the service-wide driver
// lock: one route at a time holds the development driver, and the lock's permit lives as long
// as the session. A failure is noted in the diagnostics.
asio::awaitable<DriverOpen> open_route_driver(V1RouteAuthorityContext& context) {
  std::function<V1DriverLock::Permit()> lock_job = [] {
    return V1DriverLock::service_wide().acquire();
  };
  auto permit = co_await await_under_authority<V1DriverLock::Permit>(
      context.blocking, std::move(lock_job), context.authority, context.stop);
  if (!permit.ok() || !permit.value()) {
    const std::string text = permit.ok() ? kBlockingStepEnded : permit.error().message;
    note_driver_failure(context, text);
    co_return base::fail(text);
  }
  boost::system::error_code unbound;
  const std::uint16_t redirect_port =
      context.listener_v4 ? context.listener_v4->local_endpoint(unbound).port() : kV1RedirectPort;
  std::function<DriverOpen()> open_job =
      [path = context.process.executable_path, redirect_port,
       held = std::make_shared<V1DriverLock::Permit>(std::move(*permit.value()))]() {
        return open_v1_driver_for_route(path, std::move(*held), redirect_port);
      };
  auto opened = co_await await_under_authority<DriverOpen>(context.blocking, std::move(open_job),
                                                           context.authority, context.stop);
  const auto failed = [&](const std::string& text) {
    note_driver_failure(context, text);
    return base::fail(text);
  };
  if (!opened.ok()) co_return failed(opened.error().message);
  if (!opened.value()) co_return failed(kBlockingStepEnded);
  if (!opened.value()->ok()) co_return failed(opened.value()->error().message);
  co_return std::move(*opened.value()).value();
}

// The driver selects and arms the game's process, the authority allowing it before and after;
// why it did not, if it did not.
asio::awaitable<std::optional<std::string>> arm_route_driver(
    V1RouteAuthorityContext& context, const std::shared_ptr<V1DriverSession>& driver) {
  if (auto allowed = check_route_authority(context.authority, context.stop); !allowed) {
    co_return allowed.error().message;
  }
  std::function<base::Status()> arm_job =
      [driver, pid = context.process.pid, created = context.process.created,
       path = context.process.executable_path, stop = context.stop] {
        return select_and_arm_v1_driver(*driver, pid, created, path,
                                        [&stop] { return base::stop_seen(stop); });
      };
  auto armed = co_await await_under_authority<base::Status>(context.blocking, std::move(arm_job),
                                                            context.authority, context.stop);
  if (!armed.ok()) co_return armed.error().message;
  if (!armed.value()) co_return std::string(kBlockingStepEnded);
  if (!armed.value()->ok()) co_return armed.value()->error().message;
  if (auto allowed = check_route_authority(context.authority, context.stop); !allowed) {
    co_return allowed.error().message;
  }
  co_return std::nullopt;
}

// The diagnostics and the status say the driver is armed, with the driver's own figures.
asio::awaitable<void> note_driver_armed(V1RouteAuthorityContext& context,
                                        const std::shared_ptr<V1DriverSession>& driver) {
  context.diagnostics.driver_armed_ms = ms_since(context.service_started);
  context.diagnostics.process_armed_ms = context.diagnostics.driver_armed_ms;
  context.diagnostics.last_driver_error.reset();
  std::function<std::optional<api_types::V1DriverDiagnostics>()> status_job = [driver] {
    return query_v1_driver_status(*driver);
  };
  auto driver_status = co_await await_blocking(context.blocking, std::move(status_job));
  if (driver_status) context.diagnostics.driver = *driver_status;
  write_route_status(context.state, context.route_serial, [&](api_types::V1ServiceStatus& status) {
    status.state = "active";
    status.stage = "driver_armed";
    status.diagnostics = context.diagnostics;
  });
}

}  // namespace

asio::awaitable<base::Result<V1RouteEnd>> v1_route_authority_task(V1RouteAuthorityContext context) {
  if (auto allowed = check_route_authority(context.authority, context.stop); !allowed) {
    co_return base::fail(allowed.error().message);
  }
  if (auto fits = v1_data_plane::check_matchers_for_driver(context.matchers, true); !fits) {
    co_return base::fail(fits.error().message);
  }
  note_game_detected(context);
  if (auto noted = co_await note_pre_arm_snapshot(context); !noted) {
    co_return base::fail(std::move(noted).error());
  }
  auto opened = co_await open_route_driver(context);
  if (!opened) co_return base::fail(std::move(opened).error());
  std::shared_ptr<V1DriverSession> driver = std::move(opened).value();
  if (auto refused = co_await arm_route_driver(context, driver)) {
    // The session's last reference disarms and closes it: a device call, off the runtime.
    std::function<bool()> release_job = [held = std::move(driver)]() mutable {
      held.reset();
      return true;
    };
    (void)co_await await_blocking(context.blocking, std::move(release_job));
    note_driver_failure(context, *refused);
    co_return base::fail(*refused);
  }
  co_await note_driver_armed(context, driver);
  auto loop_end = co_await run_armed_route(context, std::move(driver));
  co_return loop_end;
}

namespace {

// Until the game ends, the route's stop is seen or `limit` passes, whichever comes first.
asio::awaitable<void> game_exit_within(asio::any_io_executor executor,
                                       const platform::ProcessHandle& game,
                                       const base::StopFlag::Receiver& stop,
                                       std::chrono::steady_clock::duration limit) {
  if (base::stop_seen(stop)) co_return;
  asio::steady_timer bound(executor, limit);
  auto watch = stop;
  auto exiting = platform::wait_process_exit(game);
  auto stopping = wait_for_stop_flag(watch);
  auto ended = base::first_of(std::move(exiting), std::move(stopping));
  auto bounding = bound.async_wait(asio::use_awaitable);
  auto raced = base::first_of(std::move(ended), std::move(bounding));
  co_await std::move(raced);
}

using RouteEnding = std::optional<base::Result<V1RouteEnd>>;

RouteEnding route_ends(V1RouteEnd::Kind kind) {
  return base::Result<V1RouteEnd>(V1RouteEnd{kind, std::nullopt});
}

RouteEnding route_fails(std::string text) {
  return base::Result<V1RouteEnd>(base::fail(std::move(text)));
}

// The armed process as the route measures it: its pid and identity, when it was armed, and the
// traffic counts at the arm, which its first traffic is told from.
struct ArmedProcess {
  std::uint32_t pid = 0;
  ProcessIdentity identity;
  std::chrono::steady_clock::time_point armed_at;
  std::uint64_t udp_baseline = 0;
  std::uint64_t tcp_baseline = 0;
  bool first_traffic_reported = false;
};

// The lease renewed under the route's authority. A refusal ends the route: as the game's exit
// once it has gone; for a closing game that refuses with access denied, after up to 15 s for it
// to go (its end or the route's stop ending the wait); otherwise with the refusal.
asio::awaitable<RouteEnding> renew_armed_lease(V1RouteAuthorityContext& context,
                                               std::shared_ptr<V1DriverSession> driver) {
  auto executor = co_await asio::this_coro::executor;
  std::function<base::Status()> renew = [driver] {
    return set_v1_driver_lease(*driver, kV1LeaseMs, kV1ArmFlags);
  };
  auto renewed = co_await await_under_authority<base::Status>(context.blocking, std::move(renew),
                                                              context.authority, context.stop);
  const base::Status lease = !renewed.ok()      ? base::Status(base::fail(renewed.error().message))
                             : !renewed.value() ? base::Status(base::fail(kBlockingStepEnded))
                                                : *renewed.value();
  if (lease.ok()) co_return std::nullopt;
  if (!context.process.handle.running()) co_return route_ends(V1RouteEnd::Kind::process_exited);
  if (!is_access_denied_error(lease.error())) co_return route_fails(lease.error().message);
  co_await game_exit_within(executor, context.process.handle, context.stop,
                            std::chrono::seconds(15));
  if (base::stop_seen(context.stop)) co_return route_ends(V1RouteEnd::Kind::stop_signal);
  if (context.process.handle.running()) co_return route_fails(lease.error().message);
  co_return route_ends(V1RouteEnd::Kind::process_exited);
}

// The process tick, and the armed game's exit: the route's first traffic reported once, then a
// scan of the game's processes, which may hand the route to the game's next process or find the
// armed one gone.
asio::awaitable<RouteEnding> look_at_armed_process(V1RouteAuthorityContext& context,
                                                   ArmedProcess& armed) {
  using clock = std::chrono::steady_clock;
  auto& diagnostics = context.diagnostics;
  if (!armed.first_traffic_reported && (diagnostics.udp_datagrams_sent > armed.udp_baseline ||
                                        diagnostics.tcp_flows_opened > armed.tcp_baseline)) {
    armed.first_traffic_reported = true;
    const std::uint64_t at_ms = ms_since(context.service_started);
    if (!diagnostics.first_traffic_ms) diagnostics.first_traffic_ms = at_ms;
    diagnostics.process_first_traffic_ms = at_ms;
    write_route_status(context.state, context.route_serial,
                       [&](api_types::V1ServiceStatus& status) {
                         status.stage = "traffic_routed";
                         status.diagnostics = diagnostics;
                       });
  }
  auto scanned =
      co_await scan_game_processes(context.blocking, context.matchers, context.verified_paths);
  if (!scanned.ok()) co_return route_fails(scanned.error().message);
  diagnostics.candidates = collect_scan_candidates(scanned.value(), armed.pid);
  const bool proven = diagnostics.udp_datagrams_sent > armed.udp_baseline ||
                      context.came_by_handoff || clock::now() - armed.armed_at >= kProvenAfter;
  const auto match =
      match_handoff_process(context.matchers, scanned.value(), armed.identity, proven);
  if (match.target) {
    if (auto next = open_game_process(*match.target)) {
      std::cerr << "V1 handing the route from pid=" << armed.pid << " to pid=" << match.target->pid
                << " (" << match.target->path << ")\n";
      co_return base::Result<V1RouteEnd>(V1RouteEnd{V1RouteEnd::Kind::handoff, std::move(next)});
    }
  }
  if (match.current_gone && !context.process.handle.running()) {
    co_return route_ends(V1RouteEnd::Kind::process_exited);
  }
  co_return std::nullopt;
}

// The flows tick: TCP flows the route set no longer lists retired, idle UDP flows released, the
// standby's readiness noted, and the flow counts and the driver's status into the status.
asio::awaitable<void> review_armed_flows(V1RouteAuthorityContext& context,
                                         std::shared_ptr<V1DriverSession> driver, V1TcpFlows& flows,
                                         V1DatagramPath& path) {
  auto& diagnostics = context.diagnostics;
  if (context.route_set) {
    auto listed = co_await active_flows(*context.route_set);
    for (auto it = flows.live.begin(); it != flows.live.end();) {
      if (listed.first.contains(*it) || flows.opening.contains(*it)) {
        ++it;
        continue;
      }
      dp::retire_flow(*context.route_set, *it);
      it = flows.live.erase(it);
    }
    note_standby_ready(*context.route_set, diagnostics.standby_ready_ms, context.service_started);
    release_v1_udp_flows(path, *context.route_set, kV1UdpFlowIdle);
  }
  diagnostics.tcp_flows_open = flows.live.size();
  diagnostics.udp_flows_open = path.flows.size();
  std::function<std::optional<api_types::V1DriverDiagnostics>()> status_job = [driver] {
    return query_v1_driver_status(*driver);
  };
  auto driver_status = co_await await_blocking(context.blocking, std::move(status_job));
  if (driver_status) diagnostics.driver = *driver_status;
  write_route_status(context.state, context.route_serial,
                     [&](api_types::V1ServiceStatus& status) { status.diagnostics = diagnostics; });
}

// The route's end once the driver's reader has handed over the read error that ended its reads:
// only an aborted read the driver ended with the game's selection lets the route end as the
// game's exit, after up to 100 ms for a game on its way out to end; any other read error fails
// the route.
asio::awaitable<base::Result<V1RouteEnd>> end_after_driver_reads(
    V1RouteAuthorityContext& context, std::shared_ptr<V1DriverSession> driver,
    std::uint32_t error) {
  auto executor = co_await asio::this_coro::executor;
  auto& diagnostics = context.diagnostics;
  std::function<std::optional<api_types::V1DriverDiagnostics>()> status_job = [driver] {
    return query_v1_driver_status(*driver);
  };
  auto status = co_await await_blocking(context.blocking, std::move(status_job));
  const std::optional<api_types::V1DriverDiagnostics> now_status = status ? *status : std::nullopt;
  const std::uint32_t previous_clears =
      diagnostics.driver ? diagnostics.driver->process_exit_clears : 0;
  if (!classify_v1_driver_read_error(error, !context.process.handle.running(), now_status,
                                     previous_clears)) {
    co_return base::fail(std::string(kV1DriverReadFailed) + ": " +
                         platform::Win32Error{error}.display());
  }
  // The reader has stopped after handing over its error: the route has ended, with its game or
  // without.
  co_await game_exit_within(executor, context.process.handle, context.stop,
                            std::chrono::milliseconds(100));
  if (context.process.handle.running()) co_return base::fail(kV1DriverReaderStopped);
  co_return V1RouteEnd{V1RouteEnd::Kind::process_exited, std::nullopt};
}

// The armed route's shutdown, in order: no more connections, the deferred opens end, the
// driver is disarmed and read once more, every flow of the route is released.
asio::awaitable<void> shut_down_armed_route(V1RouteAuthorityContext& context,
                                            std::shared_ptr<V1DriverSession> driver,
                                            base::TaskGroup& listeners, base::TaskGroup& deferred,
                                            V1AuthorityEvents& events, V1TcpFlows& flows,
                                            V1DatagramPath& path, V1DatagramCounters& reported,
                                            std::optional<std::uint64_t> route_set_hook) {
  auto& diagnostics = context.diagnostics;
  listeners.cancel_all();
  co_await listeners.wait_empty();
  deferred.cancel_all();
  co_await deferred.wait_empty();
  events.accepted_v4->waiting.clear();
  events.accepted_v6->waiting.clear();
  std::function<std::optional<api_types::V1DriverDiagnostics>()> final_job = [driver] {
    cancel_v1_driver_reads(*driver);
    (void)set_v1_driver_lease(*driver, 0, 0);
    return query_v1_driver_status(*driver);
  };
  auto final_status = co_await await_blocking(context.blocking, std::move(final_job));
  if (final_status && *final_status) diagnostics.driver = **final_status;
  // The reads were cancelled above: the reader is given 5 s to end. One that has not ended keeps
  // its own reference to the driver session, so the session is released when the reader ends.
  if (!events.reads_ended) {
    asio::steady_timer bound(co_await asio::this_coro::executor, kV1ReaderStopWait);
    auto reading = base::receive(*events.reads);
    auto expiry = bound.async_wait(asio::use_awaitable);
    auto raced = co_await base::first_of(std::move(reading), std::move(expiry));
    // An end that came by the limit still counts: the lost wait left it.
    std::optional<V1DriverReadsEnd> ended_with;
    const bool ended_in_time =
        raced.index() == 0 || events.reads->try_take(ended_with) !=
                                  base::OneShot<V1DriverReadsEnd>::Receiver::Outcome::timed_out;
    if (!ended_in_time) std::cerr << kV1DriverReaderDidNotStop << '\n';
  }
  if (route_set_hook) context.route_set->remove_waker(*route_set_hook);
  if (context.route_set) {
    for (const auto flow : flows.live) release_flow(*context.route_set, flow);
    release_v1_udp_flows(path, *context.route_set, std::chrono::nanoseconds(0));
  }
  clear_v1_pending_datagrams(path);
  report_v1_datagram_counters(path.counters, reported, diagnostics);
  diagnostics.udp_flows_open = 0;
  flows.live.clear();
  flows.opening.clear();
  // The last reference closes the session and gives the driver lock back, off the runtime.
  std::function<bool()> release_job = [held = std::move(driver)]() mutable {
    held.reset();
    return true;
  };
  (void)co_await await_blocking(context.blocking, std::move(release_job));
  diagnostics.tcp_flows_open = 0;
  write_route_status(context.state, context.route_serial,
                     [&](api_types::V1ServiceStatus& status) { status.diagnostics = diagnostics; });
}

// The driver's records read on the blocking pool for as long as the route is armed, each handed
// to the loop's record queue; a record the full queue refuses is counted in the feed.
std::shared_ptr<RecordFeed> start_driver_reads(V1RouteAuthorityContext& context,
                                               const std::shared_ptr<V1DriverSession>& driver,
                                               V1AuthorityEvents& events,
                                               const std::shared_ptr<base::Waker>& waker) {
  auto [record_sender, records] = make_v1_record_queue(waker);
  events.records.emplace(std::move(records));
  auto feed = std::make_shared<RecordFeed>(std::move(record_sender));
  std::function<V1DriverReadsEnd()> read_job = [driver, feed] {
    return read_v1_driver_records(*driver, [&feed](std::vector<std::uint8_t> record) {
      if (feed->sender.try_send(record) != base::SendOutcome::accepted) feed->overflow += 1;
    });
  };
  events.reads =
      start_blocking_step<V1DriverReadsEnd>(context.blocking, std::move(read_job), waker);
  return feed;
}

// Each change of the route set noted for the loop, which hears of it while it watches for
// changes; the hook to remove, if there is a route set.
std::optional<std::uint64_t> watch_route_set_changes(V1RouteAuthorityContext& context,
                                                     V1AuthorityEvents& events,
                                                     const std::shared_ptr<base::Waker>& waker) {
  if (!context.route_set) return std::nullopt;
  return context.route_set->add_waker(
      [changes = events.route_set_changes, weak = std::weak_ptr(waker)] {
        changes->changed = true;
        if (!changes->watched) return;
        if (auto w = weak.lock()) w->notify();
      });
}

// Every timed event of the loop first due at `now`.
void start_event_clocks(V1AuthorityEvents& events, std::chrono::steady_clock::time_point now) {
  events.lease_due = now;
  events.process_due = now;
  events.health_due = now;
  events.flows_due = now;
  events.hold_flush_due = now;
}

// A TCP flow's open ended: counted as opened, or taken out of the live flows as rejected.
void note_flow_outcome(V1AuthorityEvents& events, V1TcpFlows& flows,
                       api_types::V1ServiceDiagnostics& diagnostics) {
  const TcpFlowOutcome outcome = events.outcomes_taken.front();
  events.outcomes_taken.pop_front();
  flows.opening.erase(outcome.key);
  if (outcome.opened) {
    diagnostics.tcp_flows_opened += 1;
  } else {
    flows.live.erase(outcome.key);
    diagnostics.tcp_flows_rejected += 1;
  }
}

// The armed process as the route first sees it, with the counts its first traffic is told by.
ArmedProcess armed_process_of(const V1RouteAuthorityContext& context) {
  const std::uint32_t pid = context.process.pid;
  return ArmedProcess{
      pid,
      ProcessIdentity{context.process.executable_path, context.process.created, pid},
      std::chrono::steady_clock::now(),
      context.diagnostics.udp_datagrams_sent,
      context.diagnostics.tcp_flows_opened,
      false};
}

// The redirected connections' listeners and the watch for the game's exit, in `listeners`.
void start_route_listeners(base::TaskGroup& listeners, const asio::any_io_executor& executor,
                           V1RouteAuthorityContext& context, V1AuthorityEvents& events) {
  if (context.listener_v4) {
    listeners.spawn(executor, accept_redirected(*context.listener_v4, events.accepted_v4));
  }
  if (context.listener_v6) {
    listeners.spawn(executor, accept_redirected(*context.listener_v6, events.accepted_v6));
  }
  watch_v1_game_exit(listeners, executor, events, context.process.handle);
}

// The records the full queue refused counted as dropped, and the datagram counters reported.
void count_datagram_path(const RecordFeed& feed, V1DatagramPath& path, V1DatagramCounters& reported,
                         std::uint64_t& overflow_counted,
                         api_types::V1ServiceDiagnostics& diagnostics) {
  if (const auto overflow = feed.overflow.load(); overflow != overflow_counted) {
    path.counters.dropped += overflow - overflow_counted;
    overflow_counted = overflow;
  }
  report_v1_datagram_counters(path.counters, reported, diagnostics);
}

// The health check's turn: an unhealthy service ends the route with its reason.
std::optional<base::Result<V1RouteEnd>> check_route_health(V1RouteAuthorityContext& context,
                                                           V1AuthorityEvents& events) {
  events.health_due += kHealthInterval;
  if (context.check_health) {
    if (auto healthy = context.check_health(); !healthy) {
      return base::Result<V1RouteEnd>(base::fail(healthy.error().message));
    }
  }
  return std::nullopt;
}

// The waiting datagrams looked at again, at the hold's flush tick or on a change of the route
// set.
void look_again_at_pending(V1AuthorityWake wake, V1RouteAuthorityContext& context,
                           V1AuthorityEvents& events, V1DatagramPath& path) {
  if (wake == V1AuthorityWake::hold_flush) {
    events.hold_flush_due = next_late_tick(events.hold_flush_due, std::chrono::steady_clock::now(),
                                           kV1HoldFlushInterval);
  } else {
    events.route_set_changes->changed = false;
  }
  if (context.route_set) drain_v1_pending_datagrams(path, *context.route_set);
}

// The driver's record taken from the queue, handed to the datagram path; without a route set
// there is nowhere to send it.
void pass_captured_record(V1RouteAuthorityContext& context, V1AuthorityEvents& events,
                          V1DatagramPath& path) {
  const std::vector<std::uint8_t> record = std::move(*events.record_taken);
  events.record_taken.reset();
  if (context.route_set) handle_v1_captured_datagram(record, *context.route_set, path);
}

// The first connection a listener accepted, taken from its queue.
tcp::socket take_accepted(V1AuthorityWake wake, V1AuthorityEvents& events) {
  auto& accepted = wake == V1AuthorityWake::accepted_v4 ? *events.accepted_v4 : *events.accepted_v6;
  tcp::socket connection = std::move(accepted.waiting.front());
  accepted.waiting.pop_front();
  return connection;
}

// The route's main loop for one armed process, then its shutdown in order.
// What the armed loop's wakes are served with: the route's context and driver, and the loop's
// own state, which lives in its frame.
struct V1ArmedLoop {
  V1RouteAuthorityContext& context;
  std::shared_ptr<V1DriverSession>& driver;
  ArmedProcess& armed;
  V1AuthorityEvents& events;
  V1TcpFlows& flows;
  const FlowKeySource& keys;
  base::TaskGroup& deferred;
  V1DatagramPath& path;
};

using ArmedEnd = std::optional<base::Result<V1RouteEnd>>;

V1RouteEnd route_end(V1RouteEnd::Kind kind) {
  return V1RouteEnd{kind, std::nullopt};
}

// A driver record the reader took is passed on; the end of the reads ends the route, at once
// when the record was malformed.
asio::awaitable<ArmedEnd> serve_driver_records(V1ArmedLoop loop) {
  auto& events = loop.events;
  if (events.record_taken) {
    pass_captured_record(loop.context, events, loop.path);
    co_return std::nullopt;
  }
  // The reader hands over the read error that ended its reads.
  events.reads_end_handled = true;
  // A malformed record is judged here, not in the coroutine: g++ 12 lost the flag of the
  // reads' end handed to it by value.
  if (events.reads_ended->malformed) co_return base::fail(kV1MalformedPacket);
  auto ending = end_after_driver_reads(loop.context, loop.driver, events.reads_ended->error);
  auto end = co_await std::move(ending);
  co_return end;
}

// One wake of the armed loop served: the route's end when it ends the route.
asio::awaitable<ArmedEnd> serve_armed_wake(V1ArmedLoop loop, V1AuthorityWake wake) {
  using clock = std::chrono::steady_clock;
  auto& context = loop.context;
  auto& events = loop.events;
  switch (wake) {
    case V1AuthorityWake::stop:
      co_return route_end(V1RouteEnd::Kind::stop_signal);
    case V1AuthorityWake::lease: {
      // A late tick of the 2 s lease timer is delivered at once.
      events.lease_due += kLeaseInterval;
      auto renewing = renew_armed_lease(context, loop.driver);
      co_return co_await std::move(renewing);
    }
    case V1AuthorityWake::process: {
      events.process_due = next_late_tick(events.process_due, clock::now(), kV1ProcessInterval);
      auto looking = look_at_armed_process(context, loop.armed);
      co_return co_await std::move(looking);
    }
    case V1AuthorityWake::game_exited: {
      // The game has ended: one more scan finds the process it handed over to, if any;
      // otherwise the route ends with it, whatever the scan saw.
      auto looking = look_at_armed_process(context, loop.armed);
      auto end = co_await std::move(looking);
      const bool handed_over = end && end->ok() && end->value().kind == V1RouteEnd::Kind::handoff;
      co_return handed_over ? std::move(*end) : route_end(V1RouteEnd::Kind::process_exited);
    }
    case V1AuthorityWake::health:
      co_return check_route_health(context, events);
    case V1AuthorityWake::flows: {
      events.flows_due += kFlowInterval;
      auto reviewing = review_armed_flows(context, loop.driver, loop.flows, loop.path);
      co_await std::move(reviewing);
      co_return std::nullopt;
    }
    case V1AuthorityWake::accepted_v4:
    case V1AuthorityWake::accepted_v6: {
      // The connection is admitted (its relay flow opened) before the next wait.
      tcp::socket connection = take_accepted(wake, events);
      V1AdmissionInputs inputs{
          loop.flows, context.route_set, context.diagnostics, context.redirect_query,
          loop.keys,  events.outcomes,   loop.deferred};
      co_await admit_redirected_tcp_connection(std::move(connection), inputs);
      co_return std::nullopt;
    }
    case V1AuthorityWake::flow_outcome:
      note_flow_outcome(events, loop.flows, context.diagnostics);
      co_return std::nullopt;
    case V1AuthorityWake::hold_flush:
    case V1AuthorityWake::route_set_changed:
      look_again_at_pending(wake, context, events, loop.path);
      co_return std::nullopt;
    case V1AuthorityWake::driver_records:
      co_return co_await serve_driver_records(loop);
    case V1AuthorityWake::relay_replies:
      if (context.route_set) {
        co_await inject_replies(loop.path, *context.route_set,
                                std::exchange(events.replies_taken, {}), loop.driver,
                                context.blocking);
      } else {
        events.replies_taken.clear();
      }
      co_return std::nullopt;
  }
  co_return std::nullopt;
}

asio::awaitable<base::Result<V1RouteEnd>> run_armed_route(V1RouteAuthorityContext& context,
                                                          std::shared_ptr<V1DriverSession> driver) {
  using clock = std::chrono::steady_clock;
  auto executor = co_await asio::this_coro::executor;
  ArmedProcess armed = armed_process_of(context);

  // The relay sessions deliver to the loop's waker: it is every source's.
  auto waker = context.datagrams ? context.datagrams->waker : std::make_shared<base::Waker>();
  V1AuthorityEvents events(waker);
  events.replies = context.datagrams;
  auto stop_watch = context.stop;
  stop_watch.add_waker(waker);
  V1TcpFlows flows;
  const FlowKeySource keys = system_flow_keys();
  base::TaskGroup listeners;
  base::TaskGroup deferred;
  start_route_listeners(listeners, executor, context, events);

  // The datagram path: the driver's records read on the blocking pool for as long as the route
  // is armed, the waiting datagrams looked at again whenever the route set changes.
  V1DatagramPath path;
  path.keys = keys;
  path.tcp = &flows;
  V1DatagramCounters reported;
  const auto feed = start_driver_reads(context, driver, events, waker);
  const auto route_set_hook = watch_route_set_changes(context, events, waker);
  std::uint64_t overflow_counted = 0;
  start_event_clocks(events, clock::now());
  ArmedEnd ended;
  base::RandomOrder order;
  const V1ArmedLoop loop{context, driver, armed, events, flows, keys, deferred, path};

  while (!ended) {
    if (context.route_set)
      count_datagram_path(*feed, path, reported, overflow_counted, context.diagnostics);
    const auto wake =
        co_await wait_v1_authority_events(events, context.stop, !path.pending.queue.empty(), order);
    auto serving = serve_armed_wake(loop, wake);
    ended = co_await std::move(serving);
  }

  auto shutting = shut_down_armed_route(context, std::move(driver), listeners, deferred, events,
                                        flows, path, reported, route_set_hook);
  co_await std::move(shutting);
  co_return std::move(*ended);
}

}  // namespace

}  // namespace quorvan::v1_client_service
