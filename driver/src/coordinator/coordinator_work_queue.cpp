// Accepted requests on the system work queue (see coordinator_work_queue.hpp).

#include "coordinator_work_queue.hpp"

#include <algorithm>

#include "admission_requests.hpp"
#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "route_coordinator.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;
using namespace status;

Answer CoordinatorWorkQueue::gc_queue(kernel::Request& request, std::uint32_t function,
                                      const ParsedRequest& parsed, kernel::ProcessId owner,
                                      kernel::FileId owner_file) {
  const ByteView input(request.system_buffer(),
                       std::min<std::size_t>(request.input_length(), request.system_buffer_size()));
  // A work slot; one request id in flight at a time.
  std::size_t slot = GC_WORKS;
  auto irp = request.shared_from_this();
  {
    std::lock_guard guard(c_.lock_);
    if (!c_.stopped_.load() || function == function::kServiceBinding) {
      slot = c_.requests_.take(parsed.request_id);
    }
    if (slot == GC_WORKS) return {c_.gc_request_status(function, STATUS_DEVICE_BUSY), 0};
    Work& w = c_.requests_.at(slot);
    w.request_id = parsed.request_id;
    w.scope = parsed.scope;
    w.grant_until = parsed.grant_ms == 0 ? 0 : c_.kernel_.interrupt_time_ms() + parsed.grant_ms;
    w.function = function;
    w.output = request.output_length();
    w.process = owner;
    w.file = owner_file;
    w.irp = irp;
    // The input is copied: the system buffer is rewritten with the reply.
    w.data.assign(input.begin(), input.end());
    w.claim.store(0);
    w.cancelled.store(false);
  }
  irp->set_cancel_routine([this, slot] { gc_cancel(slot); });
  if (!c_.kernel_.work.queue([this, slot] { gc_worker(slot); })) {
    // The queue refused: the request is answered here if cancellation did not take it.
    std::uint32_t expected = 0;
    if (c_.requests_.at(slot).claim.compare_exchange_strong(expected, 1)) {
      finish(slot, STATUS_INSUFFICIENT_RESOURCES, {});
    }
    c_.requests_.release(slot);
    // The request has been completed either way; the frame must not complete it again.
    return {STATUS_PENDING, 0};
  }
  return {STATUS_PENDING, 0};
}

void CoordinatorWorkQueue::gc_worker(std::size_t slot) {
  Work& w = c_.requests_.at(slot);
  std::uint32_t expected = 0;
  // The cancel routine got there first: only the slot is freed.
  if (w.claim.compare_exchange_strong(expected, 1)) {
    WorkAnswer answer = c_.serving_.gc_serve(w);
    const std::uint32_t status = c_.serving_.gc_work_status(w, answer);
    if (status != STATUS_SUCCESS) answer.reply.clear();
    finish(slot, status, answer.reply);
  }
  c_.requests_.release(slot);
}

void CoordinatorWorkQueue::gc_cancel(std::size_t slot) {
  Work& w = c_.requests_.at(slot);
  w.cancelled.store(true);
  std::uint32_t expected = 0;
  if (w.claim.compare_exchange_strong(expected, 2)) finish(slot, STATUS_CANCELLED, {});
}

void CoordinatorWorkQueue::finish(std::size_t slot, std::uint32_t status, const Bytes& reply) {
  Work& w = c_.requests_.at(slot);
  std::uint32_t information = 0;
  if (status == STATUS_SUCCESS && !reply.empty()) {
    std::uint8_t* buffer = w.irp->system_buffer();
    const std::size_t size = w.irp->system_buffer_size();
    std::fill(buffer, buffer + size, std::uint8_t{0});
    std::copy(reply.begin(), reply.end(), buffer);
    information = static_cast<std::uint32_t>(reply.size());
  }
  w.irp->complete(status, information);
  c_.setup_.remove_lock->release();
}

}  // namespace quorvan::driver
