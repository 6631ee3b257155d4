#include "private_observation.hpp"

#include "base/async_wait.hpp"

namespace quorvan::v1_client_service {

bool ObservationSemaphore::try_take() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return false;
  --available_;
  return true;
}

void ObservationSemaphore::give() {
  std::vector<std::weak_ptr<base::Waker>> waiters;
  {
    std::lock_guard lock(mutex_);
    ++available_;
    waiters.swap(waiters_);
  }
  // Every waiter tries again; one that was dropped meanwhile takes nothing, so no unit is lost.
  for (auto& weak : waiters) {
    if (auto waker = weak.lock()) waker->notify();
  }
}

void ObservationSemaphore::watch(const std::shared_ptr<base::Waker>& waker) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
  waiters_.push_back(waker);
}

std::size_t ObservationSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

boost::asio::awaitable<ObservationPermit> acquire_private_observation_permit(
    PrivateObservationSchedule& schedule) {
  schedule.requested.exchange(true, std::memory_order_seq_cst);
  auto semaphore = schedule.semaphore;
  auto waker = std::make_shared<base::Waker>();
  for (;;) {
    // Watched before the attempt: a unit given back in between still wakes this request.
    semaphore->watch(waker);
    if (semaphore->try_take()) co_return ObservationPermit(semaphore);
    co_await base::wait_notified(waker, base::kNoDeadline);
  }
}

}  // namespace quorvan::v1_client_service
