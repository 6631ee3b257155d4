#pragma once

// A counting semaphore for route request tasks: permits are handed out in arrival order, a
// closed semaphore hands out none, and a task dropped while it waits takes nothing with it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "base/channel.hpp"

namespace quorvan::client_core {

class RoutePermits {
 public:
  explicit RoutePermits(std::size_t permits) : available_(permits) {}

  // One permit, or false once the semaphore is closed.
  boost::asio::awaitable<bool> acquire();
  void release();
  // Every waiter ends without a permit, and so does every later acquire.
  void close();
  std::size_t available() const;

 private:
  struct Waiter {
    std::shared_ptr<base::Waker> waker = std::make_shared<base::Waker>();
    bool granted = false;
  };
  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// A permit held until it is dropped.
class RoutePermit {
 public:
  RoutePermit() = default;
  explicit RoutePermit(RoutePermits* permits) : permits_(permits) {}
  RoutePermit(RoutePermit&& other) noexcept : permits_(std::exchange(other.permits_, nullptr)) {}
  RoutePermit& operator=(RoutePermit&&) = delete;
  RoutePermit(const RoutePermit&) = delete;
  ~RoutePermit() {
    if (permits_) permits_->release();
  }

 private:
  RoutePermits* permits_ = nullptr;
};

}  // namespace quorvan::client_core
