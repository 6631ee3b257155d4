#include "testing/processes/xvfb_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace quorvan::test {

namespace {

// Starts Xvfb on display `number`; its pid once it accepts connections, -1 when it did not start
// (the number is another server's).
pid_t start_server(int number) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The read end is closed first: it may be descriptor 3 itself.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words{"/usr/bin/Xvfb", ":" + std::to_string(number),
                                 "-displayfd",    "3",
                                 "-screen",       "0",
                                 "1280x800x24",   "-nolisten",
                                 "tcp",           "-noreset"};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The server writes its display number and a line feed once it accepts connections; one that
  // finds the number taken ends without a word.
  std::string told;
  char c = 0;
  while (pid > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') told.push_back(c);
  ::close(pipe_fds[0]);
  if (pid > 0 && told != std::to_string(number)) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  return pid;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  // The number is chosen here rather than by the server: one left to choose goes by the sockets it
  // can bind, and the abstract ones belong to a network namespace, so a server of another suite in
  // another namespace could take the same number and replace this one's socket file, which a
  // program in a namespace of its own connects through. A number named to the server goes through
  // the lock file every server on the machine honours. Numbers from 100 on, spread by process,
  // keep clear of the low ones desktop sessions take.
  const int first = static_cast<int>(::getpid() % 4000);
  for (int attempt = 0; attempt < 64 && pid_ <= 0; ++attempt) {
    const int number = 100 + (first + attempt * 61) % 4000;
    pid_ = start_server(number);
    if (pid_ > 0) name_ = ":" + std::to_string(number);
  }
  if (!name_.empty()) {
    environment_.set("DISPLAY", name_);
    // The windows render in software, by default with a thread per core each; with a window test
    // per core running at once, that starves the machine (and the leak checker's stop of them).
    environment_.set("LP_NUM_THREADS", "2");
  }
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A server still writing to a client that no longer reads has sat on its stop for ten minutes
  // under load; it gets five seconds, then is killed.
  constexpr int kStopMs = 5000;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd exited{pidfd, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&exited, 1, kStopMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) ::kill(pid_, SIGKILL);
    ::close(pidfd);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace quorvan::test
