/*
 * Passes commands and updates between threads through mutex-guarded slots that hold only the
 * newest value; a reader who is slow misses those in between.
 */
#include "client_core/routing/gen2_worker_link.hpp"

namespace quorvan::client_core {

void Gen2CommandChannel::send(Gen2WorkerCommand command) {
  {
    std::lock_guard lock(mutex_);
    command_ = std::move(command);
  }
  changed_->notify();
}

void Gen2CommandChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_->notify();
}

Gen2CommandChannel::Snapshot Gen2CommandChannel::read() const {
  std::lock_guard lock(mutex_);
  return {command_, closed_};
}

void Gen2UpdateSlot::publish(Gen2WorkerUpdate update, std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(update), generation);
  }
  // Called after the lock is released, so the callback may itself call take().
  if (repaint_) repaint_();
}

std::optional<std::pair<Gen2WorkerUpdate, std::uint64_t>> Gen2UpdateSlot::take() {
  std::lock_guard lock(mutex_);
  // Leaves the slot empty, so each update is taken once.
  return std::exchange(value_, std::nullopt);
}

}  // namespace quorvan::client_core
