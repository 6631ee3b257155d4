#pragma once

// The private observation schedule: permits for the observations the service makes on its own
// behalf, taken one at a time from a counting semaphore that is never closed.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.hpp"

namespace quorvan::v1_client_service {

class ObservationSemaphore {
 public:
  explicit ObservationSemaphore(std::size_t permits) : available_(permits) {}
  bool try_take();
  void give();
  // Notified at the next `give`.
  void watch(const std::shared_ptr<base::Waker>& waker);
  std::size_t available() const;

 private:
  mutable std::mutex mutex_;
  std::size_t available_;
  std::vector<std::weak_ptr<base::Waker>> waiters_;
};

// One unit of the semaphore, given back when the permit is dropped.
class ObservationPermit {
 public:
  explicit ObservationPermit(std::shared_ptr<ObservationSemaphore> semaphore)
      : semaphore_(std::move(semaphore)) {}
  ObservationPermit(ObservationPermit&&) noexcept = default;
  ObservationPermit& operator=(ObservationPermit&&) = delete;
  ObservationPermit(const ObservationPermit&) = delete;
  ~ObservationPermit() {
    if (semaphore_) semaphore_->give();
  }

 private:
  std::shared_ptr<ObservationSemaphore> semaphore_;
};

struct PrivateObservationSchedule {
  std::shared_ptr<ObservationSemaphore> semaphore;
  std::atomic<bool> requested{false};  // set by every request before it waits
};

// Waits for one permit; a request dropped while it waits takes nothing.
boost::asio::awaitable<ObservationPermit> acquire_private_observation_permit(
    PrivateObservationSchedule& schedule);

}  // namespace quorvan::v1_client_service
