#include "client_core/routing/route_permits.hpp"

#include <algorithm>
#include <exception>

#include "base/async_wait.hpp"

namespace quorvan::client_core {

boost::asio::awaitable<bool> RoutePermits::acquire() {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return false;
    if (available_ > 0 && queue_.empty()) {
      --available_;
      co_return true;
    }
    queue_.push_back(waiter);
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) co_return true;
      if (closed_) co_return false;
    }
    std::exception_ptr cancelled;
    try {
      co_await base::wait_notified(waiter->waker, base::kNoDeadline);
    } catch (...) {
      cancelled = std::current_exception();
    }
    if (cancelled) {
      // Dropped while waiting: leave the queue, and pass on a permit granted meanwhile.
      bool pass_on = false;
      {
        std::lock_guard lock(mutex_);
        queue_.erase(std::remove(queue_.begin(), queue_.end(), waiter), queue_.end());
        pass_on = waiter->granted;
      }
      if (pass_on) release();
      std::rethrow_exception(cancelled);
    }
  }
}

void RoutePermits::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() || closed_) {
      ++available_;
      return;
    }
    next = queue_.front();
    queue_.pop_front();
    next->granted = true;
  }
  next->waker->notify();
}

void RoutePermits::close() {
  std::deque<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting.swap(queue_);
  }
  for (auto& waiter : waiting) waiter->waker->notify();
}

std::size_t RoutePermits::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace quorvan::client_core
