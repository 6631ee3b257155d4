#include "completion_observer_waits.hpp"

#include "base/async_wait.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
using base::Clock;

bool stop_changed(const StopFlag::Receiver& stop) {
  return stop.has_changed() || stop.sender_gone();
}

asio::awaitable<std::optional<base::Result<void, std::uint32_t>>> wait_client_or_stop(
    platform::PipeArrivals& arrivals, platform::NamedPipeServer& pipe, StopFlag::Receiver& stop,
    base::RandomOrder& order) {
  for (;;) {
    auto taken = arrivals.try_connect(pipe);
    // A client that an earlier stop change won over is still the instance's.
    const bool held = !taken.ok() && taken.error() == platform::pipe_error::kPipeConnected;
    const bool client = !taken.ok() || taken.value();
    if (const auto branch = order.first_ready({client, stop_changed(stop)})) {
      if (*branch == 1) {
        // A failed taking leaves its client on the instance; the client's branch would drop it.
        if (!taken.ok() && !held) pipe.disconnect();
        co_return std::nullopt;
      }
      if (taken.ok() || held) co_return base::Result<void, std::uint32_t>{};
      co_return base::fail(taken.error());
    }
    co_await arrivals.wait();
  }
}

asio::awaitable<ServedWake> wait_served_or_stop(OneShot<bool>::Receiver& done,
                                                StopFlag::Receiver& stop,
                                                const std::shared_ptr<Waker>& waker,
                                                Clock::time_point deadline,
                                                base::RandomOrder& order) {
  for (;;) {
    std::optional<bool> ignored;
    const bool ended = done.try_take(ignored) != OneShot<bool>::Receiver::Outcome::timed_out;
    // The handler's time running out ends its branch as its end would.
    const bool handler = ended || Clock::now() >= deadline;
    if (const auto branch = order.first_ready({handler, stop_changed(stop)})) {
      if (*branch == 1) co_return ServedWake::stop;
      co_return ended ? ServedWake::finished : ServedWake::timed_out;
    }
    co_await base::wait_notified(waker, deadline);
  }
}

}  // namespace quorvan::v1_client_service
