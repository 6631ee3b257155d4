#include "platform/model/device_channel.hpp"
#include "platform/model/async_device_channel.hpp"

#include "frame_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/async_wait.hpp"
#include "base/little_endian.hpp"
#include "base/task_set.hpp"
#include "door_arrivals.hpp"
#include "platform/files/machine_root.hpp"
#include "served_name.hpp"
#include "socket_io.hpp"

namespace quorvan::platform {
namespace {

using base::load_le;
using base::store_le;

constexpr std::uint32_t kOpenMarker = 0x314F4451;  // "QDO1"
constexpr std::uint32_t kMessageRequest = 2;
constexpr std::uint32_t kMessageCancel = 3;
constexpr std::uint32_t kMessageCompletion = 4;
constexpr std::uint32_t kMostCarried = 16u << 20;
constexpr std::int64_t kOpenAnswerMs = 10000;

std::int64_t to_ms(std::chrono::steady_clock::time_point deadline) {
  if (deadline == base::kNoDeadline) return -1;
  auto since = std::chrono::ceil<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

base::Result<std::string, std::uint32_t> device_path(std::string_view name) {
  constexpr std::string_view prefix = "\\\\.\\";
  if (name.substr(0, prefix.size()) != prefix) return base::fail(device_error::kInvalidName);
  std::string_view leaf = name.substr(prefix.size());
  if (leaf.empty() || leaf.find_first_of("\\/") != std::string_view::npos || leaf == "." ||
      leaf == "..") {
    return base::fail(device_error::kInvalidName);
  }
  return object_socket_path("device", leaf);
}

}  // namespace

std::uint32_t win32_error_from_ntstatus(std::uint32_t status) {
  switch (status) {
    case ntstatus::kSuccess:
      return 0;
    case ntstatus::kPending:
      return device_error::kIoPending;
    case ntstatus::kDeviceBusy:
      return device_error::kBusy;
    case ntstatus::kNoMoreEntries:
      return device_error::kNoMoreItems;
    case ntstatus::kInvalidDeviceRequest:
      return device_error::kInvalidFunction;
    case ntstatus::kInvalidParameter:
      return device_error::kInvalidParameter;
    case ntstatus::kAccessDenied:
      return device_error::kAccessDenied;
    case ntstatus::kSharingViolation:
      return device_error::kSharingViolation;
    case ntstatus::kDeletePending:
      return device_error::kAccessDenied;
    case ntstatus::kInsufficientResources:
      return device_error::kNoSystemResources;
    case ntstatus::kDeviceNotReady:
      return device_error::kNotReady;
    case ntstatus::kNotSupported:
      return device_error::kNotSupported;
    case ntstatus::kCancelled:
      return device_error::kOperationAborted;
    case ntstatus::kInvalidBufferSize:
      return device_error::kInvalidUserBuffer;
    case ntstatus::kRetry:
      return device_error::kRetry;
    case ntstatus::kDeviceRemoved:
      return device_error::kDeviceRemoved;
    default:
      return device_error::kMrMidNotFound;
  }
}

// No thread of its own reads the completions: a caller waiting for its request reads them for
// every request of the handle while it waits, and hands that role to another waiter when it
// leaves. A request and its wait then cost the caller's thread one wake, where a reader thread
// of the handle's own woke, and woke the caller in turn.
struct DeviceHandle::Shared {
  int fd = -1;
  std::uint32_t server_pid = 0;
  std::mutex mutex;        // guards the fields below; taken before an OverlappedIo's own
  std::mutex write_mutex;  // keeps whole messages together on the socket
  std::map<std::uint64_t, OverlappedIo*> pending;
  std::uint64_t next_id = 0;
  bool gone = false;
  bool closing = false;
  // Set while one caller reads the socket; only that caller touches `output`.
  std::atomic<bool> reading{false};
  std::vector<std::uint8_t> output;

