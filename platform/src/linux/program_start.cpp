/*
 * Starts a child program with posix_spawn and hands back a StartedProgram holding its pid, a pidfd
 * and, when asked for, the read end of a pipe on its standard output. read_line cuts that output
 * into lines and keeps leftover bytes in pending_ between calls. wait_exit_code discards whatever
 * is still in the pipe before it reaps the child, so lines that are wanted have to be read first.
 */
#include "platform/program_start.hpp"

#include "platform/exit_codes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

extern char** environ;

namespace quorvan::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(2): -1 without one, 0 once it has passed.
int poll_wait_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounded up, so 0.4 ms left becomes 1 and a deadline still ahead does not turn into an
  // immediate timeout.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
}

}  // namespace

base::Result<StartedProgram, Win32Error> start_program(const ProgramLaunch& launch) {
  if (!launch.program.is_absolute()) return base::fail(Win32Error{win32::kInvalidParameter});
  FileHandle read_end;
  FileHandle write_end;
  if (launch.pipe_output) {
    int fds[2];
    // Both ends are close-on-exec; the copy dup2 makes on descriptor 1 does not carry the flag, so
    // the child keeps just that one.
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(Win32Error{win32_from_errno(errno)});
    read_end = FileHandle(fds[0]);
    write_end = FileHandle(fds[1]);
  }

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (launch.pipe_output) {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The program path is absolute, so changing folder first does not alter which file is run.
  if (launch.working_directory) {
    ::posix_spawn_file_actions_addchdir_np(&actions, launch.working_directory->c_str());
  }
  std::vector<std::string> words;
  words.push_back(launch.program.string());
  words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must be complete before this loop and outlive
  // the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) return base::fail(Win32Error{win32_from_errno(spawned)});

  StartedProgram started;
  started.pid_ = static_cast<std::uint32_t>(pid);
  // The process's handle: it names this process however long it lives, and its end wakes a wait.
  started.exit_event_ = FileHandle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  started.output_ = std::move(read_end);
  started.output_left_ = launch.output_limit;
  return started;
}

OutputLine StartedProgram::read_line(Clock::time_point deadline) {
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      OutputLine line{pending_.substr(0, end), LineEnd::line_feed};
      pending_.erase(0, end + 1);
      return line;
    }
    if (output_ended_ || !output_.valid()) {
      // An unfinished last line comes out here: "a\nb" yields "a" with line_feed, then "b" with
      // end_of_output, and further calls give empty text.
      output_ended_ = true;
      return {std::exchange(pending_, {}), LineEnd::end_of_output};
    }
    pollfd ready{output_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, poll_wait_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    // The partial line is copied, not taken, so a later call can still complete it.
    if (polled == 0) return {pending_, LineEnd::timed_out};
    if (polled < 0) {
      output_ended_ = true;
      continue;
    }
    char block[kOutputReadBlock];
    // Once output_limit bytes have been read, want is 0 and the output counts as ended.
    const std::size_t want = std::min(sizeof block, output_left_);
    const ssize_t n = want == 0 ? 0 : ::read(output_.get(), block, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      output_ended_ = true;
      continue;
    }
    output_left_ -= static_cast<std::size_t>(n);
    pending_.append(block, static_cast<std::size_t>(n));
  }
}

// The signal goes through the pidfd, so a reused pid cannot be hit; the child still has to be
// reaped by wait_exit_code.
bool StartedProgram::terminate() {
  if (!exit_event_.valid()) return false;
  return ::syscall(SYS_pidfd_send_signal, exit_event_.get(), SIGKILL, nullptr, 0) == 0;
}

std::optional<std::uint32_t> StartedProgram::wait_exit_code() {
  if (pid_ == 0 || reaped_) return std::nullopt;
  // Its output is drained until it ends, so a program still writing never blocks on a full pipe.
  if (output_.valid()) {
    char block[kOutputReadBlock];
    for (;;) {
      const ssize_t n = ::read(output_.get(), block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    output_ = FileHandle();
  }
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (waited < 0 && errno == EINTR);
  reaped_ = true;
  // A program ended by a signal, as by terminate, has no exit code to report.
  if (waited < 0 || !WIFEXITED(status)) return std::nullopt;
  return exchanged_exit_code(static_cast<std::uint32_t>(WEXITSTATUS(status)));
}

}  // namespace quorvan::platform
