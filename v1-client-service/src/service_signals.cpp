/*
 * Implements a stop flag and a bounded event queue, each a sender and a receiver over one
 * mutex-guarded state. Either receiver can register a waker, so a waiting coroutine learns of a
 * change without blocking a thread. Releasing a sender also wakes the other side, which can then
 * see that nothing more will come.
 */
#include "v1_client_service/service_signals.hpp"

namespace quorvan::v1_client_service {

void StopSender::send(bool value) {
  if (!state_) return;
  std::shared_ptr<base::Waker> waker;
  {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
    state_->changed.notify_all();
    // The waker is copied under the lock and notified after it, so code that it runs is not
    // entered with this mutex held.
    waker = state_->waker;
  }
  if (waker) waker->notify();
}

// Dropping the sender counts as a stop for stop_seen() and wait_for_stop(), though value() keeps
// the last value sent. The state is let go, so a second release or a later send does nothing.
void StopSender::release() {
  if (!state_) return;
  std::shared_ptr<base::Waker> waker;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->changed.notify_all();
    waker = state_->waker;
  }
  if (waker) waker->notify();
  state_.reset();
}

// There is one slot, so a new waker replaces the earlier one.
void StopReceiver::add_waker(std::shared_ptr<base::Waker> waker) {
  std::lock_guard lock(state_->mutex);
  state_->waker = std::move(waker);
}

bool StopReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool StopReceiver::stop_seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->value || !state_->sender_alive;
}

// Returns true at once if the stop has already happened, and false only when the budget runs out
// without one.
bool StopReceiver::wait_for_stop(std::chrono::milliseconds budget) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, budget,
                                  [&] { return state_->value || !state_->sender_alive; });
}

std::pair<StopSender, StopReceiver> make_stop_flag() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

// Never waits: an event is refused when the sender was released, the receiver is gone or the queue
// is full. A queue made with capacity 0 therefore refuses every event.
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

// Events queued before the sender's release are still delivered, so the queue counts as closed
// only once it is also empty.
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