  // Completes one request (its OverlappedIo is alive: the caller keeps it until completion).
  static void finish(OverlappedIo& io, std::uint32_t error, std::uint32_t bytes,
                     std::span<const std::uint8_t> output);
  // Reads completions, as the one reading, until `mine` (if any) is complete, the deadline
  // (monotonic ms, -1 none) has passed with nothing more arrived, or the device has gone.
  void read_completions(OverlappedIo* mine, std::int64_t deadline_ms);
  // Leaves the reading to whichever waiter wakes first.
  void stop_reading();
  // Completes every request still open: the device went away, or the handle closes.
  void end_all();
};

DeviceHandle::DeviceHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

base::Result<std::shared_ptr<DeviceHandle>, std::uint32_t> DeviceHandle::open(
    std::string_view name, std::uint32_t desired_access, std::uint32_t share_mode) {
  auto path = device_path(name);
  if (!path) return base::fail(path.error());
  auto connected = connect_unix(*path);
  if (!connected) {
    int err = connected.error();
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      return base::fail(device_error::kNoSystemResources);
    }
    if (err == EACCES) return base::fail(device_error::kAccessDenied);
    return base::fail(device_error::kFileNotFound);
  }
  int fd = *connected;
  std::uint8_t request[12];
  store_le<std::uint32_t>(request, kOpenMarker);
  store_le<std::uint32_t>(request + 4, desired_access);
  store_le<std::uint32_t>(request + 8, share_mode);
  std::uint8_t verdict[4];
  // A device that takes the connection but never answers the open is not ready.
  const std::int64_t answer_by = detail::monotonic_ms() + kOpenAnswerMs;
  if (detail::send_all(fd, request, sizeof(request), answer_by) != 0) {
    ::close(fd);
    return base::fail(device_error::kFileNotFound);
  }
  if (int err = detail::recv_all(fd, verdict, sizeof(verdict), answer_by); err != 0) {
    ::close(fd);
    return base::fail(err == ETIMEDOUT ? device_error::kNotReady : device_error::kFileNotFound);
  }
  if (std::uint32_t refused = load_le<std::uint32_t>(verdict); refused != 0) {
    ::close(fd);
    return base::fail(refused);
  }
  auto shared = std::make_shared<Shared>();
  shared->fd = fd;
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
    shared->server_pid = static_cast<std::uint32_t>(credentials.pid);
  }
  return std::make_shared<DeviceHandle>(std::move(shared));
}

DeviceHandle::~DeviceHandle() {
  // Nobody waits any more (a waiter holds the handle): what is still open ends as aborted.
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    shared_->end_all();
  }
  ::shutdown(shared_->fd, SHUT_RDWR);
  ::close(shared_->fd);
}

void DeviceHandle::Shared::finish(OverlappedIo& io, std::uint32_t error, std::uint32_t bytes,
                                  std::span<const std::uint8_t> output) {
  std::lock_guard lock(io.mutex_);
  std::size_t copied = std::min(output.size(), io.output_.size());
  if (copied > 0) std::memcpy(io.output_.data(), output.data(), copied);
  io.error_ = error;
  io.bytes_ = bytes;
  io.done_ = true;
  io.signalled_.notify_all();
}

void DeviceHandle::Shared::end_all() {
  gone = true;
  std::uint32_t error = closing ? device_error::kOperationAborted : device_error::kDeviceRemoved;
  for (auto& [id, io] : pending) finish(*io, error, 0, {});
  pending.clear();
}

