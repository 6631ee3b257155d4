#pragma once

// The one channel of native requests to the driver's device: bounded in-flight requests and
// bytes, a time-out per request with cancellation and a grace period, and the sticky poisoned
// mark when the driver does not give a request back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "driver/native_records.hpp"
#include "v1_gen2_control/io_error.hpp"

namespace quorvan::platform {
class DeviceHandle;
}

namespace quorvan::v1_gen2_control {

inline constexpr std::uint64_t kDispatcherCapacity = 64;
inline constexpr std::uint64_t kMostReplyBytes = 0x100000;
inline constexpr std::uint64_t kMostInputBytes = 0x100000;
inline constexpr std::uint64_t kMostReservedBytes = 0x800000;
inline constexpr std::uint64_t kUdpReserve = 8;
inline constexpr std::chrono::milliseconds kCancellationGrace{2000};
inline constexpr std::chrono::milliseconds kReleaseDrainLimit{13000};

struct NativeDispatchError {
  enum class Kind { stopped, limit, exhausted, bounds, io, deadline };
  Kind kind = Kind::io;
  IoError io;  // for Kind::io

  // The I/O error handed to callers outside the dispatcher.
  IoError to_io_error() const;
};

// A failed cancellation at stop, or a request left at the end of a drain.
struct SlotFailure {
  std::uint64_t slot = 0;
  IoError error;
};

class NativeDispatcher {
 public:
  explicit NativeDispatcher(std::shared_ptr<platform::DeviceHandle> device);
  ~NativeDispatcher();
  NativeDispatcher(const NativeDispatcher&) = delete;
  NativeDispatcher& operator=(const NativeDispatcher&) = delete;

  struct Io;  // one request's buffers and completion; private to the dispatcher

 private:
  friend base::Result<std::vector<std::uint8_t>, NativeDispatchError> native_dispatch(
      NativeDispatcher&, std::uint32_t, std::span<const std::uint8_t>, std::uint64_t, std::uint64_t,
      std::chrono::milliseconds);
  friend bool read_native_dispatcher_stopped(NativeDispatcher&);
  friend bool read_native_dispatcher_poisoned(NativeDispatcher&);
  friend bool read_native_epoch_ended(NativeDispatcher&);
  friend std::vector<SlotFailure> stop_native_dispatcher(NativeDispatcher&);
  friend std::vector<SlotFailure> drain_native_dispatcher(NativeDispatcher&,
                                                          std::chrono::milliseconds);

  enum class Wait { completed, failed, timed_out };
  struct WaitOutcome {
    Wait wait = Wait::timed_out;
    std::uint32_t bytes = 0;
    std::uint32_t error = 0;
    bool abandoned = false;
  };
  WaitOutcome wait_with_timeout(Io& io, std::chrono::milliseconds timeout);
  std::vector<SlotFailure> stop_locked();
  // Frees a completed request's slot and keeps its record, the `taken` reply bytes cleared.
  void release(std::uint64_t slot, std::unique_ptr<Io> io, std::size_t taken);
  void abandon(std::uint64_t slot, std::unique_ptr<Io> io);

  std::mutex mutex_;
  std::uint64_t next_slot_ = 0;
  std::map<std::uint64_t, Io*> in_flight_;
  std::uint64_t abandoned_ = 0;
  std::uint64_t reserved_bytes_ = 0;
  bool stopped_ = false;
  bool poisoned_ = false;
  std::condition_variable drained_;
  // Requests the driver never gave back stay allocated (it may still write into them) until the
  // device handle is closed, which ends every write.
  std::vector<std::unique_ptr<Io>> abandoned_records_;
  // Completed requests' records, kept for the next requests (see Io).
  std::vector<std::unique_ptr<Io>> spare_records_;
  std::shared_ptr<platform::DeviceHandle> device_;
};

// Marks one opening of the device; compared by identity only.
struct NativeEpochToken {};

struct NativeRegistration {
  driver::Id16 binding_a{};  // driver instance id
  driver::Id16 binding_b{};  // service epoch
  std::uint8_t family = 0;
};

// The opened device. Its release drains the dispatcher (13 s limit).
class NativeDevice {
 public:
  explicit NativeDevice(std::shared_ptr<NativeDispatcher> dispatcher);
  ~NativeDevice();
  NativeDevice(const NativeDevice&) = delete;
  NativeDevice& operator=(const NativeDevice&) = delete;

  const std::shared_ptr<NativeDispatcher>& dispatcher() const { return dispatcher_; }
  const std::shared_ptr<const NativeEpochToken>& epoch() const { return epoch_; }
  std::atomic<std::uint64_t>& request_ids() { return request_ids_; }
  std::optional<NativeRegistration> registration;

 private:
  std::shared_ptr<NativeDispatcher> dispatcher_;
  std::shared_ptr<const NativeEpochToken> epoch_;
  std::atomic<std::uint64_t> request_ids_{0};
};

// Opens "\\.\QuorvanWfpV1Gen2" for read and write, without sharing, overlapped. The Windows
// error of a refused opening is returned as is.
base::Result<std::shared_ptr<NativeDevice>, IoError> open_gen2_device();

// One request: the reply bytes (as many as the driver reported) or the failure.
base::Result<std::vector<std::uint8_t>, NativeDispatchError> native_dispatch(
    NativeDispatcher& dispatcher, std::uint32_t code, std::span<const std::uint8_t> input,
    std::uint64_t reply_size, std::uint64_t reserve, std::chrono::milliseconds timeout);

bool read_native_dispatcher_stopped(NativeDispatcher& dispatcher);
bool read_native_dispatcher_poisoned(NativeDispatcher& dispatcher);
// Whether the connection's native epoch is over: the dispatcher has stopped, or a request the
// driver did not give back, or a removed device (seen by a request or by the handle's removal
// notification, idle or not), poisoned it. The route host then ends its run.
bool read_native_epoch_ended(NativeDispatcher& dispatcher);
// Stops admitting requests and cancels those in flight; the failed cancellations.
std::vector<SlotFailure> stop_native_dispatcher(NativeDispatcher& dispatcher);
// Stops, then waits up to `limit` for every request in flight to leave; the ones left.
std::vector<SlotFailure> drain_native_dispatcher(NativeDispatcher& dispatcher,
                                                 std::chrono::milliseconds limit);

// The next request id of this opening (1, 2, 3, ...), or native_redemption_error once the
// dispatcher is stopped or the ids are exhausted (which stops it).
base::Result<std::uint64_t, IoError> next_native_request_id(NativeDevice& device);

// "native redemption unavailable/stale/invalid".
IoError native_redemption_error();

}  // namespace quorvan::v1_gen2_control
