// The service manager daemon: one per machine root. A single poll loop serves client requests,
// the dispatcher connections of the services it started, child exits and timers, so the service
// records need no locking.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "base/deadline.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/files/file_io.hpp"
#include "frame_socket.hpp"
#include "served_name.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/model/service_manager.hpp"
#include "platform/win32_dependency_error.hpp"

namespace quorvan::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDispatchTimeout = std::chrono::seconds(30);
// How long a start of a kernel driver waits for the driver to load. Its start returns once the
// driver has loaded, as a driver's entry has returned when its start does on Windows; a loaded
// machine may take long over it, so the wait is generous.
constexpr auto kDriverLoadTimeout = std::chrono::seconds(180);
constexpr auto kShutdownBudget = std::chrono::seconds(20);
constexpr std::size_t kHistoryLimit = 4096;

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int signal_number) {
  char byte = static_cast<char>(signal_number);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || c == '\\' || c == '\0'; });
}

// The program a registration names: a host path, or a path on the system drive "C:\", which
// the machine root stands for.
std::optional<std::string> service_image(const std::string& binary_path) {
  if (!binary_path.empty() && binary_path.front() == '/') return binary_path;
  const bool system_drive = binary_path.size() > 3 &&
                            (binary_path[0] == 'C' || binary_path[0] == 'c') &&
                            binary_path.compare(1, 2, ":\\") == 0;
  auto root = machine_root();
  auto host = system_drive ? host_path_of(binary_path) : std::nullopt;
  if (!root.ok() || !host) return std::nullopt;
  const auto within = host->lexically_relative(*root / "C");
  if (within.empty() || *within.begin() == "..") return std::nullopt;
  return (*root / within).string();
}

std::uint32_t check_config(const ServiceConfig& config) {
  if (!service_image(config.binary_path)) return win32::kInvalidParameter;
  if (config.start_type < service::kAutoStart || config.start_type > service::kDisabled) {
    return win32::kInvalidParameter;
  }
  for (const auto& action : config.failure_actions) {
    if (action.type > service::kActionRunCommand) return win32::kInvalidParameter;
  }
  // A kernel driver service is started like any other: its binary stands in for the driver host.
  if (config.service_type != service::kWin32OwnProcess &&
      config.service_type != service::kKernelDriver) {
    return win32::kInvalidParameter;
  }
  return win32::kSuccess;
}

std::string status_line(const char* kind, const ServiceStatus& s) {
  char buf[192];
  std::snprintf(buf, sizeof buf,
                "%s state=%u controls=0x%x win32=%u specific=%u checkpoint=%u wait_hint=%u", kind,
                s.current_state, s.controls_accepted, s.win32_exit_code,
                s.service_specific_exit_code, s.check_point, s.wait_hint);
  return buf;
}

Frame status_fields(const ServiceStatus& s) {
  return {std::to_string(s.service_type),
          std::to_string(s.current_state),
          std::to_string(s.controls_accepted),
          std::to_string(s.win32_exit_code),
          std::to_string(s.service_specific_exit_code),
          std::to_string(s.check_point),
          std::to_string(s.wait_hint)};
}

struct Waiter {
  int client_fd;
  std::uint32_t control;
  std::uint32_t event_type;
};

struct Running {
  pid_t pid = 0;
  int conn_fd = -1;
  bool dispatched = false;
  std::vector<std::string> start_arguments;
  int start_waiter = -1;
  Clock::time_point dispatch_deadline;
  // A kernel driver's start is answered when the driver has loaded (reported running), when it
  // stopped instead, or at this deadline.
  Clock::time_point load_deadline = base::kNoDeadline;
  std::deque<Waiter> control_waiters;
};

// A client waiting for a service to reach a state, answered from here when it does, when it no
// longer can, or at its deadline.
struct StateWaiter {
  int client_fd;
  std::uint32_t state;
  Clock::time_point deadline;
};

// A client waiting for the service to enter a state of its notify mask, or for the instance it
// last saw to be gone.
struct NotifyWaiter {
  int client_fd;
  std::uint32_t mask;
  std::optional<std::uint64_t> seen_instance;
};

// A start that waits for the services it depends on to run, as Windows starts a service's
// dependencies first; its caller is answered when the service itself has started, or with 1068
// when a dependency did not come up.
struct HeldStart {
  std::vector<std::string> arguments;
  int waiter = -1;
  // Dependencies that had stopped while their process was still on its way out: each is started
  // once that process has gone.
  std::vector<std::string> after_exit;
};

struct ServiceEntry {
  ServiceConfig config;
  ServiceStatus status;
  std::optional<Running> run;
  std::optional<HeldStart> held_start;
  std::deque<std::string> history;
  bool delete_pending = false;
  std::uint32_t failure_count = 0;
  std::optional<Clock::time_point> last_failure;
  std::optional<Clock::time_point> restart_at;
  std::vector<StateWaiter> state_waiters;
  std::vector<NotifyWaiter> notify_waiters;
  // Advances when a process of the service starts and when it stops, so a running instance is
  // told apart from every earlier one.
  std::uint64_t instance = 0;

  void note(std::string line) {
    history.push_back(std::move(line));
    if (history.size() > kHistoryLimit) history.pop_front();
  }
};

