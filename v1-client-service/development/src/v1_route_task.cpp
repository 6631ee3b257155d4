#include "v1_route_task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iostream>
#include <tuple>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/random_order.hpp"
#include "base/run_blocking.hpp"
#include "base/task_group.hpp"
#include "base/try.hpp"
#include "platform/security/tls_identity.hpp"
#include "routing_checks.hpp"
#include "v1_client_service/exit_readiness.hpp"
#include "v1_client_service/route_files.hpp"
#include "v1_data_plane/relays/relay_connection.hpp"
#include "v1_data_plane/relays/relay_route_set_tasks.hpp"
#include "v1_data_plane/relays/relay_session.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"
#include "v1_data_plane/route_sets/route_set_queries.hpp"
#include "v1_ingress_links.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace asio = boost::asio;
namespace dp = v1_data_plane;
using asio::ip::tcp;
using namespace std::chrono_literals;
using api_types::V1ServiceStatus;

constexpr std::size_t kTestRootFileLimit = 1 << 20;
// While the route waits for its game, the game's processes are scanned this often: nothing here
// tells of a process's start. Once a process is armed, its exit is heard from the process.
constexpr auto kScanInterval = 250ms;
constexpr auto kHealthInterval = 10s;
constexpr auto kRefreshInterval = 500ms;
constexpr auto kExitsLostLimit = 10s;
constexpr std::uint64_t kPreparingWindowMs = 8000;

std::uint64_t unix_seconds_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

base::Result<dp::InterfaceChoice> v1_interface_choice(
    const std::optional<std::string>& interface_id, const V1StartEnvironment& environment) {
  if (!interface_id) return dp::InterfaceChoice{dp::SystemRouting{}};
  auto interfaces = environment.interfaces();
  if (interfaces.ok()) {
    for (const auto& candidate : interfaces.value()) {
      if (candidate.id == *interface_id) return dp::InterfaceChoice{candidate};
    }
  }
  return base::fail("selected Internet interface is unavailable");
}

asio::awaitable<base::Result<std::shared_ptr<dp::PathTransport>>> connect_v1_offer(
    const api_types::V1TransportOffer& offer, dp::TicketClock& clock,
    const std::vector<api_types::Bytes>& roots, const V1StartEnvironment& environment) {
  auto choice = v1_interface_choice(offer.interface_id, environment);
  if (!choice.ok()) co_return base::fail(choice.error().message);
  api_types::V1TransportOffer target = offer;
  dp::InterfaceChoice chosen = std::move(choice).value();
  std::vector<api_types::Bytes> trusted = roots;
  auto connection = co_await dp::connect_relay_with_ticket(std::move(target), std::move(chosen),
                                                           clock, std::move(trusted));
  if (!connection.ok()) co_return base::fail(connection.error().message);
  co_return dp::relay_path_transport(std::move(connection).value());
}

