#pragma once

// A device ("\\.\<name>") as a local socket under the machine root. The opener's side carries
// overlapped device-control requests (code, input buffer, output capacity) and their completions
// (NTSTATUS mapped to a Win32 error, output bytes); the device's side, served by whatever
// implements the device, reads opens, requests and cancellations and answers them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

// The Win32 error numbers these operations report, from the shared table.
namespace device_error {
inline constexpr std::uint32_t kInvalidFunction = win32::kInvalidFunction;
inline constexpr std::uint32_t kFileNotFound = win32::kFileNotFound;
inline constexpr std::uint32_t kAccessDenied = win32::kAccessDenied;
inline constexpr std::uint32_t kInvalidHandle = win32::kInvalidHandle;
inline constexpr std::uint32_t kNotReady = win32::kNotReady;
inline constexpr std::uint32_t kSharingViolation = win32::kSharingViolation;
inline constexpr std::uint32_t kNotSupported = win32::kNotSupported;
inline constexpr std::uint32_t kInvalidParameter = win32::kInvalidParameter;
inline constexpr std::uint32_t kInvalidName = win32::kInvalidName;
inline constexpr std::uint32_t kBusy = win32::kBusy;
inline constexpr std::uint32_t kWaitTimeout = win32::kWaitTimeout;
inline constexpr std::uint32_t kNoMoreItems = win32::kNoMoreItems;
inline constexpr std::uint32_t kMrMidNotFound = win32::kMrMidNotFound;
inline constexpr std::uint32_t kOperationAborted = win32::kOperationAborted;
inline constexpr std::uint32_t kIoIncomplete = win32::kIoIncomplete;
inline constexpr std::uint32_t kIoPending = win32::kIoPending;
inline constexpr std::uint32_t kNotFound = win32::kNotFound;
inline constexpr std::uint32_t kRetry = win32::kRetry;
inline constexpr std::uint32_t kNoSystemResources = win32::kNoSystemResources;
inline constexpr std::uint32_t kDeviceRemoved = win32::kDeviceRemoved;
inline constexpr std::uint32_t kInvalidUserBuffer = win32::kInvalidUserBuffer;
}  // namespace device_error

// The NTSTATUS values device requests complete with.
namespace ntstatus {
inline constexpr std::uint32_t kSuccess = 0x00000000;
inline constexpr std::uint32_t kPending = 0x00000103;
inline constexpr std::uint32_t kDeviceBusy = 0x80000011;
inline constexpr std::uint32_t kNoMoreEntries = 0x8000001A;
inline constexpr std::uint32_t kInvalidDeviceRequest = 0xC0000010;
inline constexpr std::uint32_t kInvalidParameter = 0xC000000D;
inline constexpr std::uint32_t kSharingViolation = 0xC0000043;
inline constexpr std::uint32_t kAccessDenied = 0xC0000022;
inline constexpr std::uint32_t kDeletePending = 0xC0000056;
inline constexpr std::uint32_t kInsufficientResources = 0xC000009A;
inline constexpr std::uint32_t kDeviceNotReady = 0xC00000A3;
inline constexpr std::uint32_t kNotSupported = 0xC00000BB;
inline constexpr std::uint32_t kCancelled = 0xC0000120;
inline constexpr std::uint32_t kInvalidBufferSize = 0xC0000206;
inline constexpr std::uint32_t kRetry = 0xC000022D;
inline constexpr std::uint32_t kDeviceRemoved = 0xC00002B6;
}  // namespace ntstatus

// The Win32 error a completion status becomes for the caller (RtlNtStatusToDosError for the
// statuses devices answer; ERROR_MR_MID_NOT_FOUND for a status without a mapping).
std::uint32_t win32_error_from_ntstatus(std::uint32_t status);

inline constexpr std::uint32_t kDeviceGenericRead = 0x80000000;
inline constexpr std::uint32_t kDeviceGenericWrite = 0x40000000;

// One overlapped request: the caller's OVERLAPPED with its manual-reset event. It must stay at
// the same place until the request has completed; the buffers given with it too.
class OverlappedIo {
 public:
  OverlappedIo() = default;
  OverlappedIo(const OverlappedIo&) = delete;
  OverlappedIo& operator=(const OverlappedIo&) = delete;

 private:
  friend class DeviceHandle;
  std::mutex mutex_;
  std::condition_variable signalled_;
  bool issued_ = false;
  bool done_ = false;
  std::uint32_t error_ = 0;
  std::uint32_t bytes_ = 0;
  std::uint64_t id_ = 0;
  std::span<std::uint8_t> output_;
};

class DeviceHandle {
 public:
  struct Shared;

