#pragma once

// The small channels tasks talk through: a waker a waiting task sleeps on, a single-value
// broadcast, a bounded queue offered to without waiting, a one-shot reply channel and a wake
// signal that keeps one wake-up. Each side may live on any thread; a coroutine waits on a waker
// with `base/async_wait.hpp`, so these headers stay free of the I/O library.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/deadline.hpp"

namespace quorvan::base {

// What one waiting task sleeps on; every source it serves notifies it. A thread waits with
// `wait_until`; a coroutine waits through `base/async_wait.hpp`, which leaves a hook here.
class Waker {
 public:
  using Hook = std::function<void()>;

  void notify() {
    std::vector<std::pair<std::uint64_t, Hook>> hooks;
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
      hooks.swap(hooks_);
    }
    changed_.notify_all();
    for (auto& [id, hook] : hooks) hook();
  }
  // Sleeps until notified or `until`; clears the notification.
  void wait_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return raised_; });
    raised_ = false;
  }
  // Clears the notification; whether there was one.
  bool take() {
    std::lock_guard lock(mutex_);
    return std::exchange(raised_, false);
  }
  // Clears a notification already raised (nothing then); otherwise leaves `hook` for the next
  // notify to call once, and names it for `unhook`.
  std::optional<std::uint64_t> hook_unless_raised(Hook hook) {
    std::lock_guard lock(mutex_);
    if (std::exchange(raised_, false)) return std::nullopt;
    auto id = ++next_hook_;
    hooks_.emplace_back(id, std::move(hook));
    return id;
  }
  void unhook(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(hooks_, [id](const auto& entry) { return entry.first == id; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
  std::uint64_t next_hook_ = 0;
  std::vector<std::pair<std::uint64_t, Hook>> hooks_;
};

// A single-value broadcast. Receivers remember the version they last saw.
template <class T>
class Broadcast {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::vector<std::weak_ptr<Waker>> wakers;

    void wake_all() {
      changed.notify_all();
      for (auto& weak : wakers) {
        if (auto waker = weak.lock()) waker->notify();
      }
    }
  };

  class Sender;
  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
    }
    T borrow() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    // The value, marking its version seen.
    T borrow_and_update() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }
    bool has_changed() const {
      std::lock_guard lock(state_->mutex);
      return state_->version != seen_;
    }
    bool sender_gone() const {
      std::lock_guard lock(state_->mutex);
      return !state_->sender_alive;
    }
    void add_waker(const std::shared_ptr<Waker>& waker) {
      std::lock_guard lock(state_->mutex);
      // Short-lived receivers (one per status request) leave only expired entries behind.
      std::erase_if(state_->wakers, [](const auto& weak) { return weak.expired(); });
      state_->wakers.push_back(waker);
    }
    // Waits for a version not yet seen, the sender's end, or `until`; whether one of the first
    // two happened.
    bool wait_changed_until(Clock::time_point until) {
      std::unique_lock lock(state_->mutex);
      return state_->changed.wait_until(
          lock, until, [&] { return state_->version != seen_ || !state_->sender_alive; });
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Sender;
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  class Sender {
   public:
    explicit Sender(T initial) : state_(std::make_shared<State>()) {
      state_->value = std::move(initial);
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() { release(); }

    void send(T value) {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      state_->wake_all();
    }
    T borrow() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    Receiver subscribe() const { return Receiver(state_); }
    // A receiver that has seen no version yet, so that a change made before it existed counts.
    Receiver subscribe_unseen() const {
      Receiver receiver(state_);
      receiver.seen_ = 0;
      return receiver;
    }
    void release() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      state_->wake_all();
    }

   private:
    std::shared_ptr<State> state_;
  };
};

// A stop flag of the host: true, or a sender that is gone, means stop.
using StopFlag = Broadcast<bool>;
inline bool stop_seen(const StopFlag::Receiver& receiver) {
  return receiver.borrow() || receiver.sender_gone();
}
// A thread's pause between tries that a stop ends early: waits up to `pause` for the stop;
// whether it was seen.
inline bool stop_seen_within(StopFlag::Receiver& receiver, Clock::duration pause) {
  if (receiver.borrow_and_update() || receiver.sender_gone()) return true;
  (void)receiver.wait_changed_until(Clock::now() + pause);
  return stop_seen(receiver);
}

enum class SendOutcome : std::uint8_t { accepted, full, closed };

// A bounded queue: senders offer without waiting, one receiver takes.
template <class T>
class BoundedQueue {
 public:
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity = 0;
    std::size_t senders = 0;
    bool closed = false;  // by the receiver
    bool receiver_alive = true;
    std::shared_ptr<Waker> waker;  // the receiving task's
    std::shared_ptr<Waker> room;   // a sender's that waits for room, if one does
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    ~Sender() { release(); }

