#pragma once

// The kernel services the driver calls, as a model: processes with their tokens, the calling
// thread's IRQL, push locks, remove locks, and an I/O manager that delivers create, cleanup,
// close and buffered device-control requests to one device. The driver's code runs against
// these types exactly as it would against the real services; tests and the driver host own the
// model and play the part of the user-mode callers.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/model/filter_engine.hpp"

namespace quorvan::platform::kernel {

// The NTSTATUS values the model itself produces.
namespace nt {
inline constexpr std::uint32_t kSuccess = 0x00000000;
inline constexpr std::uint32_t kPending = 0x00000103;
inline constexpr std::uint32_t kDeletePending = 0xC0000056;
inline constexpr std::uint32_t kSharingViolation = 0xC0000043;
inline constexpr std::uint32_t kInsufficientResources = 0xC000009A;
inline constexpr std::uint32_t kObjectNameCollision = 0xC0000035;
inline constexpr std::uint32_t kCancelled = 0xC0000120;
inline constexpr std::uint32_t kInvalidDeviceState = 0xC0000184;
inline constexpr std::uint32_t kNoSuchDevice = 0xC000000E;
}  // namespace nt

// ---- IRQL -----------------------------------------------------------------------------------

enum class Irql : std::uint8_t { passive = 0, apc = 1, dispatch = 2 };

// The calling thread's level; every thread starts at passive.
Irql current_irql();

// Raises the calling thread's level for its lifetime and lowers it back after.
class IrqlRaise {
 public:
  explicit IrqlRaise(Irql to);
  ~IrqlRaise();
  IrqlRaise(const IrqlRaise&) = delete;
  IrqlRaise& operator=(const IrqlRaise&) = delete;

 private:
  Irql previous_;
};

// Ends the process when the calling thread would block above APC level: a wait at dispatch
// level is a fault in the caller, never something to carry on from.
void assert_may_block(const char* what);

// An exclusive push lock: a blocking lock, only below dispatch level.
class PushLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
};

// A spin lock: the holder runs at dispatch level until release restores its earlier level.
class SpinLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  Irql previous_ = Irql::passive;
};

// A remove lock: one reference per request in flight; once release-and-wait has begun, new
// acquisitions fail with STATUS_DELETE_PENDING and the waiter returns when the count is zero.
class RemoveLock {
 public:
  std::uint32_t acquire();
  void release();
  // Drops the caller's own reference and waits until every other one has been released.
  void release_and_wait();
  std::uint32_t held() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable zero_;
  std::uint32_t count_ = 0;
  bool removing_ = false;
};

// Rundown protection: references that can be taken until a waiter begins the rundown, after
// which every acquisition fails and the waiter returns once the last reference is released.
class RundownProtection {
 public:
  bool acquire();
  void release();
  // Fails every later acquisition and waits for the references held.
  void wait_for_release();
  // Begins the rundown when no reference is held; false (nothing changed) otherwise.
  bool try_run_down();

 private:
  mutable std::mutex mutex_;
  std::condition_variable zero_;
  std::uint32_t count_ = 0;
  bool down_ = false;
};

// ---- Processes and tokens -------------------------------------------------------------------

using ProcessId = std::uint32_t;

struct TokenGroup {
  std::string sid;
  std::uint32_t attributes = 0x4;  // SE_GROUP_ENABLED; 0x10 marks a deny-only group
};

struct Token {
  std::string user_sid;
  std::uint32_t session = 0;
  std::vector<TokenGroup> groups;  // the per-service SID among them for a service
  std::vector<std::string> restricted_sids;
};

inline constexpr const char* kLocalSystemSid = "S-1-5-18";

struct ProcessInfo {
  ProcessId pid = 0;
  std::string image_path;
  Token token;
};

// A process creation or exit as the extended process-notify routine sees it.
struct ProcessEvent {
  ProcessId pid = 0;
  bool created = false;
  std::optional<std::string> image_path;  // the image file, for a creation that has one
};

// ---- I/O ------------------------------------------------------------------------------------

enum class Major : std::uint8_t { create, cleanup, close, device_control };

using FileId = std::uint64_t;

// One I/O request packet. For device control the system buffer is one buffer of
// max(input, output) bytes: the input is copied into it before dispatch and the first
// `information` bytes of it are copied back to the caller at completion.
// A driver that keeps a request pending holds it by shared_from_this() until it completes it.
class Request : public std::enable_shared_from_this<Request> {
 public:
  Major major() const { return major_; }
  FileId file() const { return file_; }
  ProcessId requester() const { return requester_; }
  bool from_user_mode() const { return user_mode_; }
  bool impersonating() const { return impersonating_; }
  std::uint32_t code() const { return code_; }
  std::uint32_t input_length() const { return input_length_; }
  std::uint32_t output_length() const { return output_length_; }
  // None when both lengths are zero, as the I/O manager gives no buffer then.
  std::uint8_t* system_buffer() { return buffer_.empty() ? nullptr : buffer_.data(); }
  std::size_t system_buffer_size() const { return buffer_.size(); }

