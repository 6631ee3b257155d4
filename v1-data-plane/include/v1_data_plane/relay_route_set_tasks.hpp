#pragma once

// Where the route set meets its relay sessions: a relay session as the route set's exit session,
// the route set's background tasks (direct probes, detached session stops, the 250 ms
// maintenance ticker) and the stop of a route set with all its sessions. Brings in Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "api_types/net_address.hpp"
#include "v1_data_plane/relay_session.hpp"
#include "v1_data_plane/route_set.hpp"

namespace quorvan::v1_data_plane {

// A relay session seen from its exit group. Nothing here waits: stopping sends the session its
// `Shutdown` from a task of its own.
class RelayExitSession final : public ExitSession {
 public:
  RelayExitSession(RelaySessionHandle handle, asio::any_io_executor executor)
      : handle_(std::move(handle)), executor_(std::move(executor)) {}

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
  asio::any_io_executor executor_;
};

// Sends `Shutdown` and waits for the reply; whatever the outcome, the handle is dropped.
asio::awaitable<void> stop_relay_session_detached(RelaySessionHandle handle);

// One direct probe: a latency in milliseconds, or none on failure.
using DirectProbe =
    std::function<asio::awaitable<std::optional<float>>(api_types::IpAddress, RouteDuration)>;

// Waits for the probe at most `limit`, then records what it gave through the route set (which
// also releases the destination's in-flight mark) unless the route set is gone.
asio::awaitable<void> probe_destination_directly(std::weak_ptr<RouteSet> route_set,
                                                 DirectProbe probe,
                                                 api_types::IpAddress destination,
                                                 RouteDuration limit);

// The route set's direct prober: each probe runs as its own task on `executor`.
std::shared_ptr<DirectProber> make_direct_prober(asio::any_io_executor executor, DirectProbe probe);

// Runs the route set's upkeep at once and then every 250 ms (a run that lasts longer delays the
// next) until the route set is gone.
asio::awaitable<void> run_route_set_ticker(std::weak_ptr<RouteSet> route_set);

// Stops the route set and shuts down every session of its groups, one after another.
asio::awaitable<void> stop_route_set(std::shared_ptr<RouteSet> route_set);

}  // namespace quorvan::v1_data_plane