namespace {

dp::RouteSetSettings route_set_settings(const RouteSetPolicy& policy) {
  dp::RouteSetSettings settings;
  settings.route_set_id = policy.route_set_id;
  settings.group_offer_timeout = policy.first_timing;
  settings.failed_group_block = policy.second_timing;
  settings.direct_probe_time_limit = policy.third_timing;
  settings.group_idle_limit = policy.fourth_timing;
  settings.destination_idle_limit = policy.fifth_timing;
  settings.prepare_hold = policy.sixth_timing;
  settings.max_exit_groups = policy.exit_group_limit;
  settings.direct_probes = policy.direct_probes;
  return settings;
}

// The route's view of its health: without a routing configuration the primary session must
// still take commands; with one, every exit may be lost for less than 10 s.
struct RouteHealth {
  bool configured = false;
  std::optional<std::chrono::steady_clock::time_point> all_lost_since;
};

base::Status check_route_set_health(dp::RouteSet& route_set, RouteHealth& health) {
  if (!health.configured) {
    auto primary = dp::primary_group_offer(route_set);
    if (!primary || !*primary || (*primary)->command_channel_closed()) {
      return base::fail("customer session ended");
    }
    return {};
  }
  bool all_lost = true;
  {
    auto locked = route_set.lock();
    for (const auto& [key, group] : locked->groups) {
      if (group.ready() &&
          !std::get<dp::GroupReady>(group.state).session->command_channel_closed()) {
        all_lost = false;
      }
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (!all_lost) {
    health.all_lost_since.reset();
    return {};
  }
  if (!health.all_lost_since) health.all_lost_since = now;
  if (now - *health.all_lost_since >= kExitsLostLimit) {
    return base::fail("every exit was lost and none could be re-established on the same exit");
  }
  return {};
}

// "preparing_routes" while the preparation has pending entries and began less than 8 s ago;
// notes when the preparation settled.
std::string route_stage_word(dp::RouteSet& route_set,
                             api_types::V1ServiceDiagnostics& diagnostics) {
  auto preparation = dp::snapshot_preparation(route_set);
  if (!preparation) return "waiting_for_game";
  if (preparation->settled_ms && !diagnostics.routes_prepared_ms) {
    diagnostics.routes_prepared_ms =
        *preparation->settled_ms + diagnostics.route_set_started_ms.value_or(0);
  }
  const std::uint64_t age = dp::route_set_age_ms(route_set);
  const std::uint64_t since = age > preparation->started_ms ? age - preparation->started_ms : 0;
  if (!preparation->pending.empty() && since < kPreparingWindowMs) return "preparing_routes";
  return "waiting_for_game";
}

base::Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                          const asio::ip::address& address, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), error);
  if (!error && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return base::fail(error.message());
  return acceptor;
}

bool same_candidates(const std::vector<api_types::V1ProcessCandidate>& a,
                     const std::vector<api_types::V1ProcessCandidate>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return std::tie(x.executable, x.pid, x.parent_executable, x.launched_by_candidate, x.routed) ==
           std::tie(y.executable, y.pid, y.parent_executable, y.launched_by_candidate, y.routed);
  });
}

struct RouteFiles {
  std::optional<std::filesystem::path> evidence;
  std::optional<std::filesystem::path> warm_exits;
};

// The route's evidence and exit history as their files are to hold them.
struct RouteFileWrites {
  RouteFiles files;
  std::optional<std::string> evidence;
  std::optional<std::string> exits;
};

// Takes what the route's files are to hold from the route set; nothing here waits.
RouteFileWrites take_route_files(const RouteFiles& files, dp::RouteSet& route_set, WarmExits& warm,
                                 const std::string& game_slug) {
  RouteFileWrites writes{files, std::nullopt, std::nullopt};
  if (files.evidence) {
    writes.evidence =
        encode_route_evidence_within(dp::snapshot_routing_evidence(route_set), kRouteEvidenceLimit);
  }
  auto used = dp::take_regions_used(route_set);
  if (!used.empty()) {
    record_warm_exit_use(warm, game_slug, used, unix_seconds_now());
    writes.exits = encode_warm_exits(warm);
  }
  return writes;
}

// Writes them on the blocking pool, so the route's thread never waits on a disk; one write at a
// time, as the files are replaced through temporary files of fixed names.
asio::awaitable<void> write_route_files(RouteFileWrites writes, const BlockingSpawner& blocking) {
  if (!writes.evidence && !writes.exits) co_return;
  auto writing = base::run_blocking(blocking, [writes = std::move(writes)] {
    if (writes.evidence) {
      write_json_file_atomically(writes.files.evidence, *writes.evidence, "routing evidence");
    }
    if (writes.exits) {
      write_json_file_atomically(writes.files.warm_exits, *writes.exits, "exit history");
    }
    return true;
  });
  if (!co_await std::move(writing)) std::cerr << "V1 route files not saved: no blocking worker\n";
}

}  // namespace

