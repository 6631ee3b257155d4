#pragma once

// A first-in-first-out queue without a bound between one sending and one receiving thread. Each
// end tells when the other has gone: a send to a receiver that has gone fails, and a receiver
// whose sender has gone takes what is left and then learns the queue is closed. What a receiver
// leaves queued is dropped with it.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvan::base {

template <class T>
class UnboundedQueue {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    bool sender_alive = true;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { release(); }
    // False once the receiver has gone; `value` is then left with the caller, so it can go
    // elsewhere.
    bool send(T& value) {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(value));
      }
      state_->changed.notify_all();
      return true;
    }

   private:
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
      }
      state_->changed.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  // What a look without waiting found.
  enum class Look { item, empty, closed };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Receiver() { release(); }
    // Waits for the next item; none once the sender has gone and nothing is left.
    std::optional<T> receive() {
      if (!state_) return std::nullopt;
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->items.empty() || !state_->sender_alive; });
      return pop(lock);
    }
    // The next item without waiting, or why there is none.
    std::pair<Look, std::optional<T>> try_receive() {
      if (!state_) return {Look::closed, std::nullopt};
      std::unique_lock lock(state_->mutex);
      if (auto item = pop(lock)) return {Look::item, std::move(item)};
      return {state_->sender_alive ? Look::empty : Look::closed, std::nullopt};
    }

   private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    void release() {
      if (!state_) return;
      std::deque<T> left;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        left.swap(state_->items);
      }
      state_.reset();
      // `left` is dropped here, outside the lock: an item's own release may take locks.
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace quorvan::base
