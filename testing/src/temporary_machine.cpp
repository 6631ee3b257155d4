/*
 * Sets up a temporary machine root in the environment and runs a manager daemon on such a root as
 * a child process. start returns once the daemon has reported that it is ready or has closed its
 * end of the pipe; stop ends and reaps it.
 */
#include "testing/temporary_machine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/machine_root.hpp"
#include "platform/service_control.hpp"
#include "platform/service_manager.hpp"

namespace quorvan::test {

TemporaryMachine::TemporaryMachine() {
  ::setenv(platform::kMachineRootVariable, root().c_str(), 1);
  ::unsetenv(platform::kDispatcherVariable);
}

TemporaryMachine::~TemporaryMachine() {
  ::unsetenv(platform::kMachineRootVariable);
}

// Returns the raw wait status, not an exit code. Without a running child it returns the last
// status, so a second call is harmless.
int ManagerProcess::stop() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status_;
}

void ManagerProcess::start(const std::filesystem::path& root, const char* program) {
  ready_ = false;
  int ready_pipe[2];
  // Both ends close on exec; the duplicate made in the child lacks that flag and so survives into
  // the daemon.
  if (::pipe2(ready_pipe, O_CLOEXEC) != 0) return;
  const auto out = (root / "manager.out").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // The write end is the one descriptor the daemon keeps from here.
    int ready_fd = ::dup(ready_pipe[1]);
    ::setenv(platform::kMachineRootVariable, root.c_str(), 1);
    ::setenv(platform::kManagerReadyVariable, std::to_string(ready_fd).c_str(), 1);
    ::execl(program, program, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready_pipe[1]);
  // One line once the daemon listens; end of file when it ends before that.
  char word[6];
  std::size_t got = 0;
  // A read may return part of the line, so it collects until all six bytes of "ready" and its
  // newline are there.
  while (pid_ > 0 && got < sizeof word) {
    ssize_t n = ::read(ready_pipe[0], word + got, sizeof word - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(ready_pipe[0]);
  ready_ = got == sizeof word && std::string(word, got) == "ready\n";
}

}  // namespace quorvan::test
