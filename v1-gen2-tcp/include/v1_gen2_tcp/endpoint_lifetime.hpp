#pragma once

// How long one socket of a relayed connection may live: a deadline that only a committed renewal
// moves forward, the connection's socket-side and native-side stop signals, and a stopped mark.
// A watchdog task shuts the socket down both ways the moment the lifetime ends, or when the
// lifetime's holder lets go of it. The lifetime owns the watchdog: whoever ends the lifetime
// awaits the watchdog's end with `watchdog_ended`. Include only in the transport's sources and
// tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/task_group.hpp"
#include "platform/network/socket_handles.hpp"

namespace quorvan::v1_gen2_tcp {

using Instant = std::chrono::steady_clock::time_point;

// Stopped when its value is true or its sender is gone.
using StopSignal = base::StopFlag::Receiver;
bool stop_signal_alive(const StopSignal& signal);

struct LifetimeState {
  Instant deadline{};
  std::optional<StopSignal> socket_side;
  std::optional<StopSignal> native_side;
  bool stopped = false;
};

struct LifetimeCell {
  std::mutex mutex;
  LifetimeState state;
};

// Live: not stopped, no present side signal stopped, now before the deadline. Under the lock.
bool lifetime_live_locked(const LifetimeState& state, Instant now);

class EndpointLifetime {
 public:
  EndpointLifetime(std::shared_ptr<LifetimeCell> cell,
                   std::shared_ptr<platform::SocketDuplicate> shutdown,
                   std::shared_ptr<base::Broadcast<std::uint64_t>::Sender> control)
      : cell_(std::move(cell)), shutdown_(std::move(shutdown)), control_(std::move(control)) {}

  const std::shared_ptr<LifetimeCell>& cell() const { return cell_; }
  const std::shared_ptr<platform::SocketDuplicate>& shutdown_handle() const { return shutdown_; }
  // Wakes the watchdog to read the cell again.
  void signal_change() const;
  // The watchdog's task; its set is empty once the watchdog has shut the socket down.
  base::TaskGroup& watchdog() { return watchdog_; }
  // Until the watchdog has ended: at once after `end_endpoint_lifetime`, or once the deadline
  // or a side's stop has ended the lifetime. The caller runs on a strand.
  boost::asio::awaitable<void> watchdog_ended() { return watchdog_.wait_empty(); }

 private:
  std::shared_ptr<LifetimeCell> cell_;
  std::shared_ptr<platform::SocketDuplicate> shutdown_;
  // Its last holder letting go makes the watchdog shut the socket down.
  std::shared_ptr<base::Broadcast<std::uint64_t>::Sender> control_;
  // Last, so that it goes first: a watchdog still waiting is cancelled, and shuts the socket
  // down as it ends.
  base::TaskGroup watchdog_;
};

// Starts the watchdog on its own strand of `executor`.
base::Result<std::shared_ptr<EndpointLifetime>> open_endpoint_lifetime(
    boost::asio::any_io_executor executor, boost::asio::ip::tcp::socket& socket, Instant deadline);

base::Status attach_socket_lifetime(EndpointLifetime& lifetime, StopSignal signal);
base::Status attach_native_lifetime(EndpointLifetime& lifetime, StopSignal signal);
base::Status extend_endpoint_lifetime(EndpointLifetime& lifetime, Instant new_deadline);
void end_endpoint_lifetime(EndpointLifetime& lifetime);
// Closes the lifetime's handle of its socket, for every holder of the lifetime, so that the
// connection ends with its owner's socket; a later end shuts nothing down. Only once the
// watchdog has ended.
void release_endpoint_lifetime(EndpointLifetime& lifetime);

}  // namespace quorvan::v1_gen2_tcp
