#include "v1_gen2_control/native_dispatcher.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "driver/native_codes.hpp"
#include "platform/model/device_channel.hpp"

namespace quorvan::v1_gen2_control {
namespace {

namespace win = platform::device_error;
using Clock = std::chrono::steady_clock;

NativeDispatchError refusal(NativeDispatchError::Kind kind) {
  return {kind, {}};
}
NativeDispatchError io_failure(IoError error) {
  return {NativeDispatchError::Kind::io, std::move(error)};
}

}  // namespace

IoError NativeDispatchError::to_io_error() const {
  switch (kind) {
    case Kind::stopped:
      return {IoErrorKind::other, "native dispatcher stopped", {}};
    case Kind::limit:
      return {IoErrorKind::other, "native dispatcher limit", {}};
    case Kind::exhausted:
      return {IoErrorKind::other, "native dispatcher exhausted", {}};
    case Kind::bounds:
      return {IoErrorKind::other, "native dispatcher bounds", {}};
    case Kind::deadline:
      return {IoErrorKind::timed_out, "native dispatcher deadline", {}};
    case Kind::io:
      return io;
  }
  return io;
}

IoError native_redemption_error() {
  return {IoErrorKind::other, "native redemption unavailable/stale/invalid", {}};
}

// A request's record is kept for the next request once it has completed: a capture read asks
// for room for the largest record every few milliseconds and mostly gets an empty answer, so
// its reply room is made (zeroed) once and reused. Only the bytes a reply took are cleared
// again, so a reply whose byte count runs past what the device wrote still reads zeros there,
// never an earlier reply's bytes.
struct NativeDispatcher::Io {
  std::vector<std::uint8_t> input;
  std::unique_ptr<std::uint8_t[]> reply;
  std::size_t reply_room = 0;
  std::span<std::uint8_t> reply_span;
  platform::OverlappedIo overlapped;
  std::uint64_t bytes = 0;