asio::awaitable<void> route_status_refresher(std::shared_ptr<dp::RouteSet> route_set,
                                             std::shared_ptr<V1ServiceState> state,
                                             std::uint64_t serial) {
  auto waker = std::make_shared<base::Waker>();
  struct Hook {
    dp::RouteSet& route_set;
    std::uint64_t id;
    ~Hook() { route_set.remove_waker(id); }
  } hook{*route_set, route_set->add_waker([weak = std::weak_ptr(waker)] {
           if (auto w = weak.lock()) w->notify();
         })};
  std::vector<dp::PathRequestKey> requests;
  auto next_tick = std::chrono::steady_clock::now();
  auto mark = [&] {
    return state->status_lane.call([&] { return state->current_route == serial; });
  };
  base::RandomOrder order;
  bool changed = false;
  for (;;) {
    const bool tick_due = std::chrono::steady_clock::now() >= next_tick;
    if (!changed && !tick_due) {
      changed = co_await base::wait_notified(waker, next_tick);
      continue;
    }
    if (order.first_ready({changed, tick_due}) == 0) {
      changed = false;
      if (mark()) bump_status_revision(*state);  // the route set changed
      continue;
    }
    next_tick = std::chrono::steady_clock::now() + kRefreshInterval;
    // A group without a session group stays apart from one whose group is empty.
    auto now_requests = dp::path_request_keys(dp::snapshot_route_set_status(*route_set));
    if (now_requests != requests) {
      requests = std::move(now_requests);
      if (mark()) bump_status_revision(*state);
    }
  }
}

asio::awaitable<V1RouteWake> wait_v1_route_events(const base::StopFlag::Receiver& stop,
                                                  std::chrono::steady_clock::time_point next_health,
                                                  std::chrono::steady_clock::time_point next_scan,
                                                  base::RandomOrder& order) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (const auto branch =
            order.first_ready({base::stop_seen(stop), now >= next_health, now >= next_scan})) {
      co_return static_cast<V1RouteWake>(*branch);
    }
    auto stopping = base::until_stopped(stop);
    auto due = base::pause_until(std::min(next_scan, next_health));
    co_await base::first_of(std::move(stopping), std::move(due));
  }
}

base::Result<std::vector<api_types::Bytes>> load_test_root_certificates(
    const V1StartEnvironment& environment) {
  auto path = env_value(environment, "QUORVAN_V1_TEST_ROOT_PEM");
  if (!path) return base::fail(kTestRootMissing);
  auto text = read_file_capped(*path, kTestRootFileLimit);
  if (!text) return base::fail("test root file could not be read");
  auto certificates = platform::read_pem_certificates(*text);
  if (!certificates.ok()) return base::fail(certificates.error().message);
  if (certificates->empty()) return base::fail(kTestRootEmpty);
  std::vector<api_types::Bytes> roots;
  for (const auto& der : certificates.value()) roots.emplace_back(der.begin(), der.end());
  return roots;
}

namespace {

constexpr const char* kNoBlockingWorker = "blocking worker unavailable";

// What a route reads from disk before it starts.
struct RouteStartFiles {
  std::optional<std::string> failure;
  std::vector<api_types::Bytes> roots;
  RouteFiles files;
  EvidenceStore evidence;
  WarmExits warm;
};

RouteStartFiles read_route_start_files(bool test_ingress, const V1StartEnvironment& environment) {
  RouteStartFiles read;
  if (test_ingress) {
    auto loaded = load_test_root_certificates(environment);
    if (!loaded.ok()) {
      read.failure = loaded.error().message;
      return read;
    }
    read.roots = std::move(loaded).value();
  }
  read.files.evidence = v1_route_file_path(kV1DevRouteFolder);
  if (read.files.evidence) read.files.warm_exits = warm_exits_path_beside(*read.files.evidence);
  const auto loaded_at = unix_seconds_now();
  read.evidence = load_route_evidence(read.files.evidence, loaded_at);
  read.warm = load_warm_exits(read.files.warm_exits, loaded_at);
  return read;
}

}  // namespace

