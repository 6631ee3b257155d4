#include "task_permits.hpp"

#include <algorithm>
#include <utility>

#include "base/async_wait.hpp"

namespace quorvan::v1_client_service {

bool TaskPermits::try_take(std::size_t count) {
  return lane_.call([this, count] {
    if (free_ < count) return false;
    free_ -= count;
    return true;
  });
}

void TaskPermits::give_back(std::size_t count) {
  auto woken = lane_.call([this, count] {
    std::vector<std::shared_ptr<base::Waker>> live_wakers;
    free_ += count;
    std::erase_if(wakers_, [](const auto& waker) { return waker.expired(); });
    for (const auto& waker : wakers_) {
      if (auto live = waker.lock()) live_wakers.push_back(std::move(live));
    }
    return live_wakers;
  });
  // Woken outside the lane, so a waiter may take at once.
  for (const auto& waker : woken) waker->notify();
}

void TaskPermits::add_waker(const std::shared_ptr<base::Waker>& waker) {
  lane_.call([this, &waker] { wakers_.push_back(waker); });
}

std::size_t TaskPermits::available() {
  return lane_.call([this] { return free_; });
}

TaskPermit& TaskPermit::operator=(TaskPermit&& other) noexcept {
  if (this != &other) {
    if (from_) from_->give_back(1);
    from_ = std::move(other.from_);
  }
  return *this;
}

TaskPermit::~TaskPermit() {
  if (from_) from_->give_back(1);
}

boost::asio::awaitable<std::shared_ptr<TaskPermit>> wait_permit(
    std::shared_ptr<TaskPermits> permits, base::Clock::time_point until) {
  auto waker = std::make_shared<base::Waker>();
  permits->add_waker(waker);
  while (true) {
    if (permits->try_take(1)) co_return std::make_shared<TaskPermit>(permits);
    if (base::Clock::now() >= until) co_return nullptr;
    co_await base::wait_notified(waker, until);
  }
}

}  // namespace quorvan::v1_client_service
