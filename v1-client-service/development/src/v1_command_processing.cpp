#include "v1_command_processing.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "platform/security/system_random.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_data_plane/relays/relay_route_set_tasks.hpp"
#include "v1_data_plane/relays/relay_session.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"
#include "v1_route_authority.hpp"
#include "v1_route_set_commands.hpp"
#include "v1_route_task.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
using api_types::V1ServiceCommand;
using api_types::V1ServiceStatus;

namespace {

// How long a process scan tells what runs.
constexpr auto kObservationFreshFor = std::chrono::seconds(2);


constexpr unsigned kConflict = 409;
constexpr unsigned kUnavailable = 503;
constexpr std::uint32_t kLongestStatusWaitMs = 25'000;

std::optional<std::uint64_t> counter_or_none() {
  auto counter = read_intent_counter();
  if (!counter.ok()) return std::nullopt;
  return counter.value();
}

std::uint64_t random_instance() {
  std::array<std::uint8_t, 8> bytes{};
  // A failed draw leaves zeros: leases of this run are then still tied to its record.
  (void)platform::fill_system_random(bytes);
  std::uint64_t instance = 0;
  std::memcpy(&instance, bytes.data(), bytes.size());
  return instance;
}

void replace_status(V1ServiceState& state, V1ServiceStatus status) {
  state.status_lane.call([&] { state.status = std::move(status); });
  bump_status_revision(state);
}

std::string joined_executables(const std::vector<std::string>& executables) {
  std::string text;
  for (const auto& executable : executables) {
    if (!text.empty()) text += " or ";
    text += executable;
  }
  return text;
}

base::Result<V1IngressKind> check_route_start(V1ServiceState& state,
                                              const V1ServiceCommand::Start& start,
                                              const std::vector<std::string>& executables) {
  // The adopted sample would live as long as the route; here it serves the checks only.
  const auto adopted = adopt_v1_client_time(state.ticket_clock, start.server_time);
  return check_v1_start(start.primary, executables, start.game, start.routing, state.ticket_clock,
                        state.start_environment);
}

// What a start hands its runner once the locks are released.
struct LaunchedRoute {
  V1RouteRequest request;
  V1RouteTaskContext context;
  std::shared_ptr<base::Broadcast<bool>::Sender> ended;
};

asio::awaitable<V1CommandOutcome> start_route(std::shared_ptr<V1ServiceState> shared,
                                              const V1ServiceCommand::Start& start) {
  V1ServiceState& state = *shared;
  if (!start.manual) {
    std::cerr << kDriverHoldNotice << '\n';
    co_return kConflict;
  }
  if (state.update_prepared.load()) co_return kConflict;
  std::optional<base::Broadcast<bool>::Receiver> previous;
  std::optional<LaunchedRoute> launched;
  {
    if (!consume_start_lease(state.lifecycle, start.lease)) {
      std::cerr << kStartLeaseRefused << '\n';
      co_return kConflict;
    }
    previous = stop_route_task(state, "stop_requested");
    const auto executables =
        v1_data_plane::collect_distinct_executables(start.game.process_matchers);
    auto checked = check_route_start(state, start, executables);
    if (checked.ok() && !state.route_runtime) checked = base::fail(kRouteRuntimeMissing);
    V1ServiceStatus status = new_idle_route_status();
    status.selected_executable = joined_executables(executables);
    const auto& claims = start.primary.ticket.claims;
    status.logical_route = claims.logical_route;
    status.physical_path = claims.path;
    status.transport_session_id = claims.session_id;
    if (!checked.ok()) {
      status.state = "error";
      status.error = checked.error().message;
      replace_status(state, std::move(status));
      co_return build_v1_status(state);
    }
    V1ServiceStatus starting =
        new_route_status("connecting_transport", "connecting_transport", start.game);
    starting.selected_executable = std::move(status.selected_executable);
    starting.logical_route = std::move(status.logical_route);
    starting.physical_path = std::move(status.physical_path);
    starting.transport_session_id = std::move(status.transport_session_id);
    status = std::move(starting);
    status.route_lease = start.lease;
    if (state.lifecycle.started_intent) {
      status.route_generation = state.lifecycle.started_generation;
    }

    const V1RouteRuntime& runtime = *state.route_runtime;
    V1RunningRoute route;
    route.serial = ++state.next_route_serial;
    route.stop = std::make_shared<base::StopFlag::Sender>(false);
    route.authority = std::make_shared<V1RouteAuthority>();
    route.holder = std::make_shared<V1RouteHolder>();
    auto ended = std::make_shared<base::Broadcast<bool>::Sender>(false);
    route.ended = ended->subscribe();
    V1RouteRequest request{start.game,    start.primary, start.standby,
                           start.routing, std::nullopt,  checked.value() == V1IngressKind::loopback_test};
    V1RouteTaskContext context{shared,           route.serial,           route.authority,
                               route.holder,     route.stop->subscribe(), runtime.service_started,
                               runtime.blocking, state.start_environment, runtime.listener_port};
    state.status_lane.call([&] {
      state.status = std::move(status);
      state.current_route = route.serial;
    });
    bump_status_revision(state);
    state.route = std::move(route);
    launched = LaunchedRoute{std::move(request), std::move(context), std::move(ended)};
  }
  auto answer = build_v1_status(state);
  // The stopped route still holds the listeners until its runner has ended.
  if (previous) co_await end_stopped_route(state, std::move(*previous));
  state.route_runtime->routes->spawn(
      asio::make_strand(state.route_runtime->executor),
      run_v1_session(std::move(launched->request), std::move(launched->context),
                     std::move(launched->ended)));
  co_return answer;
}

V1CommandOutcome reserve_intent(V1ServiceState& state,
                                const V1ServiceCommand::ReserveStartIntent& reserve) {
  auto counter = read_intent_counter();
  if (!counter.ok()) return kUnavailable;
  auto lease = reserve_start_lease(state.lifecycle, reserve.intent.generation,
                                   reserve.intent.attempt, counter.value());
  if (!lease) return kConflict;
  V1ServiceStatus status = build_v1_status(state);
  status.start_lease = lease;
  return status;
}

V1CommandOutcome stop_intent(V1ServiceState& state, const V1ServiceCommand::StopIntent& stop) {
  auto counter = read_intent_counter();
  if (!counter.ok()) return kUnavailable;
  switch (apply_stop_intent(state.lifecycle, stop.through, counter.value())) {
    case StopIntentOutcome::from_the_future:
      return kConflict;
    case StopIntentOutcome::stop:
      stop_route_task(state, "user_stop");
      break;
    case StopIntentOutcome::ignore:
      break;
  }
  return build_v1_status(state);
}

V1CommandOutcome stop_session(V1ServiceState& state, const V1ServiceCommand::StopSession& stop) {
  const bool current =
      state.status_lane.call([&] { return state.status.route_lease == stop.lease; });
  if (current && apply_stop_through_lease(state.lifecycle, stop.lease.instance, stop.lease.seq)) {
    stop_route_task(state, "game_disabled_or_removed");
  }
  return build_v1_status(state);
}

V1CommandOutcome stop_through(V1ServiceState& state, const V1ServiceCommand::StopThrough& stop) {
  if (apply_stop_through_lease(state.lifecycle, stop.lease.instance, stop.lease.seq)) {
    stop_route_task(state, "stop_requested");
  }
  return build_v1_status(state);
}

V1CommandOutcome stop_all(V1ServiceState& state) {
  auto counter = read_intent_counter();
  apply_stop_all(state.lifecycle, counter.ok() ? counter.value() : UINT64_MAX);
  stop_route_task(state, "user_stop");
  return build_v1_status(state);
}

V1CommandOutcome prepare_update(V1ServiceState& state) {
  {
    // A route present, or one stopped but still tearing down, keeps the update away.
    if (state.route) return kConflict;
    if (state.stopped_route && !base::stop_seen(*state.stopped_route)) return kConflict;
  }
  // A running route keeps the status away from idle until it is stopped.
  if (build_v1_status(state).state != "idle") return kConflict;
  state.update_prepared.store(true);
  return build_v1_status(state);
}

V1CommandOutcome watch_games(V1ServiceState& state, V1ServiceCommand::WatchGames& watch) {
  {
    auto counter = read_intent_counter();
    if (!counter.ok()) return kUnavailable;
    auto changed = accept_watch_games(state.games_watch, std::move(watch.games), watch.lease_ms,
                                      watch.revision, counter.value(),
                                      std::chrono::steady_clock::now());
    if (!changed.ok()) return kConflict;
    if (changed.value()) state.observation_valid = false;
  }
  bump_status_revision(state);
  return build_v1_status(state);
}

asio::awaitable<V1CommandOutcome> wait_status(std::shared_ptr<V1ServiceState> state,
                                              V1ServiceCommand::WaitStatus wait) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<V1ServiceState::RevisionWaiter>(
      V1ServiceState::RevisionWaiter{std::make_shared<asio::steady_timer>(executor), executor});
  waiter->timer->expires_after(
      std::chrono::milliseconds(std::min(wait.timeout_ms, kLongestStatusWaitMs)));
  const bool changed = state->revision_lane.call([&] {
    const bool bumped = state->revision > wait.after;
    // A bump after this point posts the timer's cancellation to this request's executor,
    // where it runs only once the wait below has begun.
    if (!bumped) state->revision_waiters.push_back(waiter);
    return bumped;
  });
  // The status is built outside the lane's job: building it asks the revision lane itself.
  if (!changed) {
    boost::system::error_code ignored;
    co_await waiter->timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return build_v1_status(*state);
}

}  // namespace