asio::awaitable<base::Status> start_v1_route_set(
    std::shared_ptr<dp::RouteSet> route_set, std::shared_ptr<dp::RouteSetTasks> tasks,
    const V1RouteRequest& request, dp::TicketClock& clock, std::vector<api_types::Bytes> roots,
    const V1StartEnvironment& environment, std::shared_ptr<V1SessionDatagrams> datagrams) {
  const auto& claims = request.primary.ticket.claims;
  auto key = dp::begin_route_set_start(*route_set, claims);
  if (!key.ok()) co_return base::fail(key.error().message);
  auto executor = co_await asio::this_coro::executor;
  auto first = co_await connect_v1_offer(request.primary, clock, roots, environment);
  if (!first.ok()) {
    co_return dp::finish_route_set_start(*route_set, key.value(),
                                         base::fail(first.error().message));
  }
  auto started = dp::start_relay_session(
      tasks->session_loops(), asio::make_strand(executor), dp::RelaySessionConfig{},
      dp::SessionApplication{request.game.slug, request.game.process_matchers},
      claims.session_group, first.value(), dp::describe_offer(request.primary),
      datagrams ? datagrams->waker : nullptr);
  if (!started.ok()) {
    co_return dp::finish_route_set_start(*route_set, key.value(),
                                         base::fail(started.error().message));
  }
  const dp::RelaySessionHandle handle = started->handle;
  if (request.standby) {
    // A standby that cannot be reached leaves the session to ask for one later.
    auto second = co_await connect_v1_offer(*request.standby, clock, roots, environment);
    if (second.ok()) {
      dp::PathDescription description = dp::describe_offer(*request.standby);
      auto attached = co_await handle.attach_path(second.value(), std::move(description), false, 0);
      (void)attached;
    }
  }
  auto session = std::make_shared<dp::RelayExitSession>(handle, executor, tasks);
  if (datagrams) datagrams->add(session, std::move(started->datagrams));
  {
    auto locked = route_set->lock();
    dp::set_group_ready(locked.state, key.value(), session, claims.session_group,
                        claims.logical_route, route_set->clock->now());
  }
  route_set->notify_watchers();
  co_return dp::finish_route_set_start(*route_set, key.value(), base::Status{});
}

asio::awaitable<base::Result<dp::ExitSessionHandle>> open_v1_group_session(
    const api_types::V1TransportOffer& primary, std::unique_ptr<dp::RelayConnection> prepared,
    const std::optional<std::string>& interface, dp::TicketClock& clock,
    const V1GroupSessionContext& context) {
  // A new group has no path its offer must converge on.
  if (auto checked = dp::check_path_offer(context.application, primary, nullptr, interface, clock);
      !checked) {
    co_return base::fail(checked.error().message);
  }
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<dp::PathTransport> transport;
  if (prepared) {
    // The link skipped the connect and the handshake, not the hello.
    auto hello = co_await dp::send_relay_hello(prepared->stream, primary.ticket, clock);
    QUORVAN_CO_TRY(hello);
    transport = dp::relay_path_transport(std::move(prepared));
  } else {
    auto connected = co_await connect_v1_offer(primary, clock, context.roots, context.environment);
    if (!connected.ok()) co_return base::fail(connected.error().message);
    transport = connected.value();
  }
  if (!context.tasks) co_return base::fail("route set stopped");
  auto started = dp::start_relay_session(
      context.tasks->session_loops(), asio::make_strand(executor), dp::RelaySessionConfig{},
      context.application, primary.ticket.claims.session_group, std::move(transport),
      dp::describe_offer(primary), context.datagrams ? context.datagrams->waker : nullptr);
  if (!started.ok()) co_return base::fail(started.error().message);
  auto session = std::make_shared<dp::RelayExitSession>(started->handle, executor, context.tasks);
  auto ready = co_await await_exit_readiness(started->handle);
  if (!ready.ok()) {
    session->close_in_background();
    co_return base::fail(ready.error().message);
  }
  if (context.datagrams) context.datagrams->add(session, std::move(started->datagrams));
  co_return dp::ExitSessionHandle(session);
}

