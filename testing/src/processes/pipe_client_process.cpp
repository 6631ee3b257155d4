#include "testing/processes/pipe_client_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "base/hex.hpp"

extern char** environ;

namespace quorvan::testing {
namespace {

PipeClientOutcome parse_report(std::string line) {
  using Kind = PipeClientOutcome::Kind;
  PipeClientOutcome out;
  out.report = line;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  auto numbered = [&](std::string_view prefix, Kind kind) {
    if (!line.starts_with(prefix)) return false;
    const char* first = line.data() + prefix.size();
    const char* last = line.data() + line.size();
    auto [end, ec] = std::from_chars(first, last, out.error);
    if (ec != std::errc() || end != last) return false;
    out.kind = kind;
    return true;
  };
  if (line.starts_with("reply ")) {
    if (auto body = base::hex_decode(std::string_view(line).substr(6)); body.ok()) {
      out.kind = Kind::reply;
      out.reply.assign(body->begin(), body->end());
    }
  } else if (line == "broken-pipe") {
    out.kind = Kind::broken_pipe;
  } else if (line == "timeout") {
    out.kind = Kind::timeout;
  } else if (!numbered("open-failed ", Kind::open_failed) &&
             !numbered("write-failed ", Kind::write_failed)) {
    numbered("read-failed ", Kind::read_failed);
  }
  return out;
}

}  // namespace

PipeClientProcess::PipeClientProcess(unsigned uid, std::string_view pipe_name,
                                     std::span<const std::uint8_t> request,
                                     std::chrono::milliseconds budget) {
  // Everything the child needs is made here: posix_spawn runs no code of ours in it. The
  // request goes through standard input, as a largest frame is past what one argument may hold.
  std::string program = QUORVAN_PIPE_CLIENT_PROGRAM;
  std::string uid_text = std::to_string(uid);
  std::string name(pipe_name);
  std::string budget_text = std::to_string(budget.count());
  char* argv[] = {program.data(), uid_text.data(), name.data(), budget_text.data(), nullptr};
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return;
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    ::close(output[0]);
    ::close(output[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  bool spawned = false;
  if (::posix_spawn_file_actions_init(&actions) == 0) {
    // dup2 leaves the new standard streams open across exec; every other end closes there.
    pid_t pid = -1;
    if (::posix_spawn_file_actions_adddup2(&actions, input[1], 0) == 0 &&
        ::posix_spawn_file_actions_adddup2(&actions, output[1], 1) == 0 &&
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) {
      pid_ = pid;
      spawned = true;
    }
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ::close(input[1]);
  ::close(output[1]);
  if (spawned) {
    output_ = output[0];
    // A client that ended early takes no more: its outcome tells why.
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(input[0], request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  } else {
    ::close(output[0]);
  }
  ::close(input[0]);
}

PipeClientProcess::~PipeClientProcess() { (void)finish(); }

PipeClientOutcome PipeClientProcess::finish() {
  std::string line;
  if (output_ >= 0) {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(output_);
    output_ = -1;
  }
  int status = 0;
  bool reported = false;
  if (pid_ > 0) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    reported = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!reported) {
    PipeClientOutcome out;
    out.report = line;
    return out;
  }
  return parse_report(std::move(line));
}

PipeClientOutcome run_pipe_client(unsigned uid, std::string_view pipe_name,
                                  std::span<const std::uint8_t> request,
                                  std::chrono::milliseconds budget) {
  PipeClientProcess client(uid, pipe_name, request, budget);
  return client.finish();
}

}  // namespace quorvan::testing
