#pragma once

// The requests a coordinator has queued to the system work queue or is running there: at most
// 64 at once, one per request id. The table is under the coordinator's table lock (a scope's
// retirement looks at it together with its fence note); its one wait is for a request to end.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "driver/native_records.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

inline constexpr std::size_t GC_WORKS = 64;

// One queued request: what the entry parsed of it, the caller, and a copy of its input.
struct Work {
  bool used = false;
  std::uint64_t generation = 0;
  std::uint64_t request_id = 0;
  std::uint64_t scope = 0;
  std::uint64_t grant_until = 0;  // ms; 0 when the request asks no grant
  std::uint32_t function = 0;
  std::uint32_t output = 0;
  platform::kernel::ProcessId process = 0;
  platform::kernel::FileId file = 0;
  std::shared_ptr<platform::kernel::Request> irp;
  Bytes data;
  std::atomic<std::uint32_t> claim{0};  // 0 queued, 1 worker, 2 cancel
  std::atomic<bool> cancelled{false};
};

// What a handler answers when it does not keep the request pending (STATUS_PENDING: the
// coordinator now owns the request and completes it, releasing the remove-lock reference).
struct Answer {
  std::uint32_t status = 0;
  std::uint32_t information = 0;
};

// What the entry decoded of a request: its scope, request id and the grant it asks.
struct ParsedRequest {
  std::uint64_t scope = 0;
  std::uint64_t request_id = 0;
  std::uint32_t grant_ms = 0;
};

// What a served request comes to: its result and, for an acknowledged kind (not 0), the
// acknowledgement's fields; otherwise the reply as it stands.
struct WorkAnswer {
  std::uint32_t result = 0;
  std::uint32_t kind = 0;
  std::uint64_t ack_object = 0;
  std::uint64_t ack_sequence = 0;
  std::uint32_t granted_ms = 0;
  Bytes reply;
};

class RequestTable {
 public:
  explicit RequestTable(std::mutex& table_lock) : lock_(table_lock) {}

  // A slot's request, for its worker and its cancel routine (which race through `claim`).
  Work& at(std::size_t slot) { return works_[slot]; }
  // With the table lock held: the slots, to look at.
  const std::array<Work, GC_WORKS>& works() const { return works_; }
  // With the table lock held: takes a free slot for `request_id` and counts it in flight;
  // GC_WORKS when the id (not 0) is in flight already or every slot is taken.
  std::size_t take(std::uint64_t request_id);
  // Frees a slot whose request was completed and wakes the waits. Takes the table lock.
  void release(std::size_t slot);
  // Requests queued or running. Takes the table lock.
  std::uint32_t in_flight() const;
  // Waits until no request is queued or running. Takes the table lock.
  void wait_idle();
  // With the table lock held in `guard`: waits until no request of `scope` other than
  // `except_function` is queued or running, or `give_up()` holds.
  void wait_scope_idle(std::unique_lock<std::mutex>& guard, std::uint64_t scope,
                       std::uint32_t except_function, const std::function<bool()>& give_up);
  // Wakes the waits, for a change to what `give_up` looks at.
  void wake() { done_.notify_all(); }

 private:
  std::mutex& lock_;
  // Told when a request ends.
  std::condition_variable done_;
  std::array<Work, GC_WORKS> works_{};
  std::uint64_t generation_ = 0;
  std::uint32_t in_flight_ = 0;
};

}  // namespace quorvan::driver