void DeviceHandle::Shared::read_completions(OverlappedIo* mine, std::int64_t deadline_ms) {
  // Once a completion has begun to arrive the rest of it follows; a device that stops halfway
  // is treated as gone, since the socket no longer starts at a message.
  constexpr std::int64_t kRestOfMessageMs = 10000;
  for (;;) {
    if (mine) {
      std::lock_guard io_lock(mine->mutex_);
      if (mine->done_) return;
    }
    const int ready = detail::wait_fd(fd, POLLIN, deadline_ms);
    if (ready == 0) return;
    bool failed = ready < 0;
    std::uint8_t head[24];
    std::uint32_t carried = 0;
    if (!failed) {
      const std::int64_t rest_by = detail::monotonic_ms() + kRestOfMessageMs;
      failed = detail::recv_all(fd, head, sizeof(head), rest_by) != 0;
      if (!failed) {
        carried = load_le<std::uint32_t>(head + 20);
        failed = load_le<std::uint32_t>(head) != kMessageCompletion || carried > kMostCarried;
      }
      if (!failed) {
        output.resize(carried);
        failed = carried > 0 && detail::recv_all(fd, output.data(), carried, rest_by) != 0;
      }
    }
    std::lock_guard lock(mutex);
    if (failed) {
      // The device went away, or the handle is closing: nothing more will complete.
      end_all();
      return;
    }
    auto found = pending.find(load_le<std::uint64_t>(head + 4));
    if (found == pending.end()) continue;
    OverlappedIo* io = found->second;
    pending.erase(found);
    std::uint32_t error = win32_error_from_ntstatus(load_le<std::uint32_t>(head + 12));
    finish(*io, error, error == 0 ? load_le<std::uint32_t>(head + 16) : 0,
           error == 0 ? std::span<const std::uint8_t>(output) : std::span<const std::uint8_t>());
  }
}

void DeviceHandle::Shared::stop_reading() {
  std::lock_guard lock(mutex);
  reading.store(false);
  // Each waiter checks the role under its request's lock, so none misses this.
  for (auto& [id, io] : pending) {
    std::lock_guard io_lock(io->mutex_);
    io->signalled_.notify_all();
  }
}

bool DeviceHandle::removed() const {
  // With nobody waiting, whatever has arrived is read here, so a device gone under an idle
  // handle is seen without a request.
  if (!shared_->reading.exchange(true)) {
    shared_->read_completions(nullptr, detail::monotonic_ms());
    shared_->stop_reading();
  }
  std::lock_guard lock(shared_->mutex);
  return shared_->gone && !shared_->closing;
}

std::uint32_t DeviceHandle::device_io_control(std::uint32_t code,
                                              std::span<const std::uint8_t> input,
                                              std::span<std::uint8_t> output, OverlappedIo& io) {
  if (input.size() > kMostCarried || output.size() > kMostCarried) {
    return device_error::kInvalidParameter;
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->gone) return device_error::kDeviceRemoved;
    std::lock_guard io_lock(io.mutex_);
    io.issued_ = true;
    io.done_ = false;
    io.error_ = 0;
    io.bytes_ = 0;
    io.id_ = id = ++shared_->next_id;
    io.output_ = output;
    shared_->pending[id] = &io;
  }
  std::vector<std::uint8_t> message(24 + input.size());
  store_le<std::uint32_t>(message.data(), kMessageRequest);
  store_le<std::uint64_t>(message.data() + 4, id);
  store_le<std::uint32_t>(message.data() + 12, code);
  store_le<std::uint32_t>(message.data() + 16, static_cast<std::uint32_t>(input.size()));
  store_le<std::uint32_t>(message.data() + 20, static_cast<std::uint32_t>(output.size()));
  if (!input.empty()) std::memcpy(message.data() + 24, input.data(), input.size());
  // Sent outside the state lock, so completions keep arriving while a large input goes out.
  int sent = 0;
  {
    std::lock_guard write_lock(shared_->write_mutex);
    sent = detail::send_all(shared_->fd, message.data(), message.size(), -1);
  }
  if (sent != 0) {
    std::lock_guard lock(shared_->mutex);
    // The reader may already have completed it as removed; otherwise it never left.
    if (shared_->pending.erase(id) > 0) {
      std::lock_guard io_lock(io.mutex_);
      io.issued_ = false;
    }
    return device_error::kDeviceRemoved;
  }
  return device_error::kIoPending;
}