struct Connection {
  std::string in;
  std::string service;   // set for a dispatcher connection
  bool drained = false;  // the far end closed; kept until the process exits
  bool trusted = false;  // a client running as the daemon's own user or as root
  std::string held;      // set for a client's open service handle
};

// Services run as the daemon's user, so only that user (or root) may drive the daemon; every
// other local account may do what an ordinary account may: list the services, open one, read its
// status and configuration, wait on its status, and hand it an interrogate or a user-defined
// control. A change to a service's registration or state is refused.
bool ordinary_account_may(const Frame& request) {
  const std::string& op = request[0];
  if (op == "list" || op == "hold" || op == "query" || op == "query-config" || op == "wait" ||
      op == "notify") {
    return true;
  }
  if (op != "control" || request.size() < 3) return false;
  auto control = parse_u32(request[2]);
  return control && (*control == service::kControlInterrogate || (*control >= 128 && *control <= 255));
}

bool trusted_peer(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == ::geteuid();
}

class Daemon {
 public:
  explicit Daemon(std::filesystem::path root) : root_(std::move(root)) {}

  int run() {
    // Taken first, so no service started below inherits it.
    int ready_fd = -1;
    if (const char* text = std::getenv(kManagerReadyVariable)) {
      (void)std::from_chars(text, text + std::strlen(text), ready_fd);
      ::unsetenv(kManagerReadyVariable);
      if (ready_fd >= 0) ::fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
    }
    std::error_code ec;
    std::filesystem::create_directories(records_dir(), ec);
    std::filesystem::create_directories(logs_dir(), ec);
    if (ec) return complain("cannot create " + records_dir().string() + ": " + ec.message());
    auto lock_path = root_ / "services" / "manager.lock";
    // Only the account that runs the machine's manager can take it.
    auto lock = take_server_lock(lock_path.string());
    if (!lock) return complain("another service manager owns " + root_.string());
    lock_fd_ = lock->release();
    if (!listen_socket()) return 1;
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return complain("pipe failed");
    struct sigaction action {};
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGCHLD, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    load_records();
    for (auto& [name, entry] : services_) {
      if (entry.config.start_type == service::kAutoStart) (void)start(name, {}, -1);
    }
    std::cout << "service manager ready " << socket_path().string() << std::endl;
    if (ready_fd >= 0) {
      (void)::write(ready_fd, "ready\n", 6);
      ::close(ready_fd);
    }
    settle_held_starts();
    loop();
    ::unlink(socket_path().c_str());
    return 0;
  }

 private:
  std::filesystem::path records_dir() const { return root_ / "services" / "records"; }
  std::filesystem::path logs_dir() const { return root_ / "services" / "logs"; }
  std::filesystem::path socket_path() const { return service_manager_socket(root_); }

  static int complain(const std::string& text) {
    std::cerr << "service-manager: " << text << '\n';
    return 1;
  }

