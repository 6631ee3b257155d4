#include "platform/processes/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/deadline.hpp"
#include "platform/processes/exit_codes.hpp"
#include "platform/files/file_handle.hpp"

extern char** environ;

namespace quorvan::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The code the program meant, as a caller on Windows reads it: its exit status keeps only the low
// byte, so the restart-required and declined codes are read back from theirs.
int exit_code_of(int status) {
  if (!WIFEXITED(status)) return -1;
  return static_cast<int>(exchanged_exit_code(static_cast<std::uint32_t>(WEXITSTATUS(status))));
}

}  // namespace

namespace {

// One output pipe of the program: read while it is open, at most `kChildOutputLimit` bytes kept.
struct OutputPipe {
  FileHandle read_end;
  std::string* into = nullptr;
  bool open = false;

  void read_some() {
    char buffer[4096];
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      const auto room = kChildOutputLimit - into->size();
      into->append(buffer, std::min(static_cast<std::size_t>(n), room));
    } else if (n == 0 || errno != EINTR) {
      open = false;
    }
  }
  // After the exit: what is left in the pipe is read without waiting.
  void drain() {
    if (!open) return;
    const int flags = ::fcntl(read_end.get(), F_GETFL);
    ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);
    while (open) read_some();
  }
};

}  // namespace

ChildRun run_hidden_program(const ChildProgram& program, std::chrono::milliseconds limit,
                            const ChildStart& start) {
  ChildRun run;
  if (!program.program.is_absolute()) return run;
  int out_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return run;
  OutputPipe out{FileHandle(out_fds[0]), &run.output, true};
  FileHandle out_write(out_fds[1]);
  OutputPipe err{FileHandle(), &run.error_output, false};
  FileHandle err_write;
  if (program.capture_error) {
    int err_fds[2];
    if (::pipe2(err_fds, O_CLOEXEC) != 0) return run;
    err.read_end = FileHandle(err_fds[0]);
    err.open = true;
    err_write = FileHandle(err_fds[1]);
  }

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  if (program.capture_error) {
    ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (start.working_directory) {
    ::posix_spawn_file_actions_addchdir_np(&actions, start.working_directory->c_str());
  }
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
  if (start.on_started) start.on_started();
  if (spawned != 0) return run;
  out_write = FileHandle();
  err_write = FileHandle();

  FileHandle exit_event(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exit_event.valid()) {
    // Without its exit event the program cannot be waited for within the limit.
    ::kill(pid, SIGKILL);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    return run;
  }
  const bool bounded = limit != kNoChildLimit;
  const auto deadline = bounded ? Clock::now() + limit : base::kNoDeadline;
  bool exited = false;
  int status = 0;
  while (!exited) {
    int wait_ms = -1;
    if (bounded) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    pollfd fds[3] = {{exit_event.get(), POLLIN, 0},
                     {out.open ? out.read_end.get() : -1, POLLIN, 0},
                     {err.open ? err.read_end.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[1].revents != 0) out.read_some();
    if (fds[2].revents != 0) err.read_some();
    if (fds[0].revents != 0) {
      out.drain();
      err.drain();
      exited = ::waitpid(pid, &status, 0) == pid;
    }
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    run.end = ChildRun::End::timed_out;
    run.output.clear();
    run.error_output.clear();
    return run;
  }
  run.end = ChildRun::End::exited;
  run.exit_code = exit_code_of(status);
  return run;
}

}  // namespace quorvan::platform