V1ServiceState::V1ServiceState(std::string api_token, std::uint64_t instance,
                               std::optional<std::uint64_t> start_counter,
                               std::optional<std::uint64_t> watch_counter)
    : token(std::move(api_token)),
      lifecycle(new_lifecycle_record(instance, start_counter)),
      status(new_idle_route_status()),
      games_watch(watch_counter) {}

V1ServiceStatus new_idle_route_status() {
  V1ServiceStatus status;
  status.state = "idle";
  return status;
}

V1ServiceStatus new_route_status(std::string state, std::string stage,
                                 const api_types::V1GameSelection& game) {
  V1ServiceStatus status = new_idle_route_status();
  status.state = std::move(state);
  status.stage = std::move(stage);
  status.game_slug = game.slug;
  status.game_display_name = game.display_name;
  return status;
}

V1RouteRuntime v1_route_runtime_of(base::Runtime& runtime) {
  const auto& lanes = runtime.lanes();
  asio::any_io_executor executor =
      lanes.empty() ? runtime.io().get_executor() : lanes.front()->get_executor();
  return V1RouteRuntime{std::move(executor), [&runtime](std::function<void()> job) {
                          return runtime.spawn_blocking(std::move(job));
                        }};
}

std::shared_ptr<V1ServiceState> create_v1_service_state(std::string token) {
  auto instance = random_instance();
  auto start_counter = counter_or_none();
  auto watch_counter = counter_or_none();
  return std::make_shared<V1ServiceState>(std::move(token), instance, start_counter,
                                          watch_counter);
}

