#include "v1_client_service/service_signals.hpp"

namespace quorvan::v1_client_service {

bool SystemEventSender::try_send(ServiceSystemEvent event) {
  if (!state_) return false;
  auto& state = *state_;
  return state.lane.call([&] {
    if (!state.receiver_alive || state.items.size() >= state.capacity) return false;
    state.items.push_back(event);
    if (state.waker) state.waker->notify();
    return true;
  });
}

void SystemEventSender::release() {
  if (!state_) return;
  auto& state = *state_;
  const auto waker = state.lane.call([&] {
    state.sender_alive = false;
    return state.waker;
  });
  if (waker) waker->notify();
  state_.reset();
}

void SystemEventReceiver::add_waker(std::shared_ptr<base::Waker> waker) {
  state_->lane.call([&] { state_->waker = std::move(waker); });
}

SystemEventReceiver::~SystemEventReceiver() {
  if (!state_) return;
  state_->lane.call([&] { state_->receiver_alive = false; });
}

std::optional<ServiceSystemEvent> SystemEventReceiver::try_receive() {
  return state_->lane.call([&]() -> std::optional<ServiceSystemEvent> {
    if (state_->items.empty()) return std::nullopt;
    auto event = state_->items.front();
    state_->items.pop_front();
    return event;
  });
}

bool SystemEventReceiver::closed() const {
  return state_->lane.call([&] { return state_->items.empty() && !state_->sender_alive; });
}

std::pair<SystemEventSender, SystemEventReceiver> make_system_event_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::EventQueueState>();
  state->capacity = capacity;
  return {SystemEventSender(state), SystemEventReceiver(state)};
}

}  // namespace quorvan::v1_client_service