namespace {

// What a development route's route set is made of.
struct V1RouteSetParts {
  std::shared_ptr<dp::RouteSet> route_set;
  std::shared_ptr<dp::RouteSetTasks> tasks;
  std::shared_ptr<V1IngressLinks> ingress_links;
};

// The route set for the request's routing, region and evidence, its ticker started and the
// routing's relay preferences set.
V1RouteSetParts make_v1_route_set(const asio::any_io_executor& executor,
                                  const V1RouteRequest& request, const std::string& region_key,
                                  const EvidenceStore& evidence,
                                  const std::vector<api_types::Bytes>& roots) {
  const RouteSetPolicy policy = derive_route_set_policy(request.routing, true);
  dp::RouteSetConfig config;
  config.settings = route_set_settings(policy);
  config.routing = build_v1_routing_index(request.routing, region_key, evidence);
  auto ingress_links = std::make_shared<V1IngressLinks>(executor, roots);
  config.ingress_client = ingress_links;
  auto route_set = dp::create_route_set(std::move(config));
  auto tasks = std::make_shared<dp::RouteSetTasks>(executor);
  tasks->start_ticker(route_set);
  if (request.routing) {
    auto ingress = ingress_preferences_of(*request.routing);
    dp::set_relay_preferences(*route_set, dp::RelayPreferences{ingress.excluded_relay_ids,
                                                               ingress.preferred_ingress_relay_id});
  }
  return V1RouteSetParts{std::move(route_set), std::move(tasks), std::move(ingress_links)};
}

// The route's holder takes the route set and what its commands act on; the start's offers are
// spent, so no later answer may bring them again.
void hold_route(V1RouteHolder& holder, const V1RouteRequest& request,
                const V1StartEnvironment& environment, const V1RouteSetParts& parts,
                const std::vector<api_types::Bytes>& roots,
                const std::shared_ptr<V1SessionDatagrams>& datagrams) {
  holder.lane.call([&] {
    holder.route_set = parts.route_set;
    holder.tasks = parts.tasks;
    holder.game_slug = request.game.slug;
    holder.matchers = request.game.process_matchers;
    holder.roots = roots;
    holder.environment = environment;
    holder.ingress = request.test_ingress ? V1IngressKind::loopback_test : V1IngressKind::relay_host;
    holder.datagrams = datagrams;
    holder.ingress_links = parts.ingress_links;
    holder.used_tickets.insert(request.primary.ticket.claims.session_id);
    if (request.standby) holder.used_tickets.insert(request.standby->ticket.claims.session_id);
    holder.used_session_groups.insert(request.primary.ticket.claims.session_group);
    holder.group_claims.insert_or_assign(request.primary.ticket.claims.session_group,
                                         request.primary.ticket.claims);
  });
}

// The diagnostics a started route carries on from the status: the service version, when the
// transport was ready and the route set started, and its first prepare; the status names the
// game.
api_types::V1ServiceDiagnostics started_route_diagnostics(
    V1ServiceState& state, std::uint64_t serial, const V1RouteRequest& request,
    dp::RouteSet& route_set, std::chrono::steady_clock::time_point service_started) {
  api_types::V1ServiceDiagnostics diagnostics;
  state.status_lane.call([&] {
    if (state.status.diagnostics) diagnostics = *state.status.diagnostics;
  });
  diagnostics.service_version = kV1ServiceVersion;
  const std::uint64_t ready_ms = ms_since(service_started);
  diagnostics.transport_ready_ms = ready_ms;
  const std::uint64_t age = dp::route_set_age_ms(route_set);
  diagnostics.route_set_started_ms = ready_ms > age ? ready_ms - age : 0;
  write_route_status(state, serial, [&](V1ServiceStatus& status) {
    status.game_display_name = request.game.display_name;
    status.game_slug = request.game.slug;
  });
  diagnostics.prepare_requested += dp::prepare_route_set(route_set).size();
  return diagnostics;
}

// The status while the route waits for its game's process.
void write_waiting_status(V1ServiceState& state, std::uint64_t serial, const std::string& stage,
                          const api_types::V1ServiceDiagnostics& diagnostics) {
  write_route_status(state, serial, [&](V1ServiceStatus& status) {
    status.state = "waiting_for_process";
    status.stage = stage;
    status.process_id = 0;
    status.process_created.reset();
    status.process_executable.reset();
    status.diagnostics = diagnostics;
  });
}

// A scan's candidates and the standby's readiness into the diagnostics, written when either
// changed; then the stage, with no error.
void note_scan(V1ServiceState& state, std::uint64_t serial, dp::RouteSet& route_set,
               const std::vector<dp::ScannedProcess>& scanned,
               std::chrono::steady_clock::time_point service_started,
               api_types::V1ServiceDiagnostics& diagnostics) {
  auto candidates = collect_scan_candidates(scanned, std::nullopt);
  const std::string word = route_stage_word(route_set, diagnostics);
  const bool standby = note_standby_ready(route_set, diagnostics.standby_ready_ms, service_started);
  if (standby || !same_candidates(candidates, diagnostics.candidates)) {
    diagnostics.candidates = std::move(candidates);
    write_route_status(state, serial,
                       [&](V1ServiceStatus& status) { status.diagnostics = diagnostics; });
  }
  write_route_status(state, serial, [&](V1ServiceStatus& status) {
    status.stage = word;
    status.error.reset();
  });
}

// A selected process's detection into the diagnostics, and the route set prepared and its warm
// exits for the game prewarmed.
void prepare_for_process(dp::RouteSet& route_set, const WarmExits& warm, const std::string& slug,
                         std::chrono::steady_clock::time_point service_started,
                         api_types::V1ServiceDiagnostics& diagnostics) {
  const std::uint64_t detected = ms_since(service_started);
  if (!diagnostics.game_detected_ms) diagnostics.game_detected_ms = detected;
  diagnostics.process_detected_ms = detected;
  diagnostics.process_armed_ms.reset();
  diagnostics.process_first_traffic_ms.reset();
  diagnostics.prepare_requested += dp::prepare_route_set(route_set).size();
  const auto warm_list =
      rank_warm_exits(warm, slug, unix_seconds_now(), route_set.settings.prewarm_limit);
  diagnostics.prewarm_requested += dp::prewarm_exit_groups(route_set, warm_list);
}

// The failure mark is handed to the holder's lane outside the session coroutine.
void mark_route_failed(V1RouteHolder& holder) {
  holder.lane.call([&holder] { holder.failed = true; });
}

// What a route holds from its start to its end, in the route task's frame: the files read at
// the start, the warm exits and evidence they gave, and the route set with its datagrams.
struct V1StartedRoute {
  RouteFiles files;
  EvidenceStore evidence;
  WarmExits warm;
  V1RouteSetParts parts;
  std::shared_ptr<V1SessionDatagrams> datagrams = std::make_shared<V1SessionDatagrams>();
};

// The route's start: its files read on the blocking pool, the standby's ingress checked, the
// route set made, held for the route's commands and started. False when the route stopped
// meanwhile.
asio::awaitable<base::Result<bool>> start_v1_route(const asio::any_io_executor& executor,
                                                   const V1RouteRequest& request,
                                                   V1RouteTaskContext& context,
                                                   V1StartedRoute& route) {
  V1ServiceState& state = *context.state;
  auto reading = base::run_blocking(
      context.blocking, [test_ingress = request.test_ingress, environment = context.environment] {
        return read_route_start_files(test_ingress, environment);
      });
  auto read = co_await std::move(reading);
  if (!read) co_return base::fail(kNoBlockingWorker);
  if (read->failure) co_return base::fail(*read->failure);
  std::vector<api_types::Bytes> roots = std::move(read->roots);
  if (request.standby) {
    const bool allow = env_value(context.environment, "QUORVAN_V1_ALLOW_TEST_INGRESS") == "1";
    auto ingress = check_v1_ingress(*request.standby, allow, context.environment);
    if (!ingress.ok()) co_return base::fail(ingress.error().message);
  }
  const std::string region_key = dp::region_key_of(request.primary.ticket.claims.logical_route);
  route.files = read->files;
  route.evidence = std::move(read->evidence);
  route.warm = std::move(read->warm);

  route.parts = make_v1_route_set(executor, request, region_key, route.evidence, roots);
  hold_route(*context.holder, request, context.environment, route.parts, roots, route.datagrams);
  auto start = co_await start_v1_route_set(route.parts.route_set, route.parts.tasks, request,
                                           state.ticket_clock, std::move(roots),
                                           context.environment, route.datagrams);
  if (base::stop_seen(context.stop)) co_return false;
  if (!start.ok()) co_return base::fail(std::move(start).error());
  co_return true;
}

// What a started route carries from one game process to the next: its listeners, its health,
// the diagnostics its status shows and the files of the last process that exited.
struct V1RouteRun {
  const V1RouteRequest& request;
  V1RouteTaskContext& context;
  V1StartedRoute& route;
  api_types::V1ServiceDiagnostics diagnostics;
  tcp::acceptor v4;
  tcp::acceptor v6;
  RouteHealth health{};
  bool first_process = true;
  base::RandomOrder order{};
  std::optional<RouteFileWrites> exited_files{};

