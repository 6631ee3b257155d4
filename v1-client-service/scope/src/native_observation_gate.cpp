#include "v1_client_service/native_observation_gate.hpp"

#include <utility>

namespace quorvan::v1_client_service {

base::Status NativeObservationGate::acquire() {
  return lane_.call([this]() -> base::Status {
    if (stopped_) return base::fail("native observations stopped");
    if (free_ == 0) return base::fail("native observations busy");
    free_count_.send(--free_);
    return {};
  });
}

namespace {

// Every waiter tries again; one dropped meanwhile takes nothing, so no permit is lost.
void wake(const std::vector<std::weak_ptr<base::Waker>>& waiters) {
  for (const auto& weak : waiters) {
    if (auto waker = weak.lock()) waker->notify();
  }
}

}  // namespace

std::vector<std::weak_ptr<base::Waker>> NativeObservationGate::take_waiters() {
  return std::exchange(waiters_, {});
}

void NativeObservationGate::release() {
  wake(lane_.call([this] {
    free_count_.send(++free_);
    return take_waiters();
  }));
}

void NativeObservationGate::stop() {
  wake(lane_.call([this] {
    stopped_ = true;
    return take_waiters();
  }));
}

bool NativeObservationGate::stopped() {
  return lane_.call([this] { return stopped_; });
}

void NativeObservationGate::watch(const std::shared_ptr<base::Waker>& waker) {
  lane_.call([&] {
    std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
    waiters_.push_back(waker);
  });
}

bool NativeObservationGate::wait_one_free(base::Clock::time_point deadline) {
  auto free = free_count_.subscribe();
  while (free.borrow_and_update() == 0) {
    if (!free.wait_changed_until(deadline)) return free.borrow() > 0;
  }
  return true;
}

}  // namespace quorvan::v1_client_service
