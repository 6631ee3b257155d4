// Open-file-description locks: owned by the open, not the process, so two opens in one process
// exclude each other as two handles do, and the lock goes when the last descriptor of the open
// is closed. A waiting lock is the kernel's own wait (F_OFD_SETLKW); its deadline is a timer of
// the waiting thread whose signal interrupts the wait. A write lock needs a descriptor open for
// writing, while LockFile needs only read access: an open only for reading takes the lock of the
// whole file (flock), which is owned by the open the same way and excludes every other such lock.

#include "platform/files/file_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/win32_error.hpp"

namespace quorvan::platform {

namespace {

struct flock range_lock(std::uint64_t offset, std::uint64_t length) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;
  return lock;
}

std::uint32_t lock_error(int error) {
  if (error == EAGAIN || error == EACCES) return win32::kLockViolation;
  if (error == EBADF) return win32::kInvalidHandle;
  return win32::kGenFailure;
}

// The signal that ends a waiting lock at its deadline: handled by doing nothing, without
// SA_RESTART, so the interrupted wait returns EINTR.
int deadline_signal() {
  return SIGRTMIN + 3;
}

void install_deadline_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(deadline_signal(), &action, nullptr);
  });
}

// A timer that signals this thread at the deadline and every 10 ms after it, so a signal that
// arrives just before the wait begins cannot leave the wait without an end.
class DeadlineTimer {
 public:
  explicit DeadlineTimer(std::chrono::steady_clock::time_point deadline) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = deadline_signal();
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    created_ = true;
    const auto since = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    itimerspec when{};
    when.it_value.tv_sec = seconds.count();
    when.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    when.it_interval.tv_nsec = 10'000'000;
    if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) when.it_value.tv_nsec = 1;
    armed_ = ::timer_settime(timer_, TIMER_ABSTIME, &when, nullptr) == 0;
  }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;
  ~DeadlineTimer() {
    if (created_) ::timer_delete(timer_);
  }
  bool armed() const { return armed_; }

 private:
  timer_t timer_{};
  bool created_ = false;
  bool armed_ = false;
};

bool open_for_reading_only(const FileHandle& file) {
  const int flags = ::fcntl(file.get(), F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) == O_RDONLY;
}

// One try at the lock; `wait` blocks until it is free or a signal interrupts (EINTR).
int take_lock(const FileHandle& file, std::uint64_t offset, std::uint64_t length, bool wait) {
  if (open_for_reading_only(file)) return ::flock(file.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
  struct flock lock = range_lock(offset, length);
  return ::fcntl(file.get(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
}

}  // namespace

base::Result<void, std::uint32_t> lock_file_range(const FileHandle& file, std::uint64_t offset,
                                                  std::uint64_t length) {
  if (!file.valid() || length == 0) return base::fail(win32::kInvalidParameter);
  if (take_lock(file, offset, length, false) == 0) return {};
  return base::fail(lock_error(errno));
}

base::Result<void, std::uint32_t> lock_file_range_until(
    const FileHandle& file, std::uint64_t offset, std::uint64_t length,
    std::chrono::steady_clock::time_point deadline) {
  auto now = lock_file_range(file, offset, length);
  if (now.ok() || now.error() != win32::kLockViolation) return now;
  if (std::chrono::steady_clock::now() >= deadline) return base::fail(win32::kSemTimeout);
  install_deadline_handler();
  DeadlineTimer timer(deadline);
  if (!timer.armed()) return base::fail(win32::kGenFailure);
  for (;;) {
    if (take_lock(file, offset, length, true) == 0) return {};
    if (errno != EINTR) return base::fail(lock_error(errno));
    if (std::chrono::steady_clock::now() >= deadline) return base::fail(win32::kSemTimeout);
  }
}

}  // namespace quorvan::platform