  RouteFileWrites take_files() {
    return take_route_files(route.files, *route.parts.route_set, route.warm, request.game.slug);
  }
};

// The waiting phase: the status says the route waits, the files of a process that exited are
// written, and the game's processes are scanned (the route set's health checked between) until
// one is selected; none when the route stops, its files written.
asio::awaitable<base::Result<std::optional<SelectedGameProcess>>> wait_for_game_process(
    V1RouteRun& run) {
  V1ServiceState& state = *run.context.state;
  const std::uint64_t serial = run.context.route_serial;
  auto& route_set = *run.route.parts.route_set;
  write_waiting_status(state, serial, route_stage_word(route_set, run.diagnostics),
                       run.diagnostics);
  if (run.exited_files) {
    co_await write_route_files(std::move(*run.exited_files), run.context.blocking);
    run.exited_files.reset();
  }
  auto next_scan = std::chrono::steady_clock::now();
  auto next_health = next_scan;
  for (;;) {
    const auto wake =
        co_await wait_v1_route_events(run.context.stop, next_health, next_scan, run.order);
    if (wake == V1RouteWake::stop) {
      co_await write_route_files(run.take_files(), run.context.blocking);
      co_return std::optional<SelectedGameProcess>{};
    }
    const auto now = std::chrono::steady_clock::now();
    if (wake == V1RouteWake::health) {
      next_health += kHealthInterval;
      if (next_health < now) next_health = now + kHealthInterval;
      if (auto healthy = check_route_set_health(route_set, run.health); !healthy) {
        co_return base::fail(std::move(healthy).error());
      }
      continue;
    }
    next_scan = now + kScanInterval;
    if (auto healthy = check_route_set_health(route_set, run.health); !healthy) {
      co_return base::fail(std::move(healthy).error());
    }
    auto scanned = co_await scan_game_processes(
        run.context.blocking, run.request.game.process_matchers, run.request.verified_paths);
    if (!scanned.ok()) co_return base::fail(scanned.error().message);
    auto selected = select_game_process(run.request.game.process_matchers, scanned.value());
    note_scan(state, serial, route_set, scanned.value(), run.context.service_started,
              run.diagnostics);
    if (selected) co_return selected;
  }
}

// The route's status shows how the last process run ended.
void note_route_end(V1RouteRun& run, const char* word) {
  run.diagnostics.last_route_end = word;
  write_route_status(*run.context.state, run.context.route_serial,
                     [&](V1ServiceStatus& status) { status.diagnostics = run.diagnostics; });
}

// The process runs, one after another while the route follows the game by handoff: true when
// the route stopped (its files written), false when the process exited and the route waits
// again.
asio::awaitable<base::Result<bool>> follow_game_process(V1RouteRun& run,
                                                        SelectedGameProcess first) {
  const auto& request = run.request;
  auto& context = run.context;
  auto& route_set = run.route.parts.route_set;
  std::optional<SelectedGameProcess> selected = std::move(first);
  bool by_handoff = false;
  while (selected) {
    if (!by_handoff && !run.first_process) run.diagnostics.process_restarts += 1;
    run.first_process = false;
    prepare_for_process(*route_set, run.route.warm, request.game.slug, context.service_started,
                        run.diagnostics);
    std::cerr << "V1 selected process pid=" << selected->pid
              << " path=" << selected->executable_path << '\n';
    dp::set_selected_process(*route_set, selected->pid, selected->created);

    V1RouteAuthorityContext authority{
        *context.authority,
        context.stop,
        *selected,
        by_handoff,
        request.game.process_matchers,
        context.service_started,
        *context.state,
        context.route_serial,
        run.diagnostics,
        context.blocking,
        route_set,
        &run.v4,
        &run.v6,
        [&route_set, &health = run.health] { return check_route_set_health(*route_set, health); },
        request.verified_paths,
        system_redirect_context_query(),
        run.route.datagrams};
    auto end = co_await v1_route_authority_task(std::move(authority));
    if (!end.ok()) {
      note_route_end(run, "failure");
      co_return base::fail(end.error().message);
    }
    const char* word = route_end_word(end->kind);
    std::cerr << "V1 route ended: " << word << '\n';
    note_route_end(run, word);
    switch (end->kind) {
      case V1RouteEnd::Kind::handoff:
        run.diagnostics.process_handoffs += 1;
        selected = std::move(end->next);
        by_handoff = true;
        break;
      case V1RouteEnd::Kind::process_exited:
        // Written once the route says it waits again, as the status read it before.
        run.exited_files = run.take_files();
        dp::reset_route_set(*route_set);
        selected.reset();
        break;
      case V1RouteEnd::Kind::stop_signal:
        co_await write_route_files(run.take_files(), context.blocking);
        co_return true;
    }
  }
  co_return false;
}

}  // namespace

