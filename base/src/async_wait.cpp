#include "base/async_wait.hpp"

#include <vector>

namespace quorvan::base::detail {

void UntimedWaits::add(std::shared_ptr<Wait> wait) {
  std::lock_guard lock(mutex_);
  auto& w = *wait;
  w.self_ = std::move(wait);
  w.prev_ = nullptr;
  w.next_ = first_;
  if (first_) first_->prev_ = &w;
  first_ = &w;
}

std::shared_ptr<UntimedWaits::Wait> UntimedWaits::remove(Wait& wait) {
  std::lock_guard lock(mutex_);
  if (!wait.self_) return nullptr;
  if (wait.prev_) {
    wait.prev_->next_ = wait.next_;
  } else {
    first_ = wait.next_;
  }
  if (wait.next_) wait.next_->prev_ = wait.prev_;
  wait.prev_ = wait.next_ = nullptr;
  return std::move(wait.self_);
}

void UntimedWaits::shutdown() {
  // Taken off the list under the lock, dropped outside it: dropping a completion destroys its
  // coroutine, whose end may leave (and unlist) other waits.
  std::vector<std::shared_ptr<Wait>> pending;
  {
    std::lock_guard lock(mutex_);
    for (auto* w = first_; w != nullptr;) {
      auto* next = w->next_;
      w->prev_ = w->next_ = nullptr;
      pending.push_back(std::move(w->self_));
      w = next;
    }
    first_ = nullptr;
  }
  for (auto& wait : pending) wait->abandon();
}

}  // namespace quorvan::base::detail
