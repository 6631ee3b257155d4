#pragma once

// The pipe-client program run under another account: a caller in another process for the
// servers under test. It is started with posix_spawn, never by a bare fork, so a test whose
// process has other threads runs no ordinary code in a forked child.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvan::testing {

struct PipeClientOutcome {
  enum class Kind { reply, broken_pipe, timeout, open_failed, write_failed, read_failed, not_run };
  Kind kind = Kind::not_run;
  std::string reply;        // the reply body, for Kind::reply
  std::uint32_t error = 0;  // the error number, for the *_failed kinds
  std::string report;       // the program's line as written, for messages
};

class PipeClientProcess {
 public:
  // Starts the client as `uid`: it opens `pipe_name`, writes `request` and reads one reply
  // frame within `budget`.
  PipeClientProcess(unsigned uid, std::string_view pipe_name,
                    std::span<const std::uint8_t> request, std::chrono::milliseconds budget);
  ~PipeClientProcess();
  PipeClientProcess(const PipeClientProcess&) = delete;
  PipeClientProcess& operator=(const PipeClientProcess&) = delete;

  // The client's process id; -1 when it could not be started.
  pid_t pid() const { return pid_; }

  // Waits for the client to end and reads its outcome (Kind::not_run when it could not start,
  // could not take the account or ended without a report).
  PipeClientOutcome finish();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

// Starts a client and waits for its outcome.
PipeClientOutcome run_pipe_client(unsigned uid, std::string_view pipe_name,
                                  std::span<const std::uint8_t> request,
                                  std::chrono::milliseconds budget);

}  // namespace quorvan::testing
