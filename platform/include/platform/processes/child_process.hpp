#pragma once

// Running a helper program and reading its answer: started without a window, its standard output
// (and, when asked, its standard error) piped to the caller and its standard input on the null
// device, given a time limit or none, and always reaped (it exits, or it is killed and waited for). The program is named by its full
// path and never looked up on a search path. A blocking call, for the blocking pool.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::platform {

struct ChildProgram {
  std::filesystem::path program;  // absolute
  std::vector<std::string> arguments;
  // Standard error piped to the caller as well; otherwise it goes to the null device.
  bool capture_error = false;
};

// How a program is started beyond its command line.
struct ChildStart {
  // The folder the program starts in; none: the caller's.
  std::optional<std::filesystem::path> working_directory;
  // Called as soon as the start has been made (or refused), before the program is waited for:
  // where a caller lets go of what it held so that the checked file could not be exchanged
  // before the start.
  std::function<void()> on_started;
};

struct ChildRun {
  enum class End { exited, not_started, timed_out };
  End end = End::not_started;
  int exit_code = -1;   // when it exited; a program ended by a signal gives -1
  std::string output;   // what it wrote to standard output, at most `kChildOutputLimit` bytes
  std::string error_output;  // the same of standard error, when captured
};

inline constexpr std::size_t kChildOutputLimit = 1 << 20;
// The limit of a program that is waited for however long it runs.
inline constexpr std::chrono::milliseconds kNoChildLimit = std::chrono::milliseconds::max();

// Waits for the program's exit, not for a clock that looks again: the exit and the output are
// events of the one wait, raced against the limit.
ChildRun run_hidden_program(const ChildProgram& program, std::chrono::milliseconds limit,
                            const ChildStart& start = {});

}  // namespace quorvan::platform