void bump_status_revision(V1ServiceState& state) {
  auto waiters = state.revision_lane.call([&] {
    ++state.revision;
    return std::exchange(state.revision_waiters, {});
  });
  for (auto& weak : waiters) {
    if (auto waiter = weak.lock()) {
      asio::post(waiter->executor, [timer = waiter->timer] { timer->cancel(); });
    }
  }
}

namespace {

// The running route's route set, none when no route set runs.
std::shared_ptr<v1_data_plane::RouteSet> running_route_set(V1ServiceState& state) {
  std::shared_ptr<V1RouteHolder> holder;
  {
    if (state.route) holder = state.route->holder;
  }
  if (!holder) return nullptr;
  return holder->lane.call([&] { return holder->route_set; });
}

// The published status of the session the route set reports: the first ready group's, in key
// order, whose session still runs.
std::optional<api_types::V1MultipathStatus> reported_session_status(
    v1_data_plane::RouteSet& route_set) {
  namespace dp = v1_data_plane;
  dp::ExitSessionHandle session;
  {
    auto locked = route_set.lock();
    for (const auto& [key, group] : locked->groups) {
      const auto* ready = std::get_if<dp::GroupReady>(&group.state);
      if (ready && ready->session && !ready->session->command_channel_closed()) {
        session = ready->session;
        break;
      }
    }
  }
  const auto* relay = dynamic_cast<const dp::RelayExitSession*>(session.get());
  if (!relay) return std::nullopt;
  return relay->handle().snapshot_session_status();
}

}  // namespace

V1ServiceStatus build_v1_status(V1ServiceState& state) {
  V1ServiceStatus status = state.status_lane.call([&] { return state.status; });
  // A running route set reports itself and its session as they are now.
  if (auto route_set = running_route_set(state)) {
    status.multipath = reported_session_status(*route_set);
    status.route_set = v1_data_plane::snapshot_route_set_status(*route_set);
  }
  status.revision = state.revision_lane.call([&] { return state.revision; });
  status.ticket_time = state.ticket_clock.report_status();
  {
    const auto now = std::chrono::steady_clock::now();
    status.watch = report_games_watch(state.games_watch, now, state.observed_processes,
                                      process_observation_fresh(state, now));
  }
  return status;
}

bool record_process_observation(V1ServiceState& state, std::uint64_t revision,
                                std::optional<std::vector<v1_data_plane::ScannedProcess>> found) {
  // A scan made for an earlier watch says nothing of the games watched now.
  if (revision != state.games_watch.last_accepted_revision) return false;
  state.observation_valid = found.has_value();
  state.observation_revision = revision;
  if (found) {
    state.observed_processes = std::move(*found);
    state.observed_at = std::chrono::steady_clock::now();
  }
  return true;
}

bool process_observation_fresh(const V1ServiceState& state,
                               std::chrono::steady_clock::time_point now) {
  return state.observation_valid &&
         state.observation_revision == state.games_watch.last_accepted_revision &&
         state.observed_at && now - *state.observed_at <= kObservationFreshFor;
}