std::uint32_t DeviceHandle::get_overlapped_result(OverlappedIo& io, std::uint32_t& bytes,
                                                  std::uint32_t wait_ms) {
  const std::int64_t deadline_ms =
      wait_ms == 0xFFFFFFFF ? -1 : detail::monotonic_ms() + static_cast<std::int64_t>(wait_ms);
  const auto wait_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::unique_lock lock(io.mutex_);
  if (!io.issued_) return device_error::kInvalidParameter;
  while (!io.done_) {
    if (!shared_->reading.exchange(true)) {
      // The one reading: completions of every request come through this thread until its own.
      lock.unlock();
      shared_->read_completions(&io, deadline_ms);
      shared_->stop_reading();
      lock.lock();
      if (io.done_ || (deadline_ms >= 0 && detail::monotonic_ms() >= deadline_ms)) break;
      continue;
    }
    if (wait_ms == 0) break;
    auto woken = [&] { return io.done_ || !shared_->reading.load(); };
    if (wait_ms == 0xFFFFFFFF) {
      io.signalled_.wait(lock, woken);
    } else if (!io.signalled_.wait_until(lock, wait_until, woken)) {
      break;
    }
  }
  if (!io.done_) return wait_ms == 0 ? device_error::kIoIncomplete : device_error::kWaitTimeout;
  bytes = io.bytes_;
  return io.error_;
}

std::uint32_t DeviceHandle::cancel_io(OverlappedIo& io) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared_->mutex);
    {
      std::lock_guard io_lock(io.mutex_);
      id = io.id_;
    }
    if (shared_->gone || !shared_->pending.contains(id)) return device_error::kNotFound;
  }
  std::uint8_t message[12];
  store_le<std::uint32_t>(message, kMessageCancel);
  store_le<std::uint64_t>(message + 4, id);
  std::lock_guard write_lock(shared_->write_mutex);
  detail::send_all(shared_->fd, message, sizeof(message), -1);
  return 0;
}

std::uint32_t DeviceHandle::server_process_id() const {
  return shared_->server_pid;
}

namespace {

// What follows a message's type word: a cancellation's request id, or a request's id, code,
// input size and output capacity; none for a type the device does not take.
constexpr std::size_t kLongestMessageHead = 20;
std::optional<std::size_t> message_head_size(std::uint32_t type) {
  if (type == kMessageCancel) return 8;
  if (type == kMessageRequest) return kLongestMessageHead;
  return std::nullopt;
}

// A request as its head names it, its input still to be read; none when the input is larger
// than the channel carries.
std::optional<DeviceRequest> request_from_head(const std::uint8_t* head) {
  DeviceRequest request;
  request.id = load_le<std::uint64_t>(head);
  request.code = load_le<std::uint32_t>(head + 8);
  const std::uint32_t input_size = load_le<std::uint32_t>(head + 12);
  request.output_capacity = load_le<std::uint32_t>(head + 16);
  if (input_size > kMostCarried) return std::nullopt;
  request.input.resize(input_size);
  return request;
}

// An open the listener took, once its opener said what it opens for.
DeviceListener::PendingOpen pending_open(FileHandle accepted, const std::uint8_t* request,
                                         const ucred& credentials) {
  DeviceListener::PendingOpen pending;
  pending.socket = std::move(accepted);
  pending.open = {load_le<std::uint32_t>(request + 4), load_le<std::uint32_t>(request + 8),
                  credentials.pid, credentials.uid};
  return pending;
}

constexpr std::int64_t kOpenSaysMs = 2000;

}  // namespace

std::optional<DeviceMessage> DeviceConnection::next(
    std::chrono::steady_clock::time_point deadline) {
  if (!socket_.valid()) return DeviceMessage{DeviceClosed{}};
  int ready = detail::wait_fd(socket_.get(), POLLIN, to_ms(deadline));
  if (ready == 0) return std::nullopt;
  std::uint8_t type[4];
  if (ready < 0 || detail::recv_all(socket_.get(), type, 4, -1) != 0)
    return DeviceMessage{DeviceClosed{}};
  const auto head_size = message_head_size(load_le<std::uint32_t>(type));
  std::uint8_t head[kLongestMessageHead];
  if (!head_size || detail::recv_all(socket_.get(), head, *head_size, -1) != 0) {
    return DeviceMessage{DeviceClosed{}};
  }
  if (load_le<std::uint32_t>(type) == kMessageCancel) {
    return DeviceMessage{DeviceCancel{load_le<std::uint64_t>(head)}};
  }
  auto request = request_from_head(head);
  if (!request || (!request->input.empty() &&
                   detail::recv_all(socket_.get(), request->input.data(), request->input.size(),
                                    -1) != 0)) {
    return DeviceMessage{DeviceClosed{}};
  }
  return DeviceMessage{std::move(*request)};
}

