/*
 * Implements the service process's side of the dispatcher protocol, over a socket whose descriptor
 * number arrives in an environment variable. The dispatcher announces its service names, receives
 * a start frame, and runs the chosen service main on its own thread while the calling thread
 * serves controls. A reader thread sorts incoming frames into queued controls and status replies.
 * The current session is shared through a global, so the service main can register its handler and
 * then report status with the handle it gets.
 */
#include "platform/model/service_control.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/little_endian.hpp"
#include "frame_socket.hpp"
#include "platform/files/machine_root.hpp"

namespace quorvan::platform {

namespace {

std::string u32_text(std::uint32_t v) {
  return std::to_string(v);
}

// The whole text must be a decimal number: empty text, a sign, 12x and 4294967296, which
// overflows, all give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// Writes two little-endian 32-bit values, the structure's size of 8 and the session id. Session 3
// becomes 08 00 00 00 03 00 00 00.
std::vector<std::uint8_t> encode_session_notification(std::uint32_t session_id) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : {std::uint32_t{8}, session_id}) base::append_le<std::uint32_t>(out, v);
  return out;
}

std::optional<SessionNotification> read_session_notification(std::span<const std::uint8_t> data) {
  if (data.size() < 8) return std::nullopt;
  SessionNotification out{base::load_le<std::uint32_t>(data.data()),
                          base::load_le<std::uint32_t>(data.data() + 4)};
  // Longer data is accepted, but the size field inside it must also cover both values.
  if (out.size < 8) return std::nullopt;
  return out;
}

// One process's dispatcher connection. A reader thread takes every frame off the connection:
// controls queue for the dispatcher thread, status replies go to the caller waiting for them, so
// a handler may report status from the dispatcher thread without blocking the reader.
class DispatchSession {
 public:
  explicit DispatchSession(int fd, std::string service_name)
      : fd_(fd), service_name_(std::move(service_name)) {}

  int fd() const { return fd_; }
  const std::string& service_name() const { return service_name_; }

  void read_loop() {
    for (;;) {
      auto frame = read_frame(fd_);
      // The lock is taken after the blocking read, so the other threads can work while the reader
      // waits. A read error or an empty frame closes the session for good, and frames of other
      // kinds are dropped.
      std::lock_guard lock(mutex_);
      if (!frame.ok() || frame->empty()) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      if ((*frame)[0] == "control") {
        controls_.push_back(std::move(frame.value()));
      } else if ((*frame)[0] == "status-reply") {
        reply_ = std::move(frame.value());
      }
      cv_.notify_all();
    }
  }

  base::Status send(const Frame& frame) {
    // Status reports and control answers can come from different threads, and this lock keeps
    // their frames from mixing on the socket.
    std::lock_guard lock(write_mutex_);
    return write_frame(fd_, frame);
  }

  base::Result<void, Win32Error> report(const ServiceStatus& s) {
    // Replies carry nothing that ties them to a request and there is a single reply slot, so only
    // one report may be under way.
    std::lock_guard one_at_a_time(status_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (closed_) return base::fail(Win32Error{win32::kBrokenPipe});
      // Clears the slot before sending, so that the wait below ends only on a new reply or on a
      // closed connection.
      reply_.reset();
    }
    Frame frame{"status",
                u32_text(s.service_type),
                u32_text(s.current_state),
                u32_text(s.controls_accepted),
                u32_text(s.win32_exit_code),
                u32_text(s.service_specific_exit_code),
                u32_text(s.check_point),
                u32_text(s.wait_hint)};
    if (!send(frame).ok()) return base::fail(Win32Error{win32::kBrokenPipe});
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return reply_.has_value() || closed_; });
    if (!reply_) return base::fail(Win32Error{win32::kBrokenPipe});
    auto code = reply_->size() >= 2 ? parse_u32((*reply_)[1]) : std::nullopt;
    reply_.reset();
    if (!code) return base::fail(Win32Error{win32::kInvalidData});
    if (*code != 0) return base::fail(Win32Error{*code});
    return {};
  }

  void set_handler(HandlerFunction handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // The manager is gone, so no stop can come from it: the handler gets the stop control here, as
  // at a shutdown, so the service main winds down and can be awaited. Its status reports fail.
  void stop_without_manager() {
    HandlerFunction handler;
    {
      std::lock_guard lock(mutex_);
      // The handler is copied out and called without the lock, because it may report status, which
      // takes the same mutex.
      handler = handler_;
    }
    if (handler) (void)handler(service::kControlStop, 0, {});
  }

  void main_returned() {
    std::lock_guard lock(mutex_);
    main_done_ = true;
    cv_.notify_all();
  }

  // Serves controls until the service main has returned or the connection is gone; true when the
  // service main returned.
  bool serve_controls() {
    for (;;) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !controls_.empty() || main_done_ || closed_; });
      // Queued controls are served first, even when the main has returned or the connection has
      // closed.
      if (controls_.empty()) return main_done_;
      Frame control = std::move(controls_.front());
      controls_.pop_front();
      HandlerFunction handler = handler_;
      lock.unlock();
      // A missing or unreadable number counts as 0.
      std::uint32_t code = control.size() > 1 ? parse_u32(control[1]).value_or(0) : 0;
      std::uint32_t event_type = control.size() > 2 ? parse_u32(control[2]).value_or(0) : 0;
      std::string data = control.size() > 3 ? control[3] : std::string();
      // The span points into data, so the handler may use it only during the call.
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                          data.size());
      std::uint32_t answer =
          handler ? handler(code, event_type, bytes) : win32::kServiceCannotAcceptControl;
      (void)send({"answer", u32_text(answer)});
    }
  }

 private:
  int fd_;
  std::string service_name_;
  // Guards the queue, the reply slot, the handler and both flags; cv_ signals changes to them.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Frame> controls_;
  std::optional<Frame> reply_;
  HandlerFunction handler_;
  bool closed_ = false;
  bool main_done_ = false;
  std::mutex write_mutex_;
  std::mutex status_mutex_;
};

