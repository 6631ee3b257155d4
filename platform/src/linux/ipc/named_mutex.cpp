#include "platform/ipc/named_mutex.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/files/machine_root.hpp"

namespace quorvan::platform {

// The mutex lives in a small file under the root's "mutex" folder, mapped shared by every
// process that opens it: a process-shared robust mutex, so a holder's death reads as abandoned.
struct NamedMutex::Impl {
  pthread_mutex_t* mutex = nullptr;

  ~Impl() {
    if (mutex) ::munmap(mutex, sizeof(pthread_mutex_t));
  }
};

namespace {

Win32Error from_errno(int error) { return Win32Error{win32_from_errno(error)}; }

// A file holding an initialised mutex, made whole beside its place and linked in, so an opener
// never sees a half-made one.
base::Result<int, Win32Error> make_mutex_file(const std::string& path, mode_t mode) {
  std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(from_errno(errno));
  int error = 0;
  void* mapped = MAP_FAILED;
  if (::fchmod(fd, mode) != 0 || ::ftruncate(fd, sizeof(pthread_mutex_t)) != 0) {
    error = errno;
  } else {
    mapped = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) error = errno;
  }
  if (error == 0) {
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    error = ::pthread_mutex_init(static_cast<pthread_mutex_t*>(mapped), &attributes);
    ::pthread_mutexattr_destroy(&attributes);
    ::munmap(mapped, sizeof(pthread_mutex_t));
  }
  if (error == 0 && ::link(temporary.c_str(), path.c_str()) != 0) error = errno;
  ::unlink(temporary.c_str());
  ::close(fd);
  if (error != 0) return base::fail(from_errno(error));
  return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
}

// A descriptor that allows only LocalSystem and the administrators: the model runs both as root,
// so such a mutex is a file only its owner may open. Any other allowed trustee opens it to every
// local user, as the product's descriptors grant those to authenticated users.
bool administrators_only(const ObjectSecurity& security) {
  if (!security.dacl_present) return false;
  const Sid system = local_system_sid();
  const auto administrators = sid_from_string("S-1-5-32-544");
  for (const auto& entry : security.dacl) {
    if (entry.type != kAccessAllowedAceType) continue;
    if (entry.sid != system && (!administrators.ok() || entry.sid != administrators.value())) {
      return false;
    }
  }
  return true;
}

}  // namespace

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() = default;

base::Result<NamedMutex, Win32Error> NamedMutex::create(std::string_view name,
                                                        const ObjectSecurity& security) {
  const bool restricted = administrators_only(security);
  if (auto fault = injected_fault("CreateMutexExW")) return base::fail(Win32Error{*fault});
  constexpr std::string_view prefix = "Global\\";
  if (name.substr(0, prefix.size()) != prefix) return base::fail(Win32Error{win32::kInvalidName});
  std::string_view leaf = name.substr(prefix.size());
  if (leaf.empty() || leaf.find_first_of("\\/") != std::string_view::npos || leaf.front() == '.') {
    return base::fail(Win32Error{win32::kInvalidName});
  }
  auto path = object_socket_path("mutex", leaf, true);
  if (!path) return base::fail(Win32Error{path.error()});
  int fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    auto made = make_mutex_file(*path, restricted ? 0600 : 0666);
    if (!made && made.error().code == win32::kAlreadyExists) {
      fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);  // another process won
    } else if (!made) {
      return base::fail(made.error());
    } else {
      fd = *made;
    }
  }
  if (fd < 0) return base::fail(from_errno(errno));
  struct stat info {};
  void* mapped = MAP_FAILED;
  const bool stat_ok = ::fstat(fd, &info) == 0;
  // A mutex only administrators may use was made by one of them and is open to nobody else;
  // another account's file of that name is a squatter's, which would let it hold the mutex.
  if (restricted && stat_ok && ((info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & 077) != 0)) {
    ::close(fd);
    return base::fail(Win32Error{win32::kAccessDenied});
  }
  if (stat_ok && info.st_size == static_cast<off_t>(sizeof(pthread_mutex_t))) {
    mapped = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (mapped == MAP_FAILED) return base::fail(Win32Error{win32::kInvalidHandle});
  auto impl = std::make_unique<Impl>();
  impl->mutex = static_cast<pthread_mutex_t*>(mapped);
  return NamedMutex(std::move(impl));
}

base::Result<NamedMutex::Wait, Win32Error> NamedMutex::wait(std::chrono::milliseconds timeout) {
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>((ms % 1000) * 1'000'000);
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1'000'000'000;
  }
  int result = ::pthread_mutex_clocklock(impl_->mutex, CLOCK_MONOTONIC, &until);
  if (result == 0) return Wait::acquired;
  if (result == EOWNERDEAD) {
    ::pthread_mutex_consistent(impl_->mutex);
    return Wait::abandoned;
  }
  if (result == ETIMEDOUT) return Wait::timed_out;
  return base::fail(from_errno(result));
}

base::Result<void, Win32Error> NamedMutex::release() {
  if (::pthread_mutex_unlock(impl_->mutex) != 0) return base::fail(Win32Error{win32::kNotOwner});
  return {};
}

}  // namespace quorvan::platform
