#include "v1_gen2_tcp/endpoint_lifetime.hpp"

#include <boost/asio/strand.hpp>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/try.hpp"

namespace quorvan::v1_gen2_tcp {

namespace asio = boost::asio;

bool stop_signal_alive(const StopSignal& signal) { return !base::stop_seen(signal); }

bool lifetime_live_locked(const LifetimeState& state, Instant now) {
  if (state.stopped || now >= state.deadline) return false;
  if (state.socket_side && !stop_signal_alive(*state.socket_side)) return false;
  if (state.native_side && !stop_signal_alive(*state.native_side)) return false;
  return true;
}

void EndpointLifetime::signal_change() const {
  control_->send(control_->borrow() + 1);
}

namespace {

// Runs until it has shut the socket down: the lifetime ended, or its holder let go. It races the
// changes it must see (the holder's, each attached side's) against the deadline, reading the
// cell again after either.
asio::awaitable<void> run_lifetime_watchdog(std::shared_ptr<LifetimeCell> cell,
                                            std::shared_ptr<platform::SocketDuplicate> shutdown,
                                            base::Broadcast<std::uint64_t>::Receiver control) {
  // The sides as the watchdog last saw them; a side attached later is taken at the next look.
  StopSignal socket_side;
  StopSignal native_side;
  for (;;) {
    // Marked seen before the cell is read, so that a change made after the read still ends
    // the next wait.
    control.borrow_and_update();
    if (socket_side) socket_side.borrow_and_update();
    if (native_side) native_side.borrow_and_update();
    Instant deadline;
    {
      std::lock_guard lock(cell->mutex);
      if (!lifetime_live_locked(cell->state, std::chrono::steady_clock::now())) {
        cell->state.stopped = true;
        shutdown->shutdown_both();
        co_return;
      }
      deadline = cell->state.deadline;
      if (!socket_side && cell->state.socket_side) socket_side = *cell->state.socket_side;
      if (!native_side && cell->state.native_side) native_side = *cell->state.native_side;
    }
    if (control.sender_gone()) {
      // The holder let go: end the socket, leaving the cell as it is.
      shutdown->shutdown_both();
      co_return;
    }
    try {
      auto changed = base::until_changed(control, socket_side, native_side);
      auto expiring = base::pause_until(deadline);
      (void)co_await base::first_of(std::move(changed), std::move(expiring));
    } catch (const boost::system::system_error&) {
      // Cancelled by its owner's end, which is the holder letting go.
      shutdown->shutdown_both();
      co_return;
    }
  }
}

base::Status attach_side(EndpointLifetime& lifetime, StopSignal signal, bool native,
                         const char* refusal) {
  auto& cell = *lifetime.cell();
  bool stored = false;
  base::Status result;
  {
    std::lock_guard lock(cell.mutex);
    auto& slot = native ? cell.state.native_side : cell.state.socket_side;
    if (!slot) {
      slot = std::move(signal);
      stored = true;
    }
    if (cell.state.stopped || std::chrono::steady_clock::now() >= cell.state.deadline ||
        !stop_signal_alive(*slot)) {
      result = base::fail(refusal);
    }
  }
  if (stored) lifetime.signal_change();
  return result;
}

}  // namespace

base::Result<std::shared_ptr<EndpointLifetime>> open_endpoint_lifetime(
    asio::any_io_executor executor, asio::ip::tcp::socket& socket, Instant deadline) {
  // The runtime keeps its own socket; the watchdog works on a duplicate.
  auto shutdown = platform::duplicate_socket(platform::SocketHandle{socket.native_handle()});
  QUORVAN_TRY(shutdown);
  auto cell = std::make_shared<LifetimeCell>();
  cell->state.deadline = deadline;
  auto control = std::make_shared<base::Broadcast<std::uint64_t>::Sender>(0);
  auto receiver = control->subscribe();
  auto lifetime = std::make_shared<EndpointLifetime>(cell, *shutdown, std::move(control));
  lifetime->watchdog().spawn(asio::make_strand(executor),
                             run_lifetime_watchdog(cell, *shutdown, std::move(receiver)));
  return lifetime;
}

base::Status attach_socket_lifetime(EndpointLifetime& lifetime, StopSignal signal) {
  return attach_side(lifetime, std::move(signal), false, "socket lifetime stopped");
}

base::Status attach_native_lifetime(EndpointLifetime& lifetime, StopSignal signal) {
  return attach_side(lifetime, std::move(signal), true, "native lifetime stopped");
}

base::Status extend_endpoint_lifetime(EndpointLifetime& lifetime, Instant new_deadline) {
  {
    auto& cell = *lifetime.cell();
    std::lock_guard lock(cell.mutex);
    if (!lifetime_live_locked(cell.state, std::chrono::steady_clock::now()) ||
        new_deadline < cell.state.deadline) {
      return base::fail("socket lifetime stopped/expired");
    }
    cell.state.deadline = new_deadline;
  }
  lifetime.signal_change();
  return {};
}

void end_endpoint_lifetime(EndpointLifetime& lifetime) {
  {
    std::lock_guard lock(lifetime.cell()->mutex);
    lifetime.cell()->state.stopped = true;
  }
  lifetime.shutdown_handle()->shutdown_both();
  lifetime.signal_change();
}

void release_endpoint_lifetime(EndpointLifetime& lifetime) {
  lifetime.shutdown_handle()->release();
}

}  // namespace quorvan::v1_gen2_tcp
