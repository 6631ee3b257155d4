#pragma once

// The work queue: an accepted request takes a slot of the request table (one request id in
// flight at a time) and is queued to the system work queue, where it is served unless its
// cancel got there first; either way it is completed once, with its reply, and the frame's
// remove-lock reference released. The slots are the request table's; the work queue holds no
// state of its own and never waits.

#include <cstddef>
#include <cstdint>

#include "coordinator_requests.hpp"
#include "driver/native_records.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

class RouteCoordinator;

class CoordinatorWorkQueue {
 public:
  explicit CoordinatorWorkQueue(RouteCoordinator& coordinator) : c_(coordinator) {}

  // Takes a work slot for an accepted request and queues it: STATUS_PENDING, or the refusal
  // when no slot is free.
  Answer gc_queue(platform::kernel::Request& request, std::uint32_t function,
                  const ParsedRequest& parsed, platform::kernel::ProcessId owner,
                  platform::kernel::FileId owner_file);

 private:
  // Runs a queued request on the system work queue unless its cancel got there first.
  void gc_worker(std::size_t slot);
  // The cancel routine: completes the request cancelled unless its worker has it.
  void gc_cancel(std::size_t slot);
  // Completes the request with its reply and releases its remove-lock reference.
  void finish(std::size_t slot, std::uint32_t status, const Bytes& reply);

  RouteCoordinator& c_;
};

}  // namespace quorvan::driver