  void make_room(std::size_t size) {
    if (size > reply_room) {
      reply = std::make_unique<std::uint8_t[]>(size);
      reply_room = size;
    }
    reply_span = {reply.get(), size};
  }
  void clear_taken(std::size_t taken) {
    if (reply) std::memset(reply.get(), 0, std::min(taken, reply_room));
  }
};

// Records kept for reuse: one each for the few callers that are usually in flight at once.
constexpr std::size_t kSpareRecords = 4;

NativeDispatcher::NativeDispatcher(std::shared_ptr<platform::DeviceHandle> device)
    : device_(std::move(device)) {}

NativeDispatcher::~NativeDispatcher() {
  // Closing the handle ends every completion the device could still write; only then may the
  // buffers of abandoned requests go.
  device_.reset();
  abandoned_records_.clear();
}

NativeDispatcher::WaitOutcome NativeDispatcher::wait_with_timeout(
    Io& io, std::chrono::milliseconds timeout) {
  // Waits until `limit`: completed, failed, or still running (nullopt).
  auto wait_until = [&](Clock::time_point limit) -> std::optional<WaitOutcome> {
    for (;;) {
      auto remaining = limit - Clock::now();
      if (remaining <= Clock::duration::zero()) return std::nullopt;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
      auto wait_ms = static_cast<std::uint32_t>(std::min<long long>(ms, 0xFFFFFFFE));
      std::uint32_t bytes = 0;
      std::uint32_t error = device_->get_overlapped_result(io.overlapped, bytes, wait_ms);
      if (error == 0) return WaitOutcome{Wait::completed, bytes, 0, false};
      if (error == win::kIoIncomplete || error == win::kIoPending || error == win::kWaitTimeout) {
        continue;
      }
      // Cancelled (by a stop or after the time-out): the request ran out of time.
      if (error == win::kOperationAborted) return WaitOutcome{Wait::timed_out, 0, 0, false};
      return WaitOutcome{Wait::failed, 0, error, false};
    }
  };

  if (auto done = wait_until(Clock::now() + timeout)) return *done;
  std::uint32_t bytes = 0;
  std::uint32_t error = device_->get_overlapped_result(io.overlapped, bytes, 0);
  if (error == 0) return {Wait::completed, bytes, 0, false};
  if (error != win::kIoIncomplete && error != win::kIoPending && error != win::kWaitTimeout) {
    if (error == win::kOperationAborted) return {Wait::timed_out, 0, 0, false};
    return {Wait::failed, 0, error, false};
  }
  device_->cancel_io(io.overlapped);
  if (auto done = wait_until(Clock::now() + kCancellationGrace)) return *done;
  return {Wait::timed_out, 0, 0, true};
}

void NativeDispatcher::release(std::uint64_t slot, std::unique_ptr<Io> io, std::size_t taken) {
  io->clear_taken(taken);
  {
    std::lock_guard lock(mutex_);
    in_flight_.erase(slot);
    reserved_bytes_ -= io->bytes;
    drained_.notify_all();
    if (spare_records_.size() < kSpareRecords) {
      spare_records_.push_back(std::move(io));
      return;
    }
  }
  io.reset();
}

void NativeDispatcher::abandon(std::uint64_t slot, std::unique_ptr<Io> io) {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
  in_flight_.erase(slot);
  ++abandoned_;
  // Its bytes stay reserved: the driver may still hold them.
  abandoned_records_.push_back(std::move(io));
  drained_.notify_all();
}

base::Result<std::vector<std::uint8_t>, NativeDispatchError> native_dispatch(
    NativeDispatcher& d, std::uint32_t code, std::span<const std::uint8_t> input,
    std::uint64_t reply_size, std::uint64_t reserve, std::chrono::milliseconds timeout) {
  using Kind = NativeDispatchError::Kind;
  if (reply_size < 1 || reply_size > kMostReplyBytes || input.size() > kMostInputBytes) {
    return base::fail(refusal(Kind::bounds));
  }
  const std::uint64_t request_bytes = input.size() + reply_size;
  std::unique_ptr<NativeDispatcher::Io> io;
  std::uint64_t slot = 0;
  std::uint32_t issued = 0;
  {
    std::lock_guard lock(d.mutex_);
    if (d.stopped_) return base::fail(refusal(Kind::stopped));
    const std::uint64_t room = reserve >= kDispatcherCapacity ? 0 : kDispatcherCapacity - reserve;
    if (d.in_flight_.size() + d.abandoned_ >= room ||
        request_bytes > kMostReservedBytes - d.reserved_bytes_) {
      return base::fail(refusal(Kind::limit));
    }
    if (d.spare_records_.empty()) {
      io = std::make_unique<NativeDispatcher::Io>();
    } else {
      io = std::move(d.spare_records_.back());
      d.spare_records_.pop_back();
    }
    io->input.assign(input.begin(), input.end());
    io->make_room(reply_size);
    io->bytes = request_bytes;
    if (d.next_slot_ == std::numeric_limits<std::uint64_t>::max()) {
      return base::fail(refusal(Kind::exhausted));
    }
    slot = ++d.next_slot_;
    d.in_flight_[slot] = io.get();
    d.reserved_bytes_ += request_bytes;
    // Issued under the lock, so stop either refuses this request or finds it in flight.
    issued = d.device_->device_io_control(code, io->input, io->reply_span, io->overlapped);
  }
  if (issued != 0 && issued != win::kIoPending) {
    if (issued == win::kDeviceRemoved) {
      std::lock_guard lock(d.mutex_);
      d.poisoned_ = true;
    }
    d.release(slot, std::move(io), 0);
    return base::fail(io_failure(IoError::windows(issued)));
  }

  auto outcome = d.wait_with_timeout(*io, timeout);
  if (outcome.abandoned) {
    d.abandon(slot, std::move(io));
    return base::fail(refusal(Kind::deadline));
  }
  base::Result<std::vector<std::uint8_t>, NativeDispatchError> result =
      base::fail(refusal(Kind::deadline));
  if (outcome.wait == NativeDispatcher::Wait::completed) {
    if (outcome.bytes > io->reply_span.size()) {
      result = base::fail(
          io_failure({IoErrorKind::invalid_data, "native byte count exceeds owned output", {}}));
    } else {
      result = std::vector<std::uint8_t>(io->reply.get(), io->reply.get() + outcome.bytes);
    }
  } else if (outcome.wait == NativeDispatcher::Wait::failed) {
    if (outcome.error == win::kDeviceRemoved) {
      std::lock_guard lock(d.mutex_);
      d.poisoned_ = true;
    }
    result = base::fail(io_failure(IoError::windows(outcome.error)));
  }
  d.release(slot, std::move(io), outcome.bytes);
  return result;
}

bool read_native_dispatcher_stopped(NativeDispatcher& d) {
  std::lock_guard lock(d.mutex_);
  return d.stopped_;
}

bool read_native_dispatcher_poisoned(NativeDispatcher& d) {
  std::lock_guard lock(d.mutex_);
  return d.poisoned_;
}

bool read_native_epoch_ended(NativeDispatcher& d) {
  std::lock_guard lock(d.mutex_);
  // A device gone under an idle connection poisons it as a failed request would: nothing it
  // held can be retired, and nothing else would tell.
  if (d.device_ && d.device_->removed()) d.poisoned_ = true;
  return d.stopped_ || d.poisoned_;
}

std::vector<SlotFailure> NativeDispatcher::stop_locked() {
  stopped_ = true;
  std::vector<SlotFailure> failures;
  for (auto& [slot, io] : in_flight_) {
    std::uint32_t error = device_->cancel_io(io->overlapped);
    if (error != 0 && error != win::kNotFound) failures.push_back({slot, IoError::windows(error)});
  }
  return failures;
}

std::vector<SlotFailure> stop_native_dispatcher(NativeDispatcher& d) {
  std::lock_guard lock(d.mutex_);
  return d.stop_locked();
}

std::vector<SlotFailure> drain_native_dispatcher(NativeDispatcher& d,
                                                 std::chrono::milliseconds limit) {
  std::unique_lock lock(d.mutex_);
  d.stop_locked();
  d.drained_.wait_for(lock, limit, [&] { return d.in_flight_.empty(); });
  std::vector<SlotFailure> left;
  if (d.in_flight_.empty()) return left;
  d.poisoned_ = true;
  for (const auto& [slot, io] : d.in_flight_) {
    left.push_back({slot, {IoErrorKind::timed_out, "native request not drained", {}}});
  }
  return left;
}

NativeDevice::NativeDevice(std::shared_ptr<NativeDispatcher> dispatcher)
    : dispatcher_(std::move(dispatcher)), epoch_(std::make_shared<const NativeEpochToken>()) {}

NativeDevice::~NativeDevice() {
  if (dispatcher_) drain_native_dispatcher(*dispatcher_, kReleaseDrainLimit);
}

base::Result<std::shared_ptr<NativeDevice>, IoError> open_gen2_device() {
  auto handle = platform::DeviceHandle::open(
      driver::kDeviceName, platform::kDeviceGenericRead | platform::kDeviceGenericWrite, 0);
  if (!handle) return base::fail(IoError::windows(handle.error()));
  return std::make_shared<NativeDevice>(
      std::make_shared<NativeDispatcher>(std::move(handle).value()));
}

base::Result<std::uint64_t, IoError> next_native_request_id(NativeDevice& device) {
  if (read_native_dispatcher_stopped(*device.dispatcher())) {
    return base::fail(native_redemption_error());
  }
  auto& counter = device.request_ids();
  std::uint64_t current = counter.load();
  for (;;) {
    if (current == std::numeric_limits<std::uint64_t>::max()) {
      stop_native_dispatcher(*device.dispatcher());
      return base::fail(native_redemption_error());
    }
    if (counter.compare_exchange_weak(current, current + 1)) return current + 1;
  }
}

}  // namespace quorvan::v1_gen2_control
