#pragma once

// The private observation schedule: permits for the observations the service makes on its own
// behalf, taken one at a time from permits that are never closed.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "task_permits.hpp"

namespace quorvan::v1_client_service {

struct PrivateObservationSchedule {
  std::shared_ptr<TaskPermits> semaphore;
  std::atomic<bool> requested{false};  // set by every request before it waits
};

// Waits for one permit; a request dropped while it waits takes nothing.
boost::asio::awaitable<TaskPermit> acquire_private_observation_permit(
    PrivateObservationSchedule& schedule);

}  // namespace quorvan::v1_client_service
