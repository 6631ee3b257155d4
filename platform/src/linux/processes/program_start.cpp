#include "platform/processes/program_start.hpp"

#include "base/deadline.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/processes/exit_codes.hpp"
#include "platform/files/machine_root.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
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

// ERROR_PRIVILEGE_NOT_HELD: a start under another account without the right to it.
constexpr std::uint32_t kPrivilegeNotHeld = 1314;

// Milliseconds left until `deadline` for poll(2): -1 without one, 0 once it has passed.
int poll_wait_ms(Clock::time_point deadline) {
  if (deadline == base::kNoDeadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
}

struct ChildStart {
  const char* program;
  char** argv;
  char** envp;
  const char* directory;  // none: the caller's
  int image;              // -1: started by `program`
  int output;             // -1: not piped
  bool null_streams;
  int report;
  bool switch_account;  // to `uid` and `gid`, with no supplementary groups
  uid_t uid;
  gid_t gid;
};

[[noreturn]] void report_and_exit(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void run_child(const ChildStart& start) {
  if (start.output >= 0 || start.null_streams) {
    const int null_device = ::open("/dev/null", O_RDWR);
    if (null_device < 0) report_and_exit(start.report, errno);
    ::dup2(null_device, 0);
    ::dup2(start.output >= 0 ? start.output : null_device, 1);
    ::dup2(null_device, 2);
  }
  if (start.switch_account &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(start.gid, start.gid, start.gid) != 0 ||
       ::setresuid(start.uid, start.uid, start.uid) != 0)) {
    report_and_exit(start.report, errno);
  }
  if (start.directory != nullptr && ::chdir(start.directory) != 0) {
    report_and_exit(start.report, errno);
  }
  if (start.image >= 0) {
    ::syscall(SYS_execveat, start.image, "", start.argv, start.envp, AT_EMPTY_PATH);
  } else {
    ::execve(start.program, start.argv, start.envp);
  }
  report_and_exit(start.report, errno);
}

// The local account a token's user SID names: LocalSystem is uid 0, any other local account has
// its uid as the SID's last relative id. None for a SID of no local account.
std::optional<std::pair<uid_t, gid_t>> local_account_of(const std::vector<std::uint8_t>& sid) {
  std::optional<uid_t> uid;
  if (sid == account_sid_for_uid(0)) {
    uid = 0;
  } else if (sid.size() >= 12) {
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      last |= static_cast<std::uint32_t>(sid[sid.size() - 4 + i]) << (8 * i);
    }
    if (account_sid_for_uid(last) == sid) uid = last;
  }
  if (!uid) return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16'384);
  const bool known = ::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
                     found != nullptr;
  return std::pair{*uid, known ? entry.pw_gid : static_cast<gid_t>(*uid)};
}

}  // namespace

base::Result<StartedProgram, Win32Error> start_program(const ProgramLaunch& launch) {
  if (auto code = injected_fault("CreateProcessW")) return base::fail(Win32Error{*code});
  if ((launch.creation_flags & creation_flags::kCreateBreakawayFromJob) != 0) {
    if (auto code = injected_fault("CreateProcessW.breakaway"))
      return base::fail(Win32Error{*code});
  }
  if (!launch.program.is_absolute()) return base::fail(Win32Error{win32::kInvalidParameter});
  if (launch.image != nullptr && !launch.image->valid()) {
    return base::fail(Win32Error{win32::kInvalidHandle});
  }
  std::optional<std::pair<uid_t, gid_t>> account;
  if (launch.user && *launch.user != account_sid_for_uid(::geteuid())) {
    if (::geteuid() != 0) return base::fail(Win32Error{kPrivilegeNotHeld});
    account = local_account_of(*launch.user);
    if (!account) return base::fail(Win32Error{win32::kInvalidParameter});
  }
  FileHandle read_end;
  FileHandle write_end;
  if (launch.pipe_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(Win32Error{win32_from_errno(errno)});
    read_end = FileHandle(fds[0]);
    write_end = FileHandle(fds[1]);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::fail(Win32Error{win32_from_errno(errno)});
  FileHandle report_read(report[0]);
  FileHandle report_write(report[1]);

  // Everything the child needs is made here: between fork and exec it only makes system calls.
  std::vector<std::string> words;
  words.push_back(launch.program.string());
  words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  std::vector<char*> envp;
  if (launch.environment) {
    variables = *launch.environment;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }
  const std::string directory =
      launch.working_directory ? launch.working_directory->string() : std::string();
  ChildStart child_start{words[0].c_str(),
                         argv.data(),
                         launch.environment ? envp.data() : environ,
                         launch.working_directory ? directory.c_str() : nullptr,
                         launch.image != nullptr ? launch.image->get() : -1,
                         launch.pipe_output ? write_end.get() : -1,
                         launch.null_streams,
                         report_write.get(),
                         account.has_value(),
                         account ? account->first : 0,
                         account ? account->second : 0};

  const pid_t child = ::fork();
  if (child < 0) return base::fail(Win32Error{win32_from_errno(errno)});
  if (child == 0) {
    if (launch.detached) {
      // The program runs as a grandchild whose parent ends at once, so it belongs to nobody.
      ::setsid();
      const pid_t grandchild = ::fork();
      if (grandchild < 0) report_and_exit(report_write.get(), errno);
      if (grandchild > 0) ::_exit(0);
    }
    run_child(child_start);
  }
  write_end = FileHandle();
  report_write = FileHandle();
  if (launch.detached) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // The report pipe closes on exec: a number on it is the reason the program did not start.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    if (!launch.detached) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    return base::fail(Win32Error{win32_from_errno(error)});
  }

  StartedProgram started;
  if (launch.detached) return started;
  started.pid_ = static_cast<std::uint32_t>(child);
  // The process's handle: it names this process however long it lives, and its end wakes a wait.
  started.exit_event_ = FileHandle(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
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
      output_ended_ = true;
      return {std::exchange(pending_, {}), LineEnd::end_of_output};
    }
    pollfd ready{output_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, poll_wait_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) return {pending_, LineEnd::timed_out};
    if (polled < 0) {
      output_ended_ = true;
      continue;
    }
    char block[kOutputReadBlock];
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
  if (waited < 0 || !WIFEXITED(status)) return std::nullopt;
  return exchanged_exit_code(static_cast<std::uint32_t>(WEXITSTATUS(status)));
}

}  // namespace quorvan::platform
