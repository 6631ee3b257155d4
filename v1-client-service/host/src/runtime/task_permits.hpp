#pragma once

// Permits of a bounded kind of work (game tasks, router starts, process starts, the service's
// own observations): a counting semaphore whose units come back when their permit is dropped,
// from any thread, and the one wait for a unit.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/channel.hpp"
#include "v1_client_service/scope_lane.hpp"

namespace quorvan::v1_client_service {

// A counting semaphore; a waiter is woken through its waker when permits come back.
class TaskPermits {
 public:
  explicit TaskPermits(std::size_t permits) : free_(permits) {}
  // All `count` permits at once, or none.
  bool try_take(std::size_t count);
  void give_back(std::size_t count);
  std::size_t available();
  // Notified on every give-back while it lives.
  void add_waker(const std::shared_ptr<base::Waker>& waker);

 private:
  // Owns the count and the wakers: a permit is given back from whatever thread drops it.
  ScopeLane lane_;
  std::size_t free_;
  std::vector<std::weak_ptr<base::Waker>> wakers_;
};

// One permit taken from a `TaskPermits`; given back when it goes.
class TaskPermit {
 public:
  TaskPermit() = default;
  explicit TaskPermit(std::shared_ptr<TaskPermits> from) : from_(std::move(from)) {}
  TaskPermit(TaskPermit&& other) noexcept : from_(std::move(other.from_)) {}
  TaskPermit& operator=(TaskPermit&& other) noexcept;
  TaskPermit(const TaskPermit&) = delete;
  TaskPermit& operator=(const TaskPermit&) = delete;
  ~TaskPermit();

 private:
  std::shared_ptr<TaskPermits> from_;
};

// One permit of `permits` before `until` (base::kNoDeadline: no limit), woken by every give-back;
// none once `until` passes. A wait dropped or cancelled meanwhile takes nothing.
boost::asio::awaitable<std::shared_ptr<TaskPermit>> wait_permit(
    std::shared_ptr<TaskPermits> permits, base::Clock::time_point until);

}  // namespace quorvan::v1_client_service