namespace {

std::mutex g_mutex;
// Is not set back, so a process gets one dispatcher run once it has passed the early checks.
bool g_dispatcher_started = false;
std::shared_ptr<DispatchSession> g_session;

}  // namespace

base::Result<void, Win32Error> start_service_ctrl_dispatcher(
    std::span<const ServiceTableEntry> table) {
  {
    std::lock_guard lock(g_mutex);
    if (g_dispatcher_started) return base::fail(Win32Error{win32::kServiceAlreadyRunning});
  }
  const char* variable = std::getenv(kDispatcherVariable);
  auto parsed = variable ? parse_u32(variable) : std::nullopt;
  int fd = parsed ? static_cast<int>(*parsed) : -1;
  int type = 0;
  socklen_t type_size = sizeof type;
  // Confirms that the number names an open socket before the process commits to it.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0) {
    return base::fail(Win32Error{win32::kFailedServiceControllerConnect});
  }
  if (table.empty()) return base::fail(Win32Error{win32::kInvalidParameter});
  {
    // From here on a failure is final for this process, since the flag stays set and the variable
    // is removed.
    std::lock_guard lock(g_mutex);
    g_dispatcher_started = true;
  }
  ::unsetenv(kDispatcherVariable);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  Frame hello{"dispatch"};
  for (const auto& entry : table) hello.push_back(entry.service_name);
  if (!write_frame(fd, hello).ok()) {
    ::close(fd);
    return base::fail(Win32Error{win32::kFailedServiceControllerConnect});
  }
  auto start = read_frame(fd);
  // The answer is either start, with the service name and its arguments, or refuse, with an error
  // code that is passed to the caller.
  if (!start.ok() || start->empty() || (*start)[0] != "start" || start->size() < 2) {
    std::uint32_t code = win32::kFailedServiceControllerConnect;
    if (start.ok() && start->size() >= 2 && (*start)[0] == "refuse") {
      code = parse_u32((*start)[1]).value_or(code);
    }
    ::close(fd);
    return base::fail(Win32Error{code});
  }
  std::vector<std::string> arguments(start->begin() + 1, start->end());
  const ServiceTableEntry* chosen = nullptr;
  for (const auto& entry : table) {
    // The match is exact and case-sensitive; if a name appears twice, the last entry wins.
    if (entry.service_name == arguments[0]) chosen = &entry;
  }
  if (chosen == nullptr) {
    ::close(fd);
    return base::fail(Win32Error{win32::kServiceNotInExe});
  }

  auto session = std::make_shared<DispatchSession>(fd, chosen->service_name);
  {
    std::lock_guard lock(g_mutex);
    // The session must be published before the service thread starts, or the main could not
    // register its handler. The reader also starts first, since a status report waits for a reply
    // that only the reader can deliver.
    g_session = session;
  }
  std::thread reader([session] { session->read_loop(); });
  ServiceMainFunction main = chosen->service_main;
  std::thread service_thread([session, main, arguments]() mutable {
    main(std::move(arguments));
    session->main_returned();
  });

  bool returned = session->serve_controls();
  // After a lost connection the main must be told to stop, because the join below waits until it
  // returns.
  if (!returned) session->stop_without_manager();
  service_thread.join();
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown above wakes a reader blocked on the socket. The descriptor is closed only after
  // this join, so the reader cannot touch a reused number.
  reader.join();
  ::close(fd);
  {
    std::lock_guard lock(g_mutex);
    g_session.reset();
  }
  if (!returned) return base::fail(Win32Error{win32::kBrokenPipe});
  return {};
}

// Works only while the dispatcher has a session, normally from inside the service main, and only
// for the name that was started. Registering again replaces the handler.
base::Result<ServiceStatusHandle, Win32Error> register_service_ctrl_handler_ex(
    std::string_view service_name, HandlerFunction handler) {
  if (auto code = injected_fault("RegisterServiceCtrlHandlerExW")) {
    return base::fail(Win32Error{*code});
  }
  std::shared_ptr<DispatchSession> session;
  {
    std::lock_guard lock(g_mutex);
    session = g_session;
  }
  if (!session) return base::fail(Win32Error{win32::kFailedServiceControllerConnect});
  if (session->service_name() != service_name) {
    return base::fail(Win32Error{win32::kServiceNotInExe});
  }
  session->set_handler(std::move(handler));
  return ServiceStatusHandle{session};
}

// Blocks until the manager has answered the report or the connection is gone.
base::Result<void, Win32Error> set_service_status(const ServiceStatusHandle& handle,
                                                  const ServiceStatus& status) {
  if (!handle) return base::fail(Win32Error{win32::kInvalidHandle});
  return handle.session->report(status);
}

}  // namespace quorvan::platform
