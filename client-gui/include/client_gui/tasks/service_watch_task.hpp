#pragma once

// The routing view's watch over the product services: once a second, on the blocking pool, it
// looks at the Install Resume service and the route service, keeps the view's record of the route
// service's last stop and the "setup running" byte current, and asks for a repaint only when one
// of them changed. It ends when the pool no longer runs its look (or when it is aborted).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_spawner.hpp"
#include "client_core/routing/gen2_controller.hpp"
#include "client_core/service/service_states.hpp"

namespace quorvan::client_gui {

using ServiceObserver = std::function<client_core::ProductServicesObservation()>;

struct ServiceWatchTarget {
  base::BlockingSpawner blocking_pool;
  ServiceObserver observe = client_core::observe_product_services;
  // From the end of one look to the start of the next, so a slow query stretches the cycle.
  std::chrono::milliseconds interval{1000};
};

boost::asio::awaitable<void> service_watcher_task(
    ServiceWatchTarget target, std::shared_ptr<std::mutex> watch_lock,
    std::shared_ptr<client_core::ServiceWatch> watch,
    std::shared_ptr<std::atomic<std::uint8_t>> setup_state, std::function<void()> repaint);

// How a control code reaches the updater service; tests give their own.
using UpdaterControlSender =
    std::function<base::Result<void, client_core::UpdaterRequestError>(std::uint32_t code)>;

// The follow-up of a route service stop: the updater is asked, once, on the blocking pool, to
// recover the route (control 130). Its outcome is dropped: an updater that is missing or stopped
// ends the task just as a delivered control does, and nothing is shown to the player.
boost::asio::awaitable<void> updater_nudge_task(
    base::BlockingSpawner blocking_pool,
    UpdaterControlSender send = client_core::send_updater_control);

}  // namespace quorvan::client_gui