asio::awaitable<base::Status> v1_route_task(V1RouteRequest request, V1RouteTaskContext context) {
  auto executor = co_await asio::this_coro::executor;
  V1StartedRoute route;
  auto started = co_await start_v1_route(executor, request, context, route);
  if (!started) co_return base::fail(std::move(started).error());
  if (!*started) co_return base::Status{};

  const std::uint64_t serial = context.route_serial;
  base::TaskGroup companions;
  companions.spawn(executor, route_status_refresher(route.parts.route_set, context.state, serial));
  struct Companions {
    base::TaskGroup& group;
    ~Companions() { group.cancel_all(); }
  } companions_end{companions};

  auto diagnostics = started_route_diagnostics(*context.state, serial, request,
                                               *route.parts.route_set, context.service_started);
  auto v4 = bind_listener(executor, asio::ip::address_v4::loopback(), context.listener_port);
  if (!v4.ok()) co_return base::fail(v4.error().message);
  const std::uint16_t bound_port = v4->local_endpoint().port();
  auto v6 = bind_listener(executor, asio::ip::address_v6::loopback(), bound_port);
  if (!v6.ok()) co_return base::fail(v6.error().message);

  V1RouteRun run{request,
                 context,
                 route,
                 std::move(diagnostics),
                 std::move(v4).value(),
                 std::move(v6).value()};
  run.health.configured = request.routing.has_value();
  for (;;) {
    auto selected = co_await wait_for_game_process(run);
    if (!selected) co_return base::fail(std::move(selected).error());
    if (!*selected) co_return base::Status{};
    auto followed = co_await follow_game_process(run, std::move(**selected));
    if (!followed) co_return base::fail(std::move(followed).error());
    if (*followed) co_return base::Status{};
  }
}