  bool listen_socket() {
    auto path = socket_path().string();
    ::unlink(path.c_str());  // we hold the root's lock, so a socket left here is stale
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int err = listen_fd_ < 0 ? errno : bind_unix(listen_fd_, path);
    if (err != 0) {
      complain("cannot listen on " + path + ": " + std::strerror(err));
      return false;
    }
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(listen_fd_, 64) != 0) {
      complain("cannot listen on " + path + ": " + std::strerror(errno));
      return false;
    }
    return true;
  }

  // A service deleted while a handle or its process kept it is gone at the next boot, as on
  // Windows, even when the machine went down before the last handle closed.
  std::filesystem::path deletion_mark(const std::string& name) const {
    return records_dir() / (name + ".deleted");
  }

  void load_records() {
    std::error_code ec;
    std::vector<std::filesystem::path> marks;
    for (const auto& item : std::filesystem::directory_iterator(records_dir(), ec)) {
      if (item.path().extension() == ".deleted") marks.push_back(item.path());
    }
    for (const auto& mark : marks) {
      auto record = mark;
      std::filesystem::remove(record.replace_extension(".json"), ec);
      std::filesystem::remove(mark, ec);
    }
    for (const auto& item : std::filesystem::directory_iterator(records_dir(), ec)) {
      if (item.path().extension() != ".json") continue;
      std::ifstream in(item.path());
      std::stringstream text;
      text << in.rdbuf();
      auto config = read_service_config(text.str());
      if (!config.ok()) {
        complain("ignoring " + item.path().string() + ": " + config.error().message);
        continue;
      }
      services_[item.path().stem().string()].config = std::move(config.value());
    }
  }

  bool save_record(const std::string& name, const ServiceConfig& config) {
    return write_file_atomically(records_dir() / (name + ".json"), write_service_config(config),
                                 0644)
        .ok();
  }

  // A client waits for its one reply; it is written whole even when it is larger than what the
  // socket takes at once, so the client's socket blocks for it.
  void reply(int fd, const Frame& frame) {
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    (void)write_frame(fd, frame);
  }
  void reply_error(int fd, std::uint32_t code) { reply(fd, {"error", std::to_string(code)}); }
  void finish_client(int fd, const Frame& frame) {
    reply(fd, frame);
    close_connection(fd);
  }

  void close_connection(int fd) {
    if (fd < 0) return;
    connections_.erase(fd);
    ::close(fd);
  }

  // Starts the service, the services it depends on first (whatever their start type); the
  // reply to `waiter` follows when its dispatcher connects, or when a dependency failed.
  std::uint32_t start(const std::string& name, std::vector<std::string> arguments, int waiter,
                      std::size_t depth = 0) {
    auto found = services_.find(name);
    if (found == services_.end()) return win32::kServiceDoesNotExist;
    auto& entry = found->second;
    if (entry.delete_pending) return win32::kServiceMarkedForDelete;
    if (entry.run || entry.held_start) {
      // Noted, so a caller's attempts can be counted even when a stopped service's process is
      // still on its way out.
      entry.note("start-refused error=" + std::to_string(win32::kServiceAlreadyRunning));
      return win32::kServiceAlreadyRunning;
    }
    if (entry.config.start_type == service::kDisabled) return win32::kServiceDisabled;
    // A chain longer than the machine has services goes round in a circle.
    if (depth > services_.size()) return win32::kCircularDependency;
    bool waits = false;
    std::vector<std::string> after_exit;
    for (const std::string& dependency : entry.config.dependencies) {
      auto other = services_.find(dependency);
      if (other == services_.end() || other->second.delete_pending) {
        entry.note("start-failed error=" + std::to_string(win32::kServiceDependencyDeleted) +
                   " dependency=" + dependency);
        return win32::kServiceDependencyDeleted;
      }
      if (dependency_state(other->second) == DependencyState::running) continue;
      if (dependency_state(other->second) == DependencyState::stopped && other->second.run) {
        // A busy machine may still be reaping the process of a dependency that has stopped:
        // the dependency is started once it has gone, not refused as still running.
        after_exit.push_back(dependency);
        waits = true;
        continue;
      }
      if (dependency_state(other->second) == DependencyState::stopped) {
        const std::uint32_t code = start(dependency, {}, -1, depth + 1);
        if (code == win32::kCircularDependency) return code;
        if (code != win32::kSuccess) {
          entry.note("start-failed error=" + std::to_string(win32::kServiceDependencyFail) +
                     " dependency=" + dependency + " dependency_error=" + std::to_string(code));
          return win32::kServiceDependencyFail;
        }
      }
      waits = true;
    }
    if (waits) {
      entry.held_start = HeldStart{std::move(arguments), waiter, std::move(after_exit)};
      entry.note("start-held for dependencies");
      return win32::kSuccess;
    }
    return launch(name, entry, std::move(arguments), waiter);
  }

  enum class DependencyState { running, starting, stopped };
  static DependencyState dependency_state(const ServiceEntry& entry) {
    if (entry.held_start) return DependencyState::starting;
    if (!entry.run) return DependencyState::stopped;
    switch (entry.status.current_state) {
      case service::kRunning:
        return DependencyState::running;
      case service::kStartPending:
        return DependencyState::starting;
      default:
        return DependencyState::stopped;  // stopping or stopped: it will not serve this start
    }
  }

  // Starts each dependency of `held` whose earlier process has now gone; names in `failed` one
  // that did not start.
  void start_gone_dependencies(HeldStart& held, std::string& failed) {
    std::erase_if(held.after_exit, [&](const std::string& dependency) {
      auto other = services_.find(dependency);
      if (other != services_.end() && other->second.run) return false;
      const std::uint32_t code =
          other == services_.end() ? win32::kServiceDependencyDeleted : start(dependency, {}, -1, 1);
      if (code != win32::kSuccess) failed = dependency;
      return true;
    });
  }

  // Each held start goes on once every dependency runs, and fails once one of them has stopped.
  void settle_held_starts() {
    for (auto& [name, entry] : services_) {
      if (!entry.held_start) continue;
      bool ready = true;
      std::string failed;
      start_gone_dependencies(*entry.held_start, failed);
      for (const std::string& dependency : entry.config.dependencies) {
        const auto& waiting = entry.held_start->after_exit;
        if (std::find(waiting.begin(), waiting.end(), dependency) != waiting.end()) {
          ready = false;
          continue;
        }
        auto other = services_.find(dependency);
        const auto state = other == services_.end() ? DependencyState::stopped
                                                    : dependency_state(other->second);
        if (state == DependencyState::stopped) failed = dependency;
        if (state != DependencyState::running) ready = false;
      }
      if (!failed.empty() || shutting_down_) {
        HeldStart held = std::move(*entry.held_start);
        entry.held_start.reset();
        entry.note("start-failed error=" + std::to_string(win32::kServiceDependencyFail) +
                   " dependency=" + failed);
        finish_client(held.waiter, {"error", std::to_string(win32::kServiceDependencyFail)});
        settle_state_waiters(entry);
      } else if (ready) {
        HeldStart held = std::move(*entry.held_start);
        entry.held_start.reset();
        const std::uint32_t code = launch(name, entry, std::move(held.arguments), held.waiter);
        if (code != win32::kSuccess) {
          finish_client(held.waiter, {"error", std::to_string(code)});
          settle_state_waiters(entry);
        }
      }
    }
  }

  // Starts the service's process; the reply to `waiter` follows when its dispatcher connects.
  std::uint32_t launch(const std::string& name, ServiceEntry& entry,
                       std::vector<std::string> arguments, int waiter) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return win32_from_errno(errno);
    }
    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
      ::close(pair[0]);
      ::close(pair[1]);
      return win32_from_errno(errno);
    }
    auto log_path = logs_dir() / (name + ".log");
    std::vector<std::string> argv_text{service_image(entry.config.binary_path).value_or("")};
    argv_text.insert(argv_text.end(), entry.config.arguments.begin(), entry.config.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const gid_t group = service_group_id(name);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Child: dispatcher connection on descriptor 3, output appended to the service's log.
      ::close(pair[0]);
      ::close(exec_pipe[0]);
      int null_fd = ::open("/dev/null", O_RDONLY);
      int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (null_fd >= 0) ::dup2(null_fd, 0);
      if (log_fd >= 0) {
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
      }
      ::dup2(pair[1], 3);
      ::setenv(kDispatcherVariable, "3", 1);
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // A service with its own SID carries it as its service group (process_identity.hpp); a
      // restricted one runs with that group as its real and effective gid as well. Only the
      // superuser can set groups: a daemon run by anyone else starts services without their SID.
      if (entry.config.sid_type != service::kSidTypeNone && ::geteuid() == 0) {
        bool set = ::setgroups(1, &group) == 0;
        if (set && entry.config.sid_type == service::kSidTypeRestricted) {
          set = ::setresgid(group, group, group) == 0;
        }
        if (!set) {
          int error = errno;
          [[maybe_unused]] ssize_t n = ::write(exec_pipe[1], &error, sizeof error);
          ::_exit(127);
        }
      }
      ::execv(argv[0], argv.data());
      int error = errno;
      [[maybe_unused]] ssize_t n = ::write(exec_pipe[1], &error, sizeof error);
      ::_exit(127);
    }
    ::close(pair[1]);
    ::close(exec_pipe[1]);
    if (pid < 0) {
      ::close(pair[0]);
      ::close(exec_pipe[0]);
      return win32_from_errno(errno);
    }
    int exec_error = 0;
    ssize_t got;
    do {
      got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    ::close(exec_pipe[0]);
    if (got > 0) {
      ::close(pair[0]);
      ::waitpid(pid, nullptr, 0);
      entry.note("start-failed error=" + std::to_string(win32_from_errno(exec_error)));
      return win32_from_errno(exec_error);
    }
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    Running running;
    running.pid = pid;
    running.conn_fd = pair[0];
    running.start_arguments = {name};
    running.start_arguments.insert(running.start_arguments.end(), arguments.begin(),
                                   arguments.end());
    running.start_waiter = waiter;
    running.dispatch_deadline = Clock::now() + kDispatchTimeout;
    entry.run = std::move(running);
    ++entry.instance;
    entry.status = ServiceStatus{};
    entry.status.current_state = service::kStartPending;
    entry.restart_at.reset();
    connections_[pair[0]].service = name;
    std::string line = "started";
    for (std::size_t i = 1; i < entry.run->start_arguments.size(); ++i) {
      line += " " + entry.run->start_arguments[i];
    }
    entry.note(line);
    return win32::kSuccess;
  }

  void handle_client(int fd, const Frame& request) {
    if (!connections_[fd].trusted && connections_[fd].held.empty() &&
        !ordinary_account_may(request)) {
      return finish_client(fd, {"error", std::to_string(win32::kAccessDenied)});
    }
    const std::string& op = request[0];
    if (!connections_[fd].held.empty()) {
      // A held handle says only that it is closed.
      release_hold(fd);
      return;
    }
    if (op == "list") {
      Frame out{"ok"};
      for (const auto& [name, entry] : services_) out.push_back(name);
      return finish_client(fd, out);
    }
    if (request.size() < 2)
      return finish_client(fd, {"error", std::to_string(win32::kInvalidParameter)});
    const std::string& name = request[1];
    if (!valid_service_name(name))
      return finish_client(fd, {"error", std::to_string(win32::kInvalidName)});
    auto found = services_.find(name);

    if (op == "create" || op == "configure") {
      auto config = read_service_config(request.size() > 2 ? request[2] : std::string());
      if (!config.ok())
        return finish_client(fd, {"error", std::to_string(win32::kInvalidParameter)});
      if (auto code = check_config(config.value())) {
        return finish_client(fd, {"error", std::to_string(code)});
      }
      if (op == "create" && found != services_.end()) {
        return finish_client(fd, {"error", std::to_string(found->second.delete_pending
                                                              ? win32::kServiceMarkedForDelete
                                                              : win32::kServiceExists)});
      }
      if (op == "configure" && found == services_.end()) {
        return finish_client(fd, {"error", std::to_string(win32::kServiceDoesNotExist)});
      }
      if (!save_record(name, config.value())) {
        return finish_client(fd, {"error", std::to_string(win32::kWriteFault)});
      }
      services_[name].config = std::move(config.value());
      return finish_client(fd, {"ok"});
    }
    if (found == services_.end()) {
      return finish_client(fd, {"error", std::to_string(win32::kServiceDoesNotExist)});
    }
    auto& entry = found->second;

    if (op == "hold") {
      connections_[fd].held = name;
      return reply(fd, {"ok"});  // the connection stays: it is the handle
    }
    if (op == "query-config") return finish_client(fd, {"ok", write_service_config(entry.config)});
    if (op == "query") return finish_client(fd, query_reply(entry));
    if (op == "wait") {
      auto state = request.size() > 2 ? parse_u32(request[2]) : std::nullopt;
      auto budget_ms = request.size() > 3 ? parse_u32(request[3]) : std::nullopt;
      if (!state || !budget_ms) {
        return finish_client(fd, {"error", std::to_string(win32::kInvalidParameter)});
      }
      entry.state_waiters.push_back(
          {fd, *state, Clock::now() + std::chrono::milliseconds(*budget_ms)});
      settle_state_waiters(entry);
      return;  // answered when the state is reached, cannot be, or the budget ends
    }
    if (op == "notify") {
      auto mask = request.size() > 2 ? parse_u32(request[2]) : std::nullopt;
      std::optional<std::uint64_t> seen;
      if (request.size() > 3 && !request[3].empty()) {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(request[3].data(), request[3].data() + request[3].size(),
                                         value);
        if (ec != std::errc() || end != request[3].data() + request[3].size()) {
          return finish_client(fd, {"error", std::to_string(win32::kInvalidParameter)});
        }
        seen = value;
      }
      if (!mask) return finish_client(fd, {"error", std::to_string(win32::kInvalidParameter)});
      entry.notify_waiters.push_back({fd, *mask, seen});
      settle_state_waiters(entry);
      return;  // answered when the service enters a state of the mask or its instance changes
    }
    if (op == "history") {
      Frame out{"ok"};
      out.insert(out.end(), entry.history.begin(), entry.history.end());
      return finish_client(fd, out);
    }
    if (op == "start") {
      std::vector<std::string> arguments(request.begin() + 2, request.end());
      auto code = start(name, std::move(arguments), fd);
      if (code != win32::kSuccess) return finish_client(fd, {"error", std::to_string(code)});
      return;  // answered when the dispatcher connects
    }
    if (op == "delete") {
      // As on Windows, an open handle keeps a deleted service, stopped or not, until it closes.
      if (entry.run || held(name)) {
        if (!write_file_atomically(deletion_mark(name), "", 0644).ok()) {
          return finish_client(fd, {"error", std::to_string(win32::kAccessDenied)});
        }
        entry.delete_pending = true;
        settle_state_waiters(entry);
      } else {
        erase_service(name);
      }
      return finish_client(fd, {"ok"});
    }
    if (op == "stop" || op == "control") {
      if (!entry.run || !entry.run->dispatched || entry.status.current_state == service::kStopped) {
        return finish_client(fd, {"error", std::to_string(win32::kServiceNotActive)});
      }
      std::uint32_t control = service::kControlStop;
      std::uint32_t event_type = 0;
      std::string data;
      if (op == "stop") {
        auto state = entry.status.current_state;
        if (state == service::kStartPending || state == service::kStopPending) {
          return finish_client(fd, {"error", std::to_string(win32::kServiceCannotAcceptControl)});
        }
        if ((entry.status.controls_accepted & service::kAcceptStop) == 0) {
          return finish_client(fd, {"error", std::to_string(win32::kInvalidServiceControl)});
        }
      } else {
        auto c = request.size() > 2 ? parse_u32(request[2]) : std::nullopt;
        auto e = request.size() > 3 ? parse_u32(request[3]) : std::optional<std::uint32_t>(0);
        if (!c || !e) return finish_client(fd, {"error", std::to_string(win32::kInvalidParameter)});
        control = *c;
        event_type = *e;
        if (request.size() > 4) data = request[4];
      }
      if (!write_frame(entry.run->conn_fd,
                       {"control", std::to_string(control), std::to_string(event_type), data})
               .ok()) {
        return finish_client(fd, {"error", std::to_string(win32::kBrokenPipe)});
      }
      entry.run->control_waiters.push_back({fd, control, event_type});
      return;  // answered when the handler answers
    }
    finish_client(fd, {"error", std::to_string(win32::kInvalidFunction)});
  }

  static Frame query_reply(const ServiceEntry& entry) {
    Frame out{"ok"};
    auto fields = status_fields(entry.status);
    out.insert(out.end(), fields.begin(), fields.end());
    // As on Windows, a service that reported stopped carries no process, even while its
    // process is still on its way out, and a kernel driver never does: its stand-in program is
    // the driver, not a service process.
    const bool has_process = entry.run && entry.status.current_state != service::kStopped &&
                             entry.config.service_type != service::kKernelDriver;
    out.push_back(std::to_string(has_process ? entry.run->pid : 0));
    return out;
  }

  // A stopped service with no restart coming reaches no other state by itself.
  static bool can_reach(const ServiceEntry& entry, std::uint32_t state) {
    return state == service::kStopped || entry.run.has_value() || entry.held_start.has_value() ||
           entry.restart_at.has_value();
  }

  // The notification bit of the service's state: one bit per state from stopped (1) to paused
  // (0x40), and delete pending (0x200) while it is marked for deletion.
  static std::uint32_t notify_bits(const ServiceEntry& entry) {
    std::uint32_t bits = 0;
    const auto state = entry.status.current_state;
    if (state >= service::kStopped && state <= service::kPaused) bits = 1u << (state - 1);
    if (!entry.run && state != service::kStopped) bits = 1;  // never started: stopped
    if (entry.delete_pending) bits |= 0x200;
    return bits;
  }

  void settle_notify_waiters(ServiceEntry& entry) {
    std::vector<NotifyWaiter> waiting;
    for (const auto& waiter : entry.notify_waiters) {
      const bool moved = waiter.seen_instance && *waiter.seen_instance != entry.instance;
      if (moved || (waiter.mask & notify_bits(entry)) != 0) {
        Frame out = query_reply(entry);
        out.push_back(std::to_string(entry.instance));
        finish_client(waiter.client_fd, out);
      } else {
        waiting.push_back(waiter);
      }
    }
    entry.notify_waiters = std::move(waiting);
  }

  void settle_state_waiters(ServiceEntry& entry) {
    settle_notify_waiters(entry);
    const auto now = Clock::now();
    std::vector<StateWaiter> waiting;
    for (const auto& waiter : entry.state_waiters) {
      if (entry.status.current_state == waiter.state) {
        finish_client(waiter.client_fd, query_reply(entry));
      } else if (!can_reach(entry, waiter.state)) {
        finish_client(waiter.client_fd, {"error", std::to_string(win32::kServiceNotActive)});
      } else if (now >= waiter.deadline) {
        finish_client(waiter.client_fd, {"error", std::to_string(win32::kTimeout)});
      } else {
        waiting.push_back(waiter);
      }
    }
    entry.state_waiters = std::move(waiting);
  }

  bool held(const std::string& name) const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [&](const auto& item) { return item.second.held == name; });
  }

  // As on Windows, a service deleted while it ran goes once its process has ended and its last
  // handle is closed.
  void settle_deletion(const std::string& name) {
    auto found = services_.find(name);
    if (found == services_.end() || !found->second.delete_pending) return;
    if (found->second.run || held(name)) return;
    erase_service(name);
  }

  void release_hold(int fd) {
    const std::string name = connections_[fd].held;
    finish_client(fd, {"ok"});
    settle_deletion(name);
  }

  void erase_service(const std::string& name) {
    if (const auto& held = services_[name].held_start) {
      finish_client(held->waiter, {"error", std::to_string(win32::kServiceDoesNotExist)});
    }
    for (const auto& waiter : services_[name].state_waiters) {
      finish_client(waiter.client_fd, {"error", std::to_string(win32::kServiceDoesNotExist)});
    }
    for (const auto& waiter : services_[name].notify_waiters) {
      finish_client(waiter.client_fd, {"error", std::to_string(win32::kServiceDoesNotExist)});
    }
    std::error_code ec;
    std::filesystem::remove(records_dir() / (name + ".json"), ec);
    std::filesystem::remove(deletion_mark(name), ec);
    services_.erase(name);
  }

  void handle_service(const std::string& name, const Frame& message) {
    auto& entry = services_[name];
    if (!entry.run) return;
    auto& run = *entry.run;
    const std::string& kind = message[0];
    if (kind == "dispatch") {
      bool implemented = std::find(message.begin() + 1, message.end(), name) != message.end();
      if (!implemented) {
        (void)write_frame(run.conn_fd, {"refuse", std::to_string(win32::kServiceNotInExe)});
        finish_client(run.start_waiter, {"error", std::to_string(win32::kServiceNotInExe)});
        run.start_waiter = -1;
        return;
      }
      Frame start{"start"};
      start.insert(start.end(), run.start_arguments.begin(), run.start_arguments.end());
      (void)write_frame(run.conn_fd, start);
      run.dispatched = true;
      if (entry.config.service_type == service::kKernelDriver && run.start_waiter >= 0) {
        run.load_deadline = Clock::now() + kDriverLoadTimeout;
        return;
      }
      finish_client(run.start_waiter, {"ok", std::to_string(run.pid)});
      run.start_waiter = -1;
    } else if (kind == "status") {
      ServiceStatus s;
      std::uint32_t* fields[] = {&s.service_type,
                                 &s.current_state,
                                 &s.controls_accepted,
                                 &s.win32_exit_code,
                                 &s.service_specific_exit_code,
                                 &s.check_point,
                                 &s.wait_hint};
      bool parsed = message.size() == 8;
      for (std::size_t i = 0; parsed && i < 7; ++i) {
        auto v = parse_u32(message[i + 1]);
        parsed = v.has_value();
        if (v) *fields[i] = *v;
      }
      std::uint32_t code = win32::kSuccess;
      if (!parsed || s.current_state < service::kStopped || s.current_state > service::kPaused) {
        code = win32::kInvalidData;
      } else if (auto fault =
                     injected_fault("SetServiceStatus." + std::to_string(s.current_state))) {
        code = *fault;
      }
      if (code == win32::kSuccess) {
        if (s.current_state == service::kStopped &&
            entry.status.current_state != service::kStopped) {
          ++entry.instance;
        }
        entry.status = s;
        entry.note(status_line("status", s));
        answer_driver_start(entry);
        settle_state_waiters(entry);
      } else {
        entry.note("status-failed state=" + std::to_string(s.current_state) +
                   " error=" + std::to_string(code));
      }
      (void)write_frame(run.conn_fd, {"status-reply", std::to_string(code)});
    } else if (kind == "answer" && !run.control_waiters.empty()) {
      Waiter waiter = run.control_waiters.front();
      run.control_waiters.pop_front();
      std::string answer = message.size() > 1 ? message[1] : "0";
      entry.note("control code=" + std::to_string(waiter.control) +
                 " event=" + std::to_string(waiter.event_type) + " answer=" + answer);
      Frame out{"ok", answer};
      auto fields = status_fields(entry.status);
      out.insert(out.end(), fields.begin(), fields.end());
      finish_client(waiter.client_fd, out);
    }
  }

  // A driver that reports running has loaded; one that reports stopped failed to load, with the
  // code it reported.
  void answer_driver_start(ServiceEntry& entry) {
    auto& run = *entry.run;
    if (run.start_waiter < 0 || !run.dispatched) return;
    const auto state = entry.status.current_state;
    if (state == service::kRunning) {
      finish_client(run.start_waiter, {"ok", std::to_string(run.pid)});
    } else if (state == service::kStopped) {
      const std::uint32_t code = entry.status.win32_exit_code != win32::kSuccess
                                     ? entry.status.win32_exit_code
                                     : win32::kProcessAborted;
      finish_client(run.start_waiter, {"error", std::to_string(code)});
    } else {
      return;
    }
    run.start_waiter = -1;
    run.load_deadline = base::kNoDeadline;
  }

  void on_exit(const std::string& name, int wait_status) {
    auto& entry = services_[name];
    if (!entry.run) return;
    auto run = std::move(*entry.run);
    entry.run.reset();
    if (entry.status.current_state != service::kStopped) ++entry.instance;
    if (WIFSIGNALED(wait_status)) {
      entry.note("exited signal=" + std::to_string(WTERMSIG(wait_status)));
    } else {
      entry.note("exited code=" + std::to_string(WEXITSTATUS(wait_status)));
    }
    bool crashed = entry.status.current_state != service::kStopped;
    if (crashed) {
      entry.status = ServiceStatus{};
      entry.status.win32_exit_code = win32::kProcessAborted;
    }
    finish_client(run.start_waiter, {"error", std::to_string(win32::kServiceRequestTimeout)});
    for (const auto& waiter : run.control_waiters) {
      finish_client(waiter.client_fd, {"error", std::to_string(win32::kBrokenPipe)});
    }
    close_connection(run.conn_fd);
    if (shutting_down_) {
      std::cout << "shutdown " << name << ": " << status_line("final", entry.status) << std::endl;
    }
    if (entry.delete_pending) {
      settle_state_waiters(entry);
      settle_deletion(name);
      return;
    }
    bool failed = crashed || (entry.config.failure_actions_on_non_crash_failures &&
                              entry.status.win32_exit_code != win32::kSuccess);
    if (failed && !entry.config.failure_actions.empty()) apply_failure_action(entry);
    settle_state_waiters(entry);
  }

  void apply_failure_action(ServiceEntry& entry) {
    auto now = Clock::now();
    if (entry.last_failure && entry.config.reset_period_s > 0 &&
        now - *entry.last_failure >= std::chrono::seconds(entry.config.reset_period_s)) {
      entry.failure_count = 0;
    }
    entry.last_failure = now;
    if (entry.failure_count < UINT32_MAX) ++entry.failure_count;
    const auto& actions = entry.config.failure_actions;
    const auto& action = actions[std::min<std::size_t>(entry.failure_count, actions.size()) - 1];
    std::string line = "failure-action count=" + std::to_string(entry.failure_count) +
                       " type=" + std::to_string(action.type) +
                       " delay_ms=" + std::to_string(action.delay_ms);
    if (action.type == service::kActionRestart) {
      entry.restart_at = now + std::chrono::milliseconds(action.delay_ms);
    } else if (action.type != service::kActionNone) {
      line += " not-carried-out";  // the model neither reboots nor runs commands
    }
    entry.note(line);
  }

  void reap_children() {
    for (;;) {
      int wait_status = 0;
      pid_t pid = ::waitpid(-1, &wait_status, WNOHANG);
      if (pid <= 0) return;
      for (auto& [name, entry] : services_) {
        if (entry.run && entry.run->pid == pid) {
          on_exit(name, wait_status);
          break;
        }
      }
    }
  }

  void run_timers() {
    auto now = Clock::now();
    for (auto& [name, entry] : services_) {
      if (entry.run && !entry.run->dispatched && now >= entry.run->dispatch_deadline) {
        entry.note("dispatch-timeout");
        ::kill(entry.run->pid, SIGKILL);
        entry.run->dispatch_deadline = base::kNoDeadline;
      }
      if (entry.run && now >= entry.run->load_deadline) {
        entry.note("load-timeout");
        finish_client(entry.run->start_waiter,
                      {"error", std::to_string(win32::kServiceRequestTimeout)});
        entry.run->start_waiter = -1;
        entry.run->load_deadline = base::kNoDeadline;
      }
      if (!entry.run && entry.restart_at && now >= *entry.restart_at) {
        entry.restart_at.reset();
        auto code = start(name, {}, -1);
        if (code != win32::kSuccess) entry.note("restart-failed error=" + std::to_string(code));
      }
      if (!entry.state_waiters.empty()) settle_state_waiters(entry);
    }
  }

  void begin_shutdown() {
    shutting_down_ = true;
    shutdown_deadline_ = Clock::now() + kShutdownBudget;
    for (auto& [name, entry] : services_) {
      entry.restart_at.reset();
      if (!entry.run || !entry.run->dispatched) continue;
      std::uint32_t control = 0;
      if (entry.status.controls_accepted & service::kAcceptPreshutdown) {
        control = service::kControlPreshutdown;
      } else if (entry.status.controls_accepted & service::kAcceptShutdown) {
        control = service::kControlShutdown;
      }
      if (control != 0 &&
          write_frame(entry.run->conn_fd, {"control", std::to_string(control), "0", ""}).ok()) {
        entry.run->control_waiters.push_back({-1, control, 0});
      }
    }
  }

  // Milliseconds until the nearest timer (dispatch deadline, restart, state wait, shutdown
  // budget), or -1 when none is set: the loop sleeps in poll() only until there is work.
  int next_timeout_ms() const {
    auto nearest = base::kNoDeadline;
    for (const auto& [name, entry] : services_) {
      if (entry.run && !entry.run->dispatched) {
        nearest = std::min(nearest, entry.run->dispatch_deadline);
      }
      if (entry.run) nearest = std::min(nearest, entry.run->load_deadline);
      if (!entry.run && entry.restart_at) nearest = std::min(nearest, *entry.restart_at);
      for (const auto& waiter : entry.state_waiters) nearest = std::min(nearest, waiter.deadline);
    }
    if (shutting_down_) nearest = std::min(nearest, shutdown_deadline_);
    if (nearest == base::kNoDeadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
  }

  bool any_running() const {
    return std::any_of(services_.begin(), services_.end(),
                       [](const auto& item) { return item.second.run.has_value(); });
  }

  void loop() {
    for (;;) {
      if (shutting_down_) {
        if (!any_running()) return;
        if (Clock::now() >= shutdown_deadline_) {
          for (auto& [name, entry] : services_) {
            if (!entry.run) continue;
            std::cout << "shutdown " << name << ": killed after the shutdown budget" << std::endl;
            ::kill(entry.run->pid, SIGKILL);
          }
          shutdown_deadline_ = base::kNoDeadline;
        }
      }
      std::vector<pollfd> fds;
      fds.push_back({g_signal_pipe[0], POLLIN, 0});
      if (!shutting_down_) fds.push_back({listen_fd_, POLLIN, 0});
      for (const auto& [fd, connection] : connections_) {
        if (!connection.drained) fds.push_back({fd, POLLIN, 0});
      }
      int ready = ::poll(fds.data(), fds.size(), next_timeout_ms());
      if (ready < 0 && errno != EINTR) return;
      for (const auto& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == g_signal_pipe[0]) {
          char signals[64];
          ssize_t n = ::read(g_signal_pipe[0], signals, sizeof signals);
          for (ssize_t i = 0; i < n; ++i) {
            if ((signals[i] == SIGTERM || signals[i] == SIGINT) && !shutting_down_)
              begin_shutdown();
          }
          reap_children();
        } else if (p.fd == listen_fd_) {
          int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (client >= 0) connections_[client].trusted = trusted_peer(client);
        } else {
          read_connection(p.fd);
        }
      }
      reap_children();
      run_timers();
      settle_held_starts();
    }
  }

  void read_connection(int fd) {
    auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      // A dispatcher connection stays until its process exits; a client is simply gone.
      if (found->second.service.empty()) {
        const std::string held_name = found->second.held;
        forget_waiter(fd);
        close_connection(fd);
        if (!held_name.empty()) settle_deletion(held_name);
      } else {
        found->second.drained = true;
      }
      return;
    }
    found->second.in.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      auto again = connections_.find(fd);
      if (again == connections_.end()) return;
      auto frame = take_frame(again->second.in);
      if (!frame.ok()) {
        if (again->second.service.empty()) close_connection(fd);
        return;
      }
      if (!frame.value()) return;
      if (frame.value()->empty()) continue;
      std::string service = again->second.service;
      if (service.empty()) {
        handle_client(fd, *frame.value());
      } else {
        handle_service(service, *frame.value());
      }
    }
  }

  void forget_waiter(int fd) {
    for (auto& [name, entry] : services_) {
      std::erase_if(entry.state_waiters,
                    [fd](const StateWaiter& waiter) { return waiter.client_fd == fd; });
      std::erase_if(entry.notify_waiters,
                    [fd](const NotifyWaiter& waiter) { return waiter.client_fd == fd; });
      if (entry.held_start && entry.held_start->waiter == fd) entry.held_start->waiter = -1;
      if (!entry.run) continue;
      if (entry.run->start_waiter == fd) entry.run->start_waiter = -1;
      for (auto& waiter : entry.run->control_waiters) {
        if (waiter.client_fd == fd) waiter.client_fd = -1;
      }
    }
  }

  std::filesystem::path root_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  bool shutting_down_ = false;
  Clock::time_point shutdown_deadline_;
  std::map<std::string, ServiceEntry> services_;
  std::map<int, Connection> connections_;
};

}  // namespace

int run_service_manager_daemon() {
  auto root = machine_root();
  if (!root.ok()) {
    std::cerr << "service-manager: " << root.error().message << '\n';
    return 1;
  }
  return Daemon(root.value()).run();
}

}  // namespace quorvan::platform