  // Completes the request once; a second completion ends the process (a fault in the caller).
  void complete(std::uint32_t status, std::uint32_t information);
  bool completed() const;
  // True once the opener has asked to cancel; the holder completes with STATUS_CANCELLED.
  bool cancel_requested() const;

 private:
  friend class IoManager;
  Major major_ = Major::create;
  FileId file_ = 0;
  ProcessId requester_ = 0;
  bool user_mode_ = true;
  bool impersonating_ = false;
  std::uint32_t code_ = 0;
  std::uint32_t input_length_ = 0;
  std::uint32_t output_length_ = 0;
  std::vector<std::uint8_t> buffer_;
  mutable std::mutex mutex_;
  bool completed_ = false;
  bool cancel_ = false;
  std::function<void()> cancel_routine_;
  std::function<void(std::uint32_t, std::uint32_t, std::span<const std::uint8_t>)> on_complete_;

 public:
  // A holder that keeps the request pending sets the routine cancellation calls (at most once).
  void set_cancel_routine(std::function<void()> routine);
};

// What the opener sees when a request completes.
struct Completion {
  std::uint32_t status = 0;
  std::uint32_t information = 0;
  std::vector<std::uint8_t> output;  // the first `information` bytes of the system buffer
};

// How a caller reaches the device.
struct Caller {
  ProcessId pid = 0;
  bool user_mode = true;
  bool impersonating = false;
};

// The driver's dispatch routine: answers the request's status; STATUS_PENDING means the
// request now belongs to the driver, which completes it later.
using Dispatch = std::function<std::uint32_t(Request&)>;

class IoManager {
 public:
  // A named device served by `dispatch`; exclusive devices admit one open handle at a time.
  // Fails with the injected status, or STATUS_OBJECT_NAME_COLLISION for a name in use.
  std::uint32_t create_device(const std::string& name, bool exclusive, Dispatch dispatch);
  void delete_device(const std::string& name);
  bool device_exists(const std::string& name) const;
  std::uint32_t create_link(const std::string& link, const std::string& device);
  void delete_link(const std::string& link);
  bool link_exists(const std::string& link) const;

  // Opens the device through its link. On success the file id; otherwise the failing status.
  struct Opened {
    std::uint32_t status = 0;
    FileId file = 0;
  };
  Opened open(const std::string& link, const Caller& caller);
  // The handle's last user: cleanup, then close, as the system sends them.
  std::uint32_t cleanup(FileId file, const Caller& caller);
  std::uint32_t close(FileId file, const Caller& caller);

  // Sends a buffered device-control request; `done` runs once, at completion (in the
  // completing thread). Returns the dispatch status (STATUS_PENDING when it is still out).
  using Done = std::function<void(const Completion&)>;
  std::shared_ptr<Request> device_control(FileId file, const Caller& caller, std::uint32_t code,
                                          std::span<const std::uint8_t> input,
                                          std::uint32_t output_length, Done done);
  // The opener's cancel: marks the request and runs its cancel routine when one is set.
  void cancel(const std::shared_ptr<Request>& request);

  // Fault injection: the next device creation fails with `status`.
  void fail_next_device_create(std::uint32_t status);

 private:
  struct Device {
    bool exclusive = false;
    Dispatch dispatch;
    std::set<FileId> open_files;
  };
  std::uint32_t run(const std::string& device, const std::shared_ptr<Request>& request);

  mutable std::mutex mutex_;
  std::map<std::string, Device> devices_;
  std::map<std::string, std::string> links_;
  std::map<FileId, std::string> files_;
  FileId next_file_ = 1;
  std::optional<std::uint32_t> fail_create_;
};

// ---- Machine --------------------------------------------------------------------------------

// The processes the model knows, with exit waits and the process-notify routine.
class Processes {
 public:
  void start(ProcessInfo info);
  void exit(ProcessId pid);
  std::optional<ProcessInfo> find(ProcessId pid) const;
  // A zero-time wait on the process: true once it has exited (or was never known).
  bool has_exited(ProcessId pid) const;

  using Notify = std::function<void(const ProcessEvent&)>;
  // Registers the one notification routine; fails with the injected status.
  std::uint32_t set_notify(Notify notify);
  // Fails while a removal failure is injected (the caller retries).
  std::uint32_t remove_notify();
  void fail_notify_removals(std::uint32_t times);
  // Told after every change: a start, an exit, the routine set or removed, or one injected
  // removal failure used up (the kernel's delays wake on it). Set before the model is used.
  void on_change(std::function<void()> changed) { changed_ = std::move(changed); }

 private:
  void tell_changed() const {
    if (changed_) changed_();
  }
  std::function<void()> changed_;
  mutable std::mutex mutex_;
  std::map<ProcessId, ProcessInfo> live_;
  std::set<ProcessId> exited_;
  Notify notify_;
  std::uint32_t failing_removals_ = 0;
};