struct DeviceChannelAsync {
  static boost::asio::awaitable<DeviceMessage> next(DeviceConnection& connection) {
    const int fd = connection.socket_.get();
    if (fd < 0) co_return DeviceMessage{DeviceClosed{}};
    constexpr auto never = base::kNoDeadline;
    std::uint8_t type[4];
    if (co_await detail::async_recv_all(fd, type, 4, never) != 0) {
      co_return DeviceMessage{DeviceClosed{}};
    }
    const auto head_size = message_head_size(load_le<std::uint32_t>(type));
    std::uint8_t head[kLongestMessageHead];
    if (!head_size || co_await detail::async_recv_all(fd, head, *head_size, never) != 0) {
      co_return DeviceMessage{DeviceClosed{}};
    }
    if (load_le<std::uint32_t>(type) == kMessageCancel) {
      co_return DeviceMessage{DeviceCancel{load_le<std::uint64_t>(head)}};
    }
    auto request = request_from_head(head);
    if (!request || (!request->input.empty() &&
                     co_await detail::async_recv_all(fd, request->input.data(),
                                                     request->input.size(), never) != 0)) {
      co_return DeviceMessage{DeviceClosed{}};
    }
    co_return DeviceMessage{std::move(*request)};
  }

  static boost::asio::awaitable<void> serve_opens(DeviceListener& listener, OpenTaker take);
  // One opener, heard on its own: its open once it said what it opens for within 2 s.
  static boost::asio::awaitable<std::optional<DeviceListener::PendingOpen>> hear(
      FileHandle accepted);
};

boost::asio::awaitable<std::optional<DeviceListener::PendingOpen>> DeviceChannelAsync::hear(
    FileHandle accepted) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(accepted.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    co_return std::nullopt;
  }
  std::uint8_t request[12];
  const auto says_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenSaysMs);
  if (co_await detail::async_recv_all(accepted.get(), request, sizeof(request), says_by) != 0 ||
      load_le<std::uint32_t>(request) != kOpenMarker) {
    co_return std::nullopt;
  }
  co_return pending_open(std::move(accepted), request, credentials);
}

