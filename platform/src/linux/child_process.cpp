#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_handle.hpp"

extern char** environ;

namespace quorvan::platform {

namespace {

using Clock = std::chrono::steady_clock;

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ChildRun run_hidden_program(const ChildProgram& program, std::chrono::milliseconds limit) {
  ChildRun run;
  if (!program.program.is_absolute()) return run;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  FileHandle read_end(pipe_fds[0]);
  FileHandle write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args;
  args.push_back(program.program.string());
  args.insert(args.end(), program.arguments.begin(), program.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the full path is the program, no search path chooses it.
  const int spawned =
      ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  write_end = FileHandle();

  FileHandle exit_event(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exit_event.valid()) {
    // Without its exit event the program cannot be waited for within the limit.
    ::kill(pid, SIGKILL);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    return run;
  }
  const auto deadline = Clock::now() + limit;
  bool output_open = true;
  bool exited = false;
  int status = 0;
  while (!exited) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{exit_event.get(), POLLIN, 0}, {output_open ? read_end.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[1].revents != 0) {
      char buffer[4096];
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        const auto room = kChildOutputLimit - run.output.size();
        run.output.append(buffer, std::min(static_cast<std::size_t>(n), room));
      } else if (n == 0 || errno != EINTR) {
        output_open = false;
      }
    }
    if (fds[0].revents != 0 && !output_open) {
      exited = ::waitpid(pid, &status, 0) == pid;
    } else if (fds[0].revents != 0) {
      // Exited: what is left in the pipe is read without waiting.
      const int flags = ::fcntl(read_end.get(), F_GETFL);
      ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        const auto room = kChildOutputLimit - run.output.size();
        run.output.append(buffer, std::min(static_cast<std::size_t>(n), room));
      }
      output_open = false;
      exited = ::waitpid(pid, &status, 0) == pid;
    }
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    run.end = ChildRun::End::timed_out;
    run.output.clear();
    return run;
  }
  run.end = ChildRun::End::exited;
  run.exit_code = exit_code_of(status);
  return run;
}

}  // namespace quorvan::platform
