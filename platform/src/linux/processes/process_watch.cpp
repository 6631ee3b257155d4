#include "platform/processes/process_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvan::platform {

std::optional<std::string> process_image_path(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

struct ProcessWatch::State {
  std::function<void(std::uint32_t)> exited;
  int wake = -1;  // eventfd: a new watch or the stop
  std::mutex mutex;
  std::map<std::uint32_t, int> watched;  // pid -> pidfd
  bool stopping = false;
  std::thread thread;

  void run() {
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<std::uint32_t> pids;
      {
        std::lock_guard guard(mutex);
        if (stopping) return;
        fds.push_back({wake, POLLIN, 0});
        for (const auto& [pid, fd] : watched) {
          fds.push_back({fd, POLLIN, 0});
          pids.push_back(pid);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)::read(wake, &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const std::uint32_t pid = pids[i - 1];
        {
          std::lock_guard guard(mutex);
          if (stopping) return;
          auto found = watched.find(pid);
          if (found == watched.end()) continue;
          ::close(found->second);
          watched.erase(found);
        }
        exited(pid);
      }
    }
  }
};

ProcessWatch::ProcessWatch(std::function<void(std::uint32_t)> exited)
    : state_(std::make_unique<State>()) {
  state_->exited = std::move(exited);
  state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->thread = std::thread([raw = state_.get()] { raw->run(); });
}

ProcessWatch::~ProcessWatch() {
  {
    std::lock_guard guard(state_->mutex);
    state_->stopping = true;
  }
  const std::uint64_t one = 1;
  (void)::write(state_->wake, &one, sizeof one);
  state_->thread.join();
  for (const auto& [pid, fd] : state_->watched) ::close(fd);
  ::close(state_->wake);
}

bool ProcessWatch::watch(std::uint32_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) state_->exited(pid);
    return false;
  }
  {
    std::lock_guard guard(state_->mutex);
    if (state_->stopping || state_->watched.contains(pid)) {
      ::close(fd);
      return !state_->stopping;
    }
    state_->watched[pid] = fd;
  }
  const std::uint64_t one = 1;
  (void)::write(state_->wake, &one, sizeof one);
  return true;
}

}  // namespace quorvan::platform