  // CreateFileW on "\\.\<name>" with overlapped I/O. The device answers the open: its refusal is
  // returned as it gave it (ERROR_SHARING_VIOLATION while another opener holds it);
  // ERROR_FILE_NOT_FOUND when nothing serves the name.
  static base::Result<std::shared_ptr<DeviceHandle>, std::uint32_t> open(
      std::string_view name, std::uint32_t desired_access, std::uint32_t share_mode);

  ~DeviceHandle();  // CloseHandle: requests still open complete as aborted
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // DeviceIoControl with an OVERLAPPED: ERROR_IO_PENDING once the request is on its way, else
  // the error that kept it from being sent (ERROR_DEVICE_REMOVED once the device has gone).
  std::uint32_t device_io_control(std::uint32_t code, std::span<const std::uint8_t> input,
                                  std::span<std::uint8_t> output, OverlappedIo& io);

  // GetOverlappedResultEx: 0 with `bytes` once complete (the byte count the device reported,
  // which a faulty device may make larger than the output), the completion's error, or
  // ERROR_IO_INCOMPLETE (wait 0) / WAIT_TIMEOUT while it is still running.
  std::uint32_t get_overlapped_result(OverlappedIo& io, std::uint32_t& bytes,
                                      std::uint32_t wait_ms);

  // CancelIoEx for one request: 0 when the cancellation was passed on, ERROR_NOT_FOUND when the
  // request is not running.
  std::uint32_t cancel_io(OverlappedIo& io);

  std::uint32_t server_process_id() const;

  // The handle's device-removal notification (CM_Register_Notification on the handle): true
  // once the device has gone under it, with no request needed to find out.
  bool removed() const;

  explicit DeviceHandle(std::shared_ptr<Shared> shared);

 private:
  std::shared_ptr<Shared> shared_;
};

// The device's side.
struct DeviceOpen {
  std::uint32_t desired_access = 0;
  std::uint32_t share_mode = 0;
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
};
struct DeviceRequest {
  std::uint64_t id = 0;
  std::uint32_t code = 0;
  std::vector<std::uint8_t> input;
  std::uint32_t output_capacity = 0;
};
struct DeviceCancel {
  std::uint64_t id = 0;
};
struct DeviceClosed {};
using DeviceMessage = std::variant<DeviceRequest, DeviceCancel, DeviceClosed>;

// The coroutine forms of the device side's waits (platform/model/async_device_channel.hpp).
struct DeviceChannelAsync;

// One opener's connection, after its open was accepted.
class DeviceConnection {
 public:
  explicit DeviceConnection(FileHandle socket) : socket_(std::move(socket)) {}
  DeviceConnection(DeviceConnection&& other) noexcept = default;
  DeviceConnection& operator=(DeviceConnection&&) = delete;
  ~DeviceConnection() = default;

  // The next request or cancellation; DeviceClosed when the opener has closed its handle.
  // Nothing (std::nullopt) when the deadline passes first.
  std::optional<DeviceMessage> next(std::chrono::steady_clock::time_point deadline);

  // Completes request `id` with a status and output bytes; `reported_bytes` is the byte count
  // the completion names (normally output.size()).
  bool complete(std::uint64_t id, std::uint32_t status, std::span<const std::uint8_t> output,
                std::uint32_t reported_bytes);

 private:
  friend struct DeviceChannelAsync;
  FileHandle socket_;
};

class DeviceListener {
 public:
  // Serves "\\.\<name>"; ERROR_ALREADY_EXISTS (183) when another listener serves it.
  static base::Result<DeviceListener, std::uint32_t> listen(std::string_view name);
  DeviceListener(DeviceListener&& other) noexcept;
  DeviceListener& operator=(DeviceListener&&) = delete;
  ~DeviceListener();

  // Waits for the next open; nothing when the deadline passes. The caller answers it.
  struct PendingOpen {
    FileHandle socket;
    DeviceOpen open;
  };
  std::optional<PendingOpen> next_open(std::chrono::steady_clock::time_point deadline);
  // Refuses an open with a Win32 error.
  static void refuse(PendingOpen& pending, std::uint32_t win32_error);
  // Accepts an open; the connection then carries its requests.
  static DeviceConnection accept(PendingOpen& pending);

 private:
  friend struct DeviceChannelAsync;
  DeviceListener(FileHandle socket, FileHandle lock, std::string path)
      : lock_(std::move(lock)), socket_(std::move(socket)), path_(std::move(path)) {}
  // Declared before the socket so it is released last.
  FileHandle lock_;
  FileHandle socket_;
  std::string path_;
};

}  // namespace quorvan::platform
