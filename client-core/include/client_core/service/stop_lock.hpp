#pragma once

// The context's stop lock: a disconnect holds it for its stop and the backend's session stop, so
// two stops never interleave. A waiter gives up after a bounded wait instead of queueing behind a
// stop that hangs; the lock is asynchronous, so a waiting task never blocks a thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace quorvan::client_core {

class StopLock {
 public:
  StopLock();

  class Held {
   public:
    explicit Held(StopLock* owner) : owner_(owner) {}
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    StopLock* owner_;
  };

  // The lock, or none when it was not free within `wait`.
  boost::asio::awaitable<std::optional<Held>> acquire_within(std::chrono::milliseconds wait);

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace quorvan::client_core