// What a kernel handle to a file reports of it: identity, size, times and kind.
struct FileSnapshot {
  std::uint64_t volume = 0;
  std::uint64_t file_id = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool regular = false;  // not a directory, not a link
  bool operator==(const FileSnapshot&) const = default;
};

// A kernel handle to a file opened for reading (no link followed): its information, and reads at
// an offset, so a caller can take a large file piece by piece.
class KernelFile {
 public:
  KernelFile(KernelFile&& other) noexcept;
  KernelFile& operator=(KernelFile&& other) noexcept;
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;
  ~KernelFile();
  // None when the file's information cannot be read.
  std::optional<FileSnapshot> query() const;
  // The bytes read at `offset` into `into` (0 at the end of the file); none on a failed read.
  std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> into) const;

 private:
  friend struct Kernel;
  explicit KernelFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The system's delayed work queue: one worker thread, items run in order.
class WorkQueue {
 public:
  WorkQueue() = default;
  ~WorkQueue();  // runs what is queued, then joins the worker
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  // False when the queue refuses the item (injected, or stopping).
  bool queue(std::function<void()> item);
  // Waits until every queued item has run.
  void wait_idle();
  void fail_next_queue() {
    std::lock_guard guard(mutex_);
    fail_next_ = true;
  }

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> items_;
  bool running_item_ = false;
  bool stopping_ = false;
  bool fail_next_ = false;
  std::thread worker_;
};

// An I/O error-log packet as a driver fills one: the header (dump data size at 2, category at
// 8, error code at 12, unique error value at 16, final status at 20, sequence number at 24),
// then the dump words from byte 40.
inline constexpr std::size_t kErrorLogCategoryAt = 8;
inline constexpr std::size_t kErrorLogCodeAt = 12;
inline constexpr std::size_t kErrorLogDumpAt = 40;
std::vector<std::uint8_t> error_log_packet(std::uint32_t error_code, std::uint32_t unique_value,
                                           std::uint32_t final_status, std::uint32_t sequence,
                                           std::span<const std::uint32_t> dump);

// The kernel a driver is loaded into: its I/O manager, processes, clocks and identities.
struct Kernel {
 private:
  // First, so that it outlives every part below that reports to it (the work queue runs what is
  // left when it goes).
  std::atomic<std::uint64_t> delayed_ms_{0};
  // The delays' wake-ups: the count of model changes, and what each delaying thread had seen of
  // it when its previous delay ended.
  std::mutex clock_mutex_;
  std::condition_variable clock_changed_;
  std::uint64_t progress_ = 0;
  std::map<std::thread::id, std::uint64_t> progress_seen_;
  mutable std::condition_variable debug_printed_;
  mutable std::mutex debug_mutex_;
  std::vector<std::string> debug_lines_;
  std::vector<std::vector<std::uint8_t>> error_log_;

 public:
  Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
  IoManager io;
  Processes processes;
  // The filtering engine the kernel's callout drivers register with.
  filtering::FilterEngine wfp;
  std::uint32_t boot_id = 1;
  // The kernel's registry is the machine's (platform/model/registry.hpp, under the machine root): a
  // driver reads its keys through that model.
  // Fault injection for UUID generation: the next creation fails with this status.
  std::optional<std::uint32_t> fail_next_uuid;

  std::uint32_t create_uuid(std::array<std::uint8_t, 16>& out);
  std::uint64_t interrupt_time_ms() const;
  WorkQueue work;
  // Opens a file for reading the way a kernel handle would (no link followed); none when it
  // cannot be opened.
  std::optional<KernelFile> open_file(const std::string& path) const;
  // A kernel delay (only below dispatch level). The caller waits until the interrupt time has
  // moved on by `ms`, or, sooner, until the model has changed since this thread's previous delay
  // (an engine object, flow context or handle let go, a process started or ended, an injected
  // failure used up): what a driver retrying a refused call waits for. Ended that way, the
  // interrupt time moves on to the delay's end at once, so the caller sees its whole pause and
  // a wait of seconds in the model does not take them.
  void delay_ms(std::uint32_t ms);
  // The clock moves on by `ms` at once, as a test plays it; a delay whose end it passes is
  // over.
  void advance_ms(std::uint64_t ms);
  // The model's parts call this after a change a delayed retry may be waiting for.
  void note_progress();
  // The kernel debugger's output, one line per print.
  void debug_print(std::string line);
  std::vector<std::string> debug_lines() const;
  // Waits until `count` debug lines hold `text` or `until` passes; true in the first case.
  bool await_debug_lines(std::string_view text, std::size_t count,
                         std::chrono::steady_clock::time_point until) const;
  // The system's I/O error log: each entry as a driver wrote it (its error-log packet, written
  // for the driver of `service`), oldest first.
  void write_error_log_entry(std::string_view service, std::vector<std::uint8_t> packet);
  std::vector<std::vector<std::uint8_t>> error_log_entries() const;
  // Where the entries go on from here (the host's System event log), in the order written; none:
  // they stay in memory only.
  std::function<void(std::string_view service, std::span<const std::uint8_t> packet)>
      error_log_writer;
};

}  // namespace quorvan::platform::kernel
