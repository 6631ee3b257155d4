#include "platform/processes/session_mutex.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/files/machine_root.hpp"
#include "platform/processes/process_identity.hpp"

namespace quorvan::platform {
namespace {

Win32Error from_errno(int error) { return Win32Error{win32_from_errno(error)}; }

int open_lock(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Held while a creation decides whether the mutex exists, so two creators never both see none.
class GuardLock {
 public:
  explicit GuardLock(int descriptor) : descriptor_(descriptor) {
    while (::flock(descriptor_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~GuardLock() { ::close(descriptor_); }
  GuardLock(const GuardLock&) = delete;
  GuardLock& operator=(const GuardLock&) = delete;

 private:
  int descriptor_;
};

}  // namespace

SessionMutex::SessionMutex(SessionMutex&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}
SessionMutex& SessionMutex::operator=(SessionMutex&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}
SessionMutex::~SessionMutex() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

namespace {

// The folder of this login session's mutexes and the mutex's file name in it.
base::Result<std::pair<std::filesystem::path, std::string>, Win32Error> session_object(
    std::string_view name) {
  constexpr std::string_view prefix = "Local\\";
  if (name.substr(0, prefix.size()) != prefix) return base::fail(Win32Error{win32::kInvalidName});
  std::string_view leaf = name.substr(prefix.size());
  if (leaf.empty() || leaf.find_first_of("\\/") != std::string_view::npos || leaf.front() == '.') {
    return base::fail(Win32Error{win32::kInvalidName});
  }
  auto root = machine_root();
  if (!root) return base::fail(Win32Error{win32::kPathNotFound});
  std::uint32_t session = 0;
  if (auto self = ProcessHandle::open(current_process_id())) {
    if (auto token = query_process_token(*self)) session = token->session_id;
  }
  return std::pair{*root / "session-objects" / std::to_string(session), std::string(leaf)};
}

}  // namespace

base::Result<SessionMutex::Created, Win32Error> SessionMutex::create(std::string_view name) {
  if (auto fault = injected_fault("CreateMutexW")) return base::fail(Win32Error{*fault});
  auto object = session_object(name);
  if (!object) return base::fail(object.error());
  const auto& [folder, leaf] = *object;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return base::fail(from_errno(error.value()));

  int guard = open_lock(folder / (leaf + ".guard"));
  if (guard < 0) return base::fail(from_errno(errno));
  GuardLock held(guard);
  int descriptor = open_lock(folder / leaf);
  if (descriptor < 0) return base::fail(from_errno(errno));
  // Under the guard only creators take the exclusive lock, and only for this test: getting it
  // means no handle is open anywhere.
  bool existed = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0;
  if (::flock(descriptor, LOCK_SH) != 0) {
    int failure = errno;
    ::close(descriptor);
    return base::fail(from_errno(failure));
  }
  return Created{SessionMutex(descriptor), existed};
}

base::Result<bool, Win32Error> SessionMutex::held(std::string_view name) {
  if (auto fault = injected_fault("OpenMutexW")) return base::fail(Win32Error{*fault});
  auto object = session_object(name);
  if (!object) return base::fail(object.error());
  const auto& [folder, leaf] = *object;
  const int descriptor = ::open((folder / leaf).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor < 0) {
    if (errno == ENOENT) return false;
    return base::fail(from_errno(errno));
  }
  // Every handle holds a shared lock: the exclusive one is free only while none is open.
  const bool holder = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0;
  ::close(descriptor);
  return holder;
}

base::Result<bool, Win32Error> SessionMutex::await_free(
    std::string_view name, std::chrono::steady_clock::time_point deadline) {
  auto object = session_object(name);
  if (!object) return base::fail(object.error());
  const auto& [folder, leaf] = *object;
  // A holder's handle closing, its process's end included, closes the mutex's file.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return base::fail(from_errno(errno));
  const bool watched =
      ::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DELETE) >= 0;
  for (;;) {
    auto holder = held(name);
    if (!holder || !*holder) {
      ::close(watch);
      if (!holder) return base::fail(holder.error());
      return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !watched) {
      ::close(watch);
      return false;
    }
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) > 0) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
}

}  // namespace quorvan::platform