    // Moves `item` in only when accepted.
    SendOutcome try_send(T& item) {
      std::shared_ptr<Waker> waker;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || !state_->receiver_alive) return SendOutcome::closed;
        if (state_->items.size() >= state_->capacity) return SendOutcome::full;
        state_->items.push_back(std::move(item));
        waker = state_->waker;
      }
      if (waker) waker->notify();
      return SendOutcome::accepted;
    }
    bool closed() const {
      std::lock_guard lock(state_->mutex);
      return state_->closed || !state_->receiver_alive;
    }
    // `waker` is notified whenever an item is taken or the receiver closes or goes, so a sender
    // that found the queue full can wait for room instead of polling.
    void notify_room(std::shared_ptr<Waker> waker) {
      std::lock_guard lock(state_->mutex);
      state_->room = std::move(waker);
    }
    void release() {
      if (!state_) return;
      std::shared_ptr<Waker> waker;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
        waker = state_->waker;
      }
      if (waker) waker->notify();
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::deque<T> dropped;
      std::shared_ptr<Waker> room;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->items);
        room = state_->room;
      }
      if (room) room->notify();
    }

    std::optional<T> try_receive() {
      std::shared_ptr<Waker> room;
      std::optional<T> item;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        item.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
        room = state_->room;
      }
      if (room) room->notify();
      return item;
    }
    // Nothing waits and no more can come.
    bool ended() const {
      std::lock_guard lock(state_->mutex);
      return state_->items.empty() && (state_->closed || state_->senders == 0);
    }
    // Refuses further offers; what is queued stays to be taken.
    void close() {
      std::shared_ptr<Waker> room;
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        room = state_->room;
      }
      if (room) room->notify();
    }
    Sender sender() const { return Sender(state_); }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity,
                                          std::shared_ptr<Waker> waker = nullptr) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    state->waker = std::move(waker);
    Sender sender(state);
    return {std::move(sender), Receiver(state)};
  }
};

// One value, once, from one sender to one receiver. The receiver may name a waker that the
// value (or the sender's end) notifies.
template <class T>
class OneShot {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::shared_ptr<Waker> waker;

    void wake(std::unique_lock<std::mutex>& lock) {
      auto to_wake = waker;
      lock.unlock();
      changed.notify_all();
      if (to_wake) to_wake->notify();
    }
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) {
      if (!state_) return false;
      bool delivered = false;
      {
        std::unique_lock lock(state_->mutex);
        if (state_->receiver_alive) {
          state_->value = std::move(value);
          delivered = true;
        }
        state_->sender_alive = false;
        state_->wake(lock);
      }
      state_.reset();
      return delivered;
    }
    bool receiver_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return !state_->receiver_alive;
    }

   private:
    void release() {
      if (!state_) return;
      {
        std::unique_lock lock(state_->mutex);
        state_->sender_alive = false;
        state_->wake(lock);
      }
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  // Keeps the value, once it is there, until it is taken: a coroutine's wait for it
  // (`base::receive` in `base/async_wait.hpp`) that is cancelled leaves it for the next.
  class Receiver {
   public:
    using value_type = T;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->waker.reset();
    }
    enum class Outcome : std::uint8_t { value, closed, timed_out };
    // Waits for the value until `until`.
    Outcome wait_until(Clock::time_point until, std::optional<T>& out) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_until(lock, until,
                                 [&] { return state_->value || !state_->sender_alive; });
      return take_locked(out);
    }
    // The value when it is there; closed when it can no longer come; timed_out while pending.
    Outcome try_take(std::optional<T>& out) {
      std::unique_lock lock(state_->mutex);
      return take_locked(out);
    }
    // The waker the value and the sender's end notify (at once when either already happened).
    void notify(std::shared_ptr<Waker> waker) {
      std::unique_lock lock(state_->mutex);
      state_->waker = std::move(waker);
      if (state_->value || !state_->sender_alive) state_->wake(lock);
    }

   private:
    Outcome take_locked(std::optional<T>& out) {
      if (state_->value) {
        out = std::move(state_->value);
        state_->value.reset();
        return Outcome::value;
      }
      return state_->sender_alive ? Outcome::timed_out : Outcome::closed;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

// A wake signal that keeps one wake-up until it is taken.
class WakeSignal {
 public:
  explicit WakeSignal(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    if (waker_) waker_->notify();
  }
  bool take() {
    std::lock_guard lock(mutex_);
    return std::exchange(raised_, false);
  }

 private:
  std::mutex mutex_;
  bool raised_ = false;
  std::shared_ptr<Waker> waker_;
};

}  // namespace quorvan::base
