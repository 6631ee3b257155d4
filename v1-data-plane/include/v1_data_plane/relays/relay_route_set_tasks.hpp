#pragma once

// Where the route set meets its relay sessions: a relay session as the route set's exit session,
// the route set's background tasks (direct probes, session stops nobody waits for, the 250 ms
// maintenance ticker), all owned by `RouteSetTasks`, and the stop of a route set with all its
// sessions. Brings in Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "api_types/net_address.hpp"
#include "base/task_group.hpp"
#include "v1_data_plane/relays/relay_session.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"

namespace quorvan::v1_data_plane {

// One direct probe: a latency in milliseconds, or none on failure.
using DirectProbe =
    std::function<asio::awaitable<std::optional<float>>(api_types::IpAddress, RouteDuration)>;

// The owner of a route set's background tasks. The session stops it starts are not waited for
// by whoever starts them, but they belong here and `stop` awaits them; the ticker and the probes
// are cancelled first. A destroyed owner cancels whatever still runs.
class RouteSetTasks {
 public:
  explicit RouteSetTasks(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void start_ticker(std::weak_ptr<RouteSet> route_set);
  void start_direct_probe(std::weak_ptr<RouteSet> route_set, DirectProbe probe,
                          api_types::IpAddress destination, RouteDuration limit);
  void stop_session_in_background(RelaySessionHandle handle);
  // The owner of the route set's relay session loops (see `start_relay_session`).
  base::TaskGroup& session_loops() { return session_loops_; }

  // Tasks not yet ended, the session loops aside.
  std::size_t running() const { return upkeep_.size() + session_stops_.size(); }
  // Cancels the ticker and the probes and waits until they and every session stop have ended;
  // then ends the session loops still running and waits for them too. Runs on a strand.
  asio::awaitable<void> stop();

 private:
  asio::any_io_executor executor_;
  base::TaskGroup upkeep_;
  base::TaskGroup session_stops_;
  base::TaskGroup session_loops_;
};

// A relay session seen from its exit group. Nothing here waits: stopping sends the session its
// `Shutdown` from a task owned by `tasks` (by a group of the exit session's own when none is
// given).
class RelayExitSession final : public ExitSession {
 public:
  RelayExitSession(RelaySessionHandle handle, asio::any_io_executor executor,
                   std::shared_ptr<RouteSetTasks> tasks = nullptr)
      : handle_(std::move(handle)),
        tasks_(tasks ? std::move(tasks) : std::make_shared<RouteSetTasks>(std::move(executor))) {}

  // The session id of the primary's ticket, as the session publishes it.
  std::string session_text() const override;
  bool command_channel_closed() const override;
  ExitSessionStatus snapshot_session_status() const override;
  std::vector<ExitObservation> drain_session_observations() override;
  bool try_send_preferences_changed(bool against_preferences) override;
  void stop_tasks() override;
  void close_in_background() override;

  const RelaySessionHandle& handle() const { return handle_; }

 private:
  RelaySessionHandle handle_;
  std::shared_ptr<RouteSetTasks> tasks_;
};

// Sends `Shutdown` and waits for the reply; whatever the outcome, the handle is dropped.
asio::awaitable<void> stop_relay_session_detached(RelaySessionHandle handle);

// Waits for the probe at most `limit`, then records what it gave through the route set (which
// also releases the destination's in-flight mark) unless the route set is gone.
asio::awaitable<void> probe_destination_directly(std::weak_ptr<RouteSet> route_set,
                                                 DirectProbe probe,
                                                 api_types::IpAddress destination,
                                                 RouteDuration limit);

// The route set's direct prober: each probe runs as a task of `tasks`.
std::shared_ptr<DirectProber> make_direct_prober(std::shared_ptr<RouteSetTasks> tasks,
                                                 DirectProbe probe);
// The same with a task owner of the prober's own (its end cancels the probes still running).
std::shared_ptr<DirectProber> make_direct_prober(asio::any_io_executor executor, DirectProbe probe);

// Runs the route set's upkeep at once and then every 250 ms (a run that lasts longer delays the
// next) until the route set is gone.
asio::awaitable<void> run_route_set_ticker(std::weak_ptr<RouteSet> route_set);

// Stops the route set and shuts down every session of its groups, one after another; then, when
// `tasks` is given, stops its background tasks and waits for them.
asio::awaitable<void> stop_route_set(std::shared_ptr<RouteSet> route_set,
                                     std::shared_ptr<RouteSetTasks> tasks = nullptr);

}  // namespace quorvan::v1_data_plane
