#include "client_gui/tasks/service_watch_task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/run_blocking.hpp"
#include "client_core/routing/gen2_routing_controls.hpp"

namespace quorvan::client_gui {

namespace asio = boost::asio;
namespace cc = client_core;

namespace {

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

asio::awaitable<void> service_watcher_task(ServiceWatchTarget target,
                                           std::shared_ptr<std::mutex> watch_lock,
                                           std::shared_ptr<cc::ServiceWatch> watch,
                                           std::shared_ptr<std::atomic<std::uint8_t>> setup_state,
                                           std::function<void()> repaint) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto looking = base::run_blocking(target.blocking_pool, target.observe);
    auto seen = co_await std::move(looking);
    if (!seen) co_return;
    const auto now = cc::Gen2Clock::now();
    const auto unix_seconds = unix_seconds_now();
    bool changed = false;
    {
      std::lock_guard lock(*watch_lock);
      changed = cc::record_service_stop_observation(*watch, seen->route_stop_detail, now,
                                                    unix_seconds);
    }
    const std::uint8_t running = seen->resume_running ? 1 : 0;
    if (setup_state->exchange(running) != running) changed = true;
    if (changed && repaint) repaint();
    pause.expires_after(target.interval);
    auto waiting = pause.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }
}

asio::awaitable<void> updater_nudge_task(base::BlockingSpawner blocking_pool,
                                         UpdaterControlSender send) {
  auto nudging = base::run_blocking(blocking_pool, [send = std::move(send)] {
    return send(cc::kUpdaterRoutingViewControl).ok();
  });
  (void)co_await std::move(nudging);
}

}  // namespace quorvan::client_gui
