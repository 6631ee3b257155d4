/*
 * Models a named, session-local mutex with flock on files below the machine root.
 * SessionMutex::create checks the name, chooses a folder by session id and, under a per-name guard
 * lock, tests whether another handle is open before taking a shared lock on the mutex file. That
 * shared lock lasts as long as the descriptor the SessionMutex owns, so the lock, not the file,
 * shows that the mutex exists. Nothing here removes the files when the last handle closes.
 */
#include "platform/session_mutex.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/machine_root.hpp"
#include "platform/process_identity.hpp"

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
  // Closing the descriptor also drops the flock, so there is no separate unlock.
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
    // Closing the old descriptor gives up this object's share in its former mutex before it takes
    // over the other's.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}
SessionMutex::~SessionMutex() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

base::Result<SessionMutex::Created, Win32Error> SessionMutex::create(std::string_view name) {
  if (auto fault = injected_fault("CreateMutexW")) return base::fail(Win32Error{*fault});
  constexpr std::string_view prefix = "Local\\";
  if (name.substr(0, prefix.size()) != prefix) return base::fail(Win32Error{win32::kInvalidName});
  std::string_view leaf = name.substr(prefix.size());
  if (leaf.empty() || leaf.find_first_of("\\/") != std::string_view::npos || leaf.front() == '.') {
    return base::fail(Win32Error{win32::kInvalidName});
  }
  auto root = machine_root();
  if (!root) return base::fail(Win32Error{win32::kPathNotFound});
  // Stays 0 when the process or its token cannot be queried, so creation goes on in the folder of
  // session 0.
  std::uint32_t session = 0;
  if (auto self = ProcessHandle::open(current_process_id())) {
    if (auto token = query_process_token(*self)) session = token->session_id;
  }
  auto folder = *root / "session-objects" / std::to_string(session);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return base::fail(from_errno(error.value()));

  int guard = open_lock(folder / (std::string(leaf) + ".guard"));
  if (guard < 0) return base::fail(from_errno(errno));
  GuardLock held(guard);
  int descriptor = open_lock(folder / std::string(leaf));
  if (descriptor < 0) return base::fail(from_errno(errno));
  // Under the guard only creators take the exclusive lock, and only for this test: getting it
  // means no handle is open anywhere.
  bool existed = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0;
  // flock converts a lock the descriptor already holds, so a first creator steps down from
  // exclusive to shared here, and a later one joins the holders.
  if (::flock(descriptor, LOCK_SH) != 0) {
    // Saved first because close may overwrite errno.
    int failure = errno;
    ::close(descriptor);
    return base::fail(from_errno(failure));
  }
  return Created{SessionMutex(descriptor), existed};
}

}  // namespace quorvan::platform