boost::asio::awaitable<void> DeviceChannelAsync::serve_opens(DeviceListener& listener,
                                                             OpenTaker take) {
  namespace asio = boost::asio;
  using Heard = std::optional<DeviceListener::PendingOpen>;
  const auto executor = co_await asio::this_coro::executor;
  auto ended = std::make_shared<base::Waker>();
  base::TaskSet<Heard> hearings(executor, ended, base::TaskExecutor::serial);
  detail::DoorArrivals arrivals(listener.socket_.get());
  std::exception_ptr failure;
  try {
    for (;;) {
      // Opens are taken in the order their openers finished saying what they open for.
      bool took = false;
      while (auto end = hearings.take_finished()) {
        auto* heard = std::get_if<Heard>(&end->outcome);
        if (heard == nullptr || !*heard) continue;
        co_await take(std::move(**heard));
        took = true;
      }
      if (took) continue;
      std::vector<FileHandle> accepted;
      if (!co_await arrivals.next(ended, accepted)) break;
      for (auto& connection : accepted) hearings.spawn(hear(std::move(connection)));
    }
  } catch (const boost::system::system_error& e) {
    // A cancelled wait ends the serving as the listener's failure does; anything else is kept
    // for the caller once the hearings have ended.
    if (e.code() != asio::error::operation_aborted) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // The hearings still running are asked to end and awaited; opens heard but not taken close.
  co_await asio::this_coro::reset_cancellation_state();
  hearings.cancel_all();
  co_await hearings.drain();
  if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> async_serve_opens(DeviceListener& listener, OpenTaker take) {
  return DeviceChannelAsync::serve_opens(listener, std::move(take));
}

boost::asio::awaitable<DeviceMessage> async_next(DeviceConnection& connection) {
  return DeviceChannelAsync::next(connection);
}

bool DeviceConnection::complete(std::uint64_t id, std::uint32_t status,
                                std::span<const std::uint8_t> output,
                                std::uint32_t reported_bytes) {
  if (!socket_.valid() || output.size() > kMostCarried) return false;
  std::vector<std::uint8_t> message(24 + output.size());
  store_le<std::uint32_t>(message.data(), kMessageCompletion);
  store_le<std::uint64_t>(message.data() + 4, id);
  store_le<std::uint32_t>(message.data() + 12, status);
  store_le<std::uint32_t>(message.data() + 16, reported_bytes);
  store_le<std::uint32_t>(message.data() + 20, static_cast<std::uint32_t>(output.size()));
  if (!output.empty()) std::memcpy(message.data() + 24, output.data(), output.size());
  return detail::send_all(socket_.get(), message.data(), message.size(), -1) == 0;
}

base::Result<DeviceListener, std::uint32_t> DeviceListener::listen(std::string_view name) {
  auto path = device_path(name);
  if (!path) return base::fail(path.error());
  // Only the account that may create the device can hold its name, as on Windows only the
  // kernel makes device objects: a lock held elsewhere is a device of that name already there.
  auto lock = take_server_lock(*path + ".lock");
  if (!lock) {
    return base::fail(lock.error() == EWOULDBLOCK ? win32::kAlreadyExists
                                                  : device_error::kAccessDenied);
  }
  FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return base::fail(device_error::kAccessDenied);
  ::unlink(path->c_str());
  if (const int err = bind_unix(socket.get(), *path); err != 0) {
    return base::fail(err == ENAMETOOLONG ? win32::kFilenameExcedRange
                                          : device_error::kAccessDenied);
  }
  if (::listen(socket.get(), 16) != 0) return base::fail(device_error::kAccessDenied);
  ::chmod(path->c_str(), 0666);
  return DeviceListener(std::move(socket), std::move(lock).value(), std::move(path).value());
}

DeviceListener::DeviceListener(DeviceListener&& other) noexcept
    : lock_(std::move(other.lock_)),
      socket_(std::move(other.socket_)),
      path_(std::move(other.path_)) {}

DeviceListener::~DeviceListener() {
  // The path goes first, then the socket, then the lock, so a second listener binds only once
  // this one is gone.
  if (socket_.valid()) ::unlink(path_.c_str());
}

std::optional<DeviceListener::PendingOpen> DeviceListener::next_open(
    std::chrono::steady_clock::time_point deadline) {
  const std::int64_t deadline_ms = to_ms(deadline);
  for (;;) {
    int ready = detail::wait_fd(socket_.get(), POLLIN, deadline_ms);
    if (ready <= 0) return std::nullopt;
    FileHandle accepted(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted.valid()) continue;
    const int fd = accepted.get();
    std::uint8_t request[12];
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        detail::recv_all(fd, request, sizeof(request), detail::monotonic_ms() + kOpenSaysMs) != 0 ||
        load_le<std::uint32_t>(request) != kOpenMarker) {
      continue;
    }
    return pending_open(std::move(accepted), request, credentials);
  }
}

void DeviceListener::refuse(PendingOpen& pending, std::uint32_t win32_error) {
  std::uint8_t verdict[4];
  store_le<std::uint32_t>(verdict, win32_error == 0 ? device_error::kAccessDenied : win32_error);
  detail::send_all(pending.socket.get(), verdict, sizeof(verdict), detail::monotonic_ms() + 2000);
  pending.socket = FileHandle();
}

DeviceConnection DeviceListener::accept(PendingOpen& pending) {
  std::uint8_t verdict[4];
  store_le<std::uint32_t>(verdict, 0);
  detail::send_all(pending.socket.get(), verdict, sizeof(verdict), detail::monotonic_ms() + 2000);
  return DeviceConnection(std::move(pending.socket));
}

}  // namespace quorvan::platform
