#include "testing/xvfb_display.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace quorvan::test {

XvfbDisplay::XvfbDisplay() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The read end is closed first: it may be descriptor 3 itself.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words{"/usr/bin/Xvfb", "-displayfd", "3",        "-screen", "0",
                                 "1280x800x24",   "-nolisten", "tcp",      "-noreset"};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The server writes its display number and a line feed once it accepts connections.
  std::string number;
  char c = 0;
  while (pid_ > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(pipe_fds[0]);
  if (!number.empty()) {
    name_ = ":" + number;
    environment_.set("DISPLAY", name_);
    // The windows render in software, by default with a thread per core each; with a window test
    // per core running at once, that starves the machine (and the leak checker's stop of them).
    environment_.set("LP_NUM_THREADS", "2");
  }
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace quorvan::test
