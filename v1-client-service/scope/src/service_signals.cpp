#include "v1_client_service/service_signals.hpp"

namespace quorvan::v1_client_service {

bool SystemEventSender::try_send(ServiceSystemEvent event) {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive || state_->items.size() >= state_->capacity) return false;
  state_->items.push_back(event);
  if (state_->waker) state_->waker->notify();
  return true;
}

void SystemEventSender::release() {
  if (!state_) return;
  std::shared_ptr<base::Waker> waker;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    waker = state_->waker;
  }
  if (waker) waker->notify();
  state_.reset();
}

void SystemEventReceiver::add_waker(std::shared_ptr<base::Waker> waker) {
  std::lock_guard lock(state_->mutex);
  state_->waker = std::move(waker);
}

SystemEventReceiver::~SystemEventReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
}

std::optional<ServiceSystemEvent> SystemEventReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->items.empty()) return std::nullopt;
  auto event = state_->items.front();
  state_->items.pop_front();
  return event;
}

bool SystemEventReceiver::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->items.empty() && !state_->sender_alive;
}

std::pair<SystemEventSender, SystemEventReceiver> make_system_event_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::EventQueueState>();
  state->capacity = capacity;
  return {SystemEventSender(state), SystemEventReceiver(state)};
}

}  // namespace quorvan::v1_client_service
