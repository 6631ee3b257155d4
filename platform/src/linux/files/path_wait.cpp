/*
 * Waits until a path exists or a deadline passes, using inotify on the parent folder only as a
 * wake-up; the answer comes from looking at the path again.
 */
#include "platform/files/path_wait.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/files/file_handle.hpp"

namespace quorvan::platform {

bool await_path_present(const std::filesystem::path& path,
                        std::chrono::steady_clock::time_point deadline) {
  const auto present = [&path] {
    std::error_code error;
    return std::filesystem::exists(path, error);
  };
  FileHandle watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const std::filesystem::path folder = path.parent_path();
  // Watched before the first look, so an entry made in between still wakes the wait.
  if (!watch.valid() ||
      ::inotify_add_watch(watch.get(), folder.c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE) < 0) {
    // Without a watch, for instance when the folder does not exist, there is one look and no
    // waiting.
    return present();
  }
  for (;;) {
    if (present()) return true;
    // Rounded up, so 0.3 ms left polls for 1 ms instead of giving up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{watch.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready > 0) {
      char events[4096];
      // Unread events would keep the descriptor readable and turn the next poll into a busy loop.
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }
}

}  // namespace quorvan::platform
