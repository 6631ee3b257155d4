#include "platform/processes/window_list.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/files/machine_root.hpp"
#include "platform/processes/process_identity.hpp"
#include "served_name.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kFolder = "windows";

std::uint32_t own_session() {
  auto self = ProcessHandle::open(current_process_id());
  if (!self) return 0;
  auto token = query_process_token(*self);
  return token ? token->session_id : 0;
}

std::optional<fs::path> list_folder() {
  auto root = machine_root();
  if (!root) return std::nullopt;
  return *root / std::string(kFolder);
}

bool process_runs(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

std::optional<std::string> socket_of(std::string_view key) {
  auto path = object_socket_path(kFolder, std::string(key) + ".sock", false);
  if (!path) return std::nullopt;
  return *path;
}

}  // namespace

struct WindowListEntry::Impl {
  fs::path record;
  std::string socket_path;
  int listener = -1;
  int stop = -1;
  Deliver deliver;
  std::thread server;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      char kind = 0;
      if (::read(peer, &kind, 1) == 1 &&
          (kind == static_cast<char>(WindowMessage::null) ||
           kind == static_cast<char>(WindowMessage::restore) ||
           kind == static_cast<char>(WindowMessage::close) ||
           kind == static_cast<char>(WindowMessage::query_end_session) ||
           kind == static_cast<char>(WindowMessage::end_session))) {
        if (deliver(static_cast<WindowMessage>(kind))) {
          char done = 'A';
          (void)::send(peer, &done, 1, MSG_NOSIGNAL);
        }
      }
      ::close(peer);
    }
  }

  ~Impl() {
    if (server.joinable()) {
      std::uint64_t one = 1;
      (void)::write(stop, &one, sizeof one);
      server.join();
    }
    std::error_code ignored;
    if (!record.empty()) fs::remove(record, ignored);
    if (!socket_path.empty()) ::unlink(socket_path.c_str());
    if (listener >= 0) ::close(listener);
    if (stop >= 0) ::close(stop);
  }
};

WindowListEntry::WindowListEntry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowListEntry::~WindowListEntry() = default;

base::Result<std::unique_ptr<WindowListEntry>> WindowListEntry::enter(std::string_view title,
                                                                      Deliver deliver) {
  auto folder = list_folder();
  if (!folder) return base::fail("the desktop's window list is not available: no machine root");
  static std::atomic<std::uint32_t> serial{0};
  std::string key = std::to_string(own_session()) + "-" + std::to_string(current_process_id()) +
                    "-" + std::to_string(++serial);
  auto path = object_socket_path(kFolder, key + ".sock");
  if (!path) return base::fail("the window's socket path is not available");
  auto impl = std::make_unique<Impl>();
  impl->deliver = std::move(deliver);
  impl->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  impl->stop = ::eventfd(0, EFD_CLOEXEC);
  if (impl->listener < 0 || impl->stop < 0) return base::fail("the window's socket cannot be made");
  ::unlink(path->c_str());
  const int err = bind_unix(impl->listener, *path);
  if (err != 0 || ::listen(impl->listener, 8) != 0) {
    return base::fail(std::string("the window's socket cannot listen: ") +
                      std::strerror(err != 0 ? err : errno));
  }
  impl->socket_path = *path;
  // The record is written whole beside its place, then renamed in: a lister never reads half.
  fs::path record = *folder / (key + ".window");
  fs::path temporary = *folder / (key + ".window.tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << title;
    if (!out.flush()) return base::fail("the window's record cannot be written");
  }
  std::error_code error;
  fs::rename(temporary, record, error);
  if (error) return base::fail("the window's record cannot be written: " + error.message());
  impl->record = record;
  impl->server = std::thread([raw = impl.get()] { raw->serve(); });
  return std::unique_ptr<WindowListEntry>(new WindowListEntry(std::move(impl)));
}

std::vector<ListedWindow> list_windows() {
  std::vector<ListedWindow> windows;
  auto folder = list_folder();
  if (!folder) return windows;
  std::string session = std::to_string(own_session()) + "-";
  std::error_code error;
  for (const auto& item : fs::directory_iterator(*folder, error)) {
    std::string name = item.path().filename().string();
    if (item.path().extension() != ".window" || name.rfind(session, 0) != 0) continue;
    std::string key = name.substr(0, name.size() - std::string_view(".window").size());
    std::uint32_t pid = 0;
    try {
      pid = static_cast<std::uint32_t>(std::stoul(key.substr(session.size())));
    } catch (...) {
      continue;
    }
    if (!process_runs(pid)) continue;
    std::ifstream in(item.path(), std::ios::binary);
    std::stringstream title;
    title << in.rdbuf();
    windows.push_back({title.str(), pid, key});
  }
  return windows;
}

std::optional<ListedWindow> find_window(std::string_view title,
                                        std::chrono::steady_clock::time_point deadline) {
  auto folder = list_folder();
  if (!folder) return std::nullopt;
  std::error_code ignored;
  fs::create_directories(*folder, ignored);
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0) {
    (void)::inotify_add_watch(watch, folder->c_str(), IN_MOVED_TO | IN_CREATE | IN_DELETE);
  }
  std::optional<ListedWindow> found;
  for (;;) {
    for (auto& window : list_windows()) {
      if (window.title == title) {
        found = std::move(window);
        break;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (found || now >= deadline || watch < 0) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fd{watch, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) > 0) {
      char drain[4096];
      while (::read(watch, drain, sizeof drain) > 0) {
      }
    }
  }
  if (watch >= 0) ::close(watch);
  return found;
}

WindowAnswer send_window_message(const ListedWindow& window, WindowMessage message,
                                 std::chrono::milliseconds timeout) {
  auto path = socket_of(window.key);
  if (!path) return WindowAnswer::gone;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return WindowAnswer::gone;
  WindowAnswer answer = WindowAnswer::gone;
  char kind = static_cast<char>(message);
  if (connect_unix_at(fd, *path) == 0 &&
      ::send(fd, &kind, 1, MSG_NOSIGNAL) == 1) {
    pollfd wait{fd, POLLIN, 0};
    auto limit = std::min<std::chrono::milliseconds::rep>(timeout.count(), 0x7FFFFFFF);
    int ready = ::poll(&wait, 1, static_cast<int>(limit));
    char reply = 0;
    if (ready == 0) {
      answer = WindowAnswer::timed_out;
    } else if (ready > 0 && ::read(fd, &reply, 1) == 1 && reply == 'A') {
      answer = WindowAnswer::answered;
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace quorvan::platform