asio::awaitable<void> run_v1_session(V1RouteRequest request, V1RouteTaskContext context,
                                     std::shared_ptr<base::Broadcast<bool>::Sender> ended) {
  auto state = context.state;
  const std::uint64_t serial = context.route_serial;
  const std::string label = request.game.slug + "#" + std::to_string(serial);
  auto outcome = co_await v1_route_task(std::move(request), context);
  if (!outcome.ok()) {
    std::cerr << "V1 session " << label << " failed: " << outcome.error().message << '\n';
    // A route that ended on a failure must not look as if it still ran, nor name its process.
    write_route_status(*state, serial, [&](V1ServiceStatus& status) {
      status.state = "error";
      status.stage = "error";
      status.error = outcome.error().message;
      status.process_id.reset();
      status.process_executable.reset();
      if (!status.diagnostics) status.diagnostics.emplace();
      status.diagnostics->last_route_end = "failure";
    });
    mark_route_failed(*context.holder);
  }
  std::shared_ptr<dp::RouteSet> route_set;
  std::shared_ptr<dp::RouteSetTasks> tasks;
  std::shared_ptr<V1IngressLinks> ingress_links;
  context.holder->lane.call([&, holder = context.holder.get()] {
    route_set = std::move(holder->route_set);
    tasks = std::move(holder->tasks);
    ingress_links = std::move(holder->ingress_links);
    holder->route_set.reset();
    holder->tasks.reset();
    holder->ingress_links.reset();
  });
  // No link opened ahead outlives its route.
  if (ingress_links) ingress_links->shutdown_client_sessions();
  if (route_set) co_await dp::stop_route_set(std::move(route_set), std::move(tasks));
  ended->send(true);
}

}  // namespace quorvan::v1_client_service
