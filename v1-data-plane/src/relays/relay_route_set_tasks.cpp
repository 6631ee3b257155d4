/*
 * Runs the background work of route sets: the periodic upkeep, direct probes of a destination and
 * the stopping of relay sessions. RouteSetTasks spawns each of these on a strand of its own and
 * sorts them into groups that end in different ways. RelayExitSession adapts a relay session
 * handle to the exit session interface. stop_route_set marks the set stopped, ends its sessions,
 * clears its groups and at last stops the tasks.
 */
#include "v1_data_plane/relays/relay_route_set_tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "v1_data_plane/route_sets/route_set_queries.hpp"

namespace quorvan::v1_data_plane {

namespace {
using namespace boost::asio::experimental::awaitable_operators;
// Completion errors arrive as values, so a cancelled timer wait returns an error code and does not
// throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kTickerPeriod = std::chrono::milliseconds(250);
}  // namespace

std::string RelayExitSession::session_text() const {
  return handle_.snapshot_session_status().primary_session_id.value_or("");
}

bool RelayExitSession::command_channel_closed() const { return !handle_.check_relay_session_open(); }

ExitSessionStatus RelayExitSession::snapshot_session_status() const {
  const auto status = handle_.snapshot_session_status();
  ExitSessionStatus out;
  out.state = status.recovery_state;
  out.generation = status.transport_generation;
  out.ended = status.recovery_state == "lost" || status.recovery_state == "stopped";
  for (const auto& path : status.paths) {
    out.paths.push_back(ExitPathStatus{path.role, path.rtt_ms, path.physical_path});
  }
  return out;
}

std::vector<ExitObservation> RelayExitSession::drain_session_observations() {
  std::vector<ExitObservation> out;
  for (const auto& observation : handle_.drain_session_observations()) {
    out.push_back(ExitObservation{observation.extra_ms, observation.destination, observation.kind});
  }
  return out;
}

bool RelayExitSession::try_send_preferences_changed(bool against_preferences) {
  return handle_.try_set_optimize_requested(against_preferences);
}

void RelayExitSession::stop_tasks() { close_in_background(); }

void RelayExitSession::close_in_background() { tasks_->stop_session_in_background(handle_); }

// The ticker gets a weak pointer so that it does not keep the route set alive. It ends by itself
// once the maintenance tick reports false.
void RouteSetTasks::start_ticker(std::weak_ptr<RouteSet> route_set) {
  upkeep_.spawn(asio::make_strand(executor_), run_route_set_ticker(std::move(route_set)));
}

void RouteSetTasks::start_direct_probe(std::weak_ptr<RouteSet> route_set, DirectProbe probe,
                                       api_types::IpAddress destination, RouteDuration limit) {
  upkeep_.spawn(asio::make_strand(executor_),
                probe_destination_directly(std::move(route_set), std::move(probe), destination,
                                           limit));
}

void RouteSetTasks::stop_session_in_background(RelaySessionHandle handle) {
  session_stops_.spawn(asio::make_strand(executor_), stop_relay_session_detached(std::move(handle)));
}

// Upkeep can be cut off at any point, so it goes first. The session loops are cancelled last,
// because a pending stop is still waiting for its session's answer.
asio::awaitable<void> RouteSetTasks::stop() {
  upkeep_.cancel_all();
  co_await upkeep_.wait_empty();
  // A session stop ends with the session's answer (at most its drain limit), so it is awaited,
  // not cancelled.
  co_await session_stops_.wait_empty();
  session_loops_.cancel_all();
  co_await session_loops_.wait_empty();
}

asio::awaitable<void> stop_relay_session_detached(RelaySessionHandle handle) {
  (void)co_await handle.shutdown();  // a failure means the session is gone or going already
}

asio::awaitable<void> probe_destination_directly(std::weak_ptr<RouteSet> route_set,
                                                 DirectProbe probe,
                                                 api_types::IpAddress destination,
                                                 RouteDuration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever side finishes first cancels the other, and index 0 means the probe did. A timeout or
  // an empty probe answer leaves measured empty, and finish_direct_probe is told of that too.
  auto raced = co_await (probe(destination, limit) || timer.async_wait(kTuple));
  std::optional<double> measured;
  if (raced.index() == 0) {
    if (auto latency = std::get<0>(raced)) measured = *latency;
  }
  finish_direct_probe(route_set, destination, measured);
}

namespace {
// Shares ownership of the tasks, so they live at least as long as the prober. The probe is copied
// for each start and can be used again.
class TaskDirectProber final : public DirectProber {
 public:
  TaskDirectProber(std::shared_ptr<RouteSetTasks> tasks, DirectProbe probe)
      : tasks_(std::move(tasks)), probe_(std::move(probe)) {}
  void start_direct_probe(std::weak_ptr<RouteSet> route_set, const api_types::IpAddress& destination,
                          RouteDuration time_limit) override {
    tasks_->start_direct_probe(std::move(route_set), probe_, destination, time_limit);
  }

 private:
  std::shared_ptr<RouteSetTasks> tasks_;
  DirectProbe probe_;
};
}  // namespace

std::shared_ptr<DirectProber> make_direct_prober(std::shared_ptr<RouteSetTasks> tasks,
                                                 DirectProbe probe) {
  return std::make_shared<TaskDirectProber>(std::move(tasks), std::move(probe));
}

// Creates tasks of its own for the prober, for callers that have none to share.
std::shared_ptr<DirectProber> make_direct_prober(asio::any_io_executor executor, DirectProbe probe) {
  return make_direct_prober(std::make_shared<RouteSetTasks>(std::move(executor)), std::move(probe));
}

asio::awaitable<void> run_route_set_ticker(std::weak_ptr<RouteSet> route_set) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // The strong reference lives only for the upkeep itself.
    if (!route_set_maintenance_tick(route_set)) co_return;
    // Keeps a steady beat without replaying missed ticks. If a tick due at 250 ms runs until 850
    // ms, the next time is the later of 500 and 850, so one tick follows at once and the beat goes
    // on from there.
    next = std::max(next + kTickerPeriod, std::chrono::steady_clock::now());
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> stop_route_set(std::shared_ptr<RouteSet> route_set,
                                     std::shared_ptr<RouteSetTasks> tasks) {
  std::vector<ExitSessionHandle> sessions;
  {
    auto locked = route_set->lock();
    // Set under the same lock that gathers the sessions, so whoever takes the lock next sees the
    // stop and the lost groups together.
    locked->stopped = true;
    // The copies outlive the lock: the sessions are shut down once it is released.
    sessions = collect_ready_exit_sessions(locked->groups);
    // Must follow the collection, because replacing the ready state discards what it held.
    for (auto& [key, group] : locked->groups) {
      if (std::holds_alternative<GroupReady>(group.state)) group.state = GroupLost{};
    }
  }
  // The loop below dereferences every entry.
  std::erase(sessions, nullptr);
  for (auto& session : sessions) {
    // A relay session is awaited until its shutdown ends, one after another. Other kinds are
    // merely told to close and are not waited for.
    if (auto* relay = dynamic_cast<RelayExitSession*>(session.get())) {
      (void)co_await relay->handle().shutdown();  // failures are of no consequence now
    } else {
      session->close_in_background();
    }
  }
  {
    auto locked = route_set->lock();
    // Groups go after the shutdowns, and watchers are woken once the lock is free again, so they
    // can take it and find the set empty.
    locked->groups.clear();
  }
  route_set->notify_watchers();
  if (tasks) co_await tasks->stop();
}

}  // namespace quorvan::v1_data_plane