std::optional<base::Broadcast<bool>::Receiver> stop_route_task(V1ServiceState& state,
                                                              const char* reason) {
  std::optional<V1RunningRoute> running;
  {
    running = std::move(state.route);
    state.route.reset();
    if (running) state.stopped_route = running->ended;
  }
  const bool failed =
      running && running->holder->lane.call([&] { return running->holder->failed; });
  if (failed) reason = "route_task_failed";
  // Only a route that had not ended yet is ended by this stop and records its reason; a failed
  // one records its failure even when it had already ended.
  const bool was_running =
      running && (failed || (!running->ended.borrow() && !running->ended.sender_gone()));
  if (running) {
    revoke_route_authority(*running->authority);
    running->stop->send(true);
  }
  state.ticket_clock.clear();
  state.status_lane.call([&] {
    V1ServiceStatus fresh = new_idle_route_status();
    fresh.diagnostics = state.status.diagnostics;
    if (was_running && fresh.diagnostics) fresh.diagnostics->last_route_end = reason;
    if (running) fresh.close_reason = reason;
    state.status = std::move(fresh);
    state.current_route = 0;
  });
  bump_status_revision(state);
  if (!running) return std::nullopt;
  return running->ended;
}

asio::awaitable<void> wait_route_ended(base::Broadcast<bool>::Receiver ended) {
  co_await base::until_stopped(std::move(ended));
}

asio::awaitable<bool> wait_route_teardown(V1ServiceState& state,
                                          base::Broadcast<bool>::Receiver ended,
                                          std::chrono::steady_clock::duration limit) {
  if (base::stop_seen(ended)) co_return true;
  asio::steady_timer bound(co_await asio::this_coro::executor, limit);
  auto ending = base::until_stopped(ended);
  auto expiry = bound.async_wait(asio::use_awaitable);
  (void)co_await base::first_of(std::move(ending), std::move(expiry));
  // An end that came with the deadline still counts.
  if (base::stop_seen(ended)) co_return true;
  state.status_lane.call([&] {
    // Only while no later route owns the status.
    if (state.current_route == 0 && state.status.diagnostics) {
      state.status.diagnostics->last_route_end = "teardown_timeout";
    }
  });
  bump_status_revision(state);
  co_return false;
}

asio::awaitable<void> end_stopped_route(V1ServiceState& state,
                                        base::Broadcast<bool>::Receiver ended,
                                        std::chrono::steady_clock::duration limit) {
  auto waiting = wait_route_teardown(state, std::move(ended), limit);
  const bool in_time = co_await std::move(waiting);
  if (in_time || !state.route_runtime) co_return;
  // One route runs at a time: the only route task left is the stopped one.
  const auto routes = state.route_runtime->routes;
  routes->cancel_all();
  co_await routes->wait_empty();
}

asio::awaitable<V1CommandOutcome> process_v1_command(std::shared_ptr<V1ServiceState> state,
                                                     V1ServiceCommand command) {
  auto& value = command.value;
  if (auto* start = std::get_if<V1ServiceCommand::Start>(&value)) {
    co_return co_await start_route(state, *start);
  }
  if (std::holds_alternative<V1ServiceCommand::ReserveStart>(value)) co_return kConflict;
  if (auto* reserve = std::get_if<V1ServiceCommand::ReserveStartIntent>(&value)) {
    co_return reserve_intent(*state, *reserve);
  }
  if (auto* stop = std::get_if<V1ServiceCommand::StopIntent>(&value)) {
    co_return stop_intent(*state, *stop);
  }
  if (auto* stop = std::get_if<V1ServiceCommand::StopSession>(&value)) {
    co_return stop_session(*state, *stop);
  }
  if (auto* stop = std::get_if<V1ServiceCommand::StopThrough>(&value)) {
    co_return stop_through(*state, *stop);
  }
  if (std::holds_alternative<V1ServiceCommand::Stop>(value)) co_return stop_all(*state);
  if (std::holds_alternative<V1ServiceCommand::PrepareUpdate>(value)) {
    co_return prepare_update(*state);
  }
  if (std::holds_alternative<V1ServiceCommand::CancelUpdate>(value)) {
    state->update_prepared.store(false);
    co_return build_v1_status(*state);
  }
  if (std::holds_alternative<V1ServiceCommand::Status>(value)) co_return build_v1_status(*state);
  if (auto* wait = std::get_if<V1ServiceCommand::WaitStatus>(&value)) {
    co_return co_await wait_status(state, *wait);
  }
  if (auto* watch = std::get_if<V1ServiceCommand::WatchGames>(&value)) {
    co_return watch_games(*state, *watch);
  }
  // The route-set commands act on the running route set; without one they are refused.
  if (is_v1_route_set_command(command)) {
    co_return co_await process_v1_route_set_command(state, std::move(command));
  }
  co_return kConflict;
}

}  // namespace quorvan::v1_client_service
