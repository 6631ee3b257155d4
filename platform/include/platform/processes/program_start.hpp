#pragma once

// CreateProcessW of a program by its full path that the caller does not wait for, or waits for
// through the started program: the launcher starts the client, the update window and a setup
// program this way, the uninstaller the recovery tool, the updater service its installers. A
// program started with its output piped has its standard input and error on the null device and
// its standard output on a pipe whose read end stays with the caller, read a line at a time;
// otherwise it shares the caller's three standard streams, or has all three on the null device.
// The program is never looked up on a search path. A program the caller checked and holds open
// is started from that open file rather than by its name, so what runs is what was checked.
// A service's job is modelled by the machine root's fault files: "CreateProcessW" fails every
// start with its code, and "CreateProcessW.breakaway" fails a start that asks to break away from
// the job, as a job that forbids breakaway does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

namespace creation_flags {
inline constexpr std::uint32_t kCreateNewProcessGroup = 0x00000200;
inline constexpr std::uint32_t kCreateBreakawayFromJob = 0x01000000;
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
}  // namespace creation_flags

struct ProgramLaunch {
  std::filesystem::path program;  // absolute
  std::vector<std::string> arguments;
  // The folder the program starts in; none: the caller's.
  std::optional<std::filesystem::path> working_directory;
  bool pipe_output = false;
  // The most bytes of its output ever read; what comes after counts as the end of the output.
  std::size_t output_limit = static_cast<std::size_t>(-1);
  // The checked program held open for reading: what starts; `program` is then only the first
  // word of its command line.
  const FileHandle* image = nullptr;
  std::uint32_t creation_flags = 0;
  // The three standard streams on the null device (ignored with `pipe_output`).
  bool null_streams = false;
  // The program belongs to nobody here: no handle of it is kept and nothing is left to reap, for
  // a long-lived caller that never waits for it.
  bool detached = false;
  // CreateProcessAsUserW with a primary token of this account SID (none: the caller's own
  // account): only the superuser may start a program under an account that is not its own,
  // ERROR_PRIVILEGE_NOT_HELD (1314) otherwise.
  std::optional<std::vector<std::uint8_t>> user = std::nullopt;
  // The program's environment block, one "NAME=value" each; none: the caller's environment.
  std::optional<std::vector<std::string>> environment = std::nullopt;
};

// How a line read from the program's output ended.
enum class LineEnd : std::uint8_t { line_feed, end_of_output, timed_out };

struct OutputLine {
  std::string text;  // without its line feed
  LineEnd end = LineEnd::end_of_output;
};

inline constexpr std::size_t kOutputReadBlock = 8'192;

class StartedProgram {
 public:
  StartedProgram(StartedProgram&&) noexcept = default;
  StartedProgram& operator=(StartedProgram&&) noexcept = default;
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() = default;

  std::uint32_t pid() const { return pid_; }
  bool has_output() const { return output_.valid(); }

  // The next line of its output, read in blocks of `kOutputReadBlock` bytes and waited for until
  // `deadline` at most (an interrupted read is read again). A read error, the end of the pipe or
  // the output limit ends the output; the text read before is then the last line.
  OutputLine read_line(std::chrono::steady_clock::time_point deadline);
  // Stops reading its output: what the program writes from then on is discarded (as a write into
  // a pipe nobody reads fails on Windows, where the writer carries on).
  void close_output() { output_ended_ = true; }
  // TerminateProcess: false when it cannot be done.
  bool terminate();
  // Waits without a time limit for the program's end, its output discarded meanwhile: its exit
  // code (read back as exchanged_exit_code does); none when the wait fails or the program did not
  // end with one (killed by a signal).
  std::optional<std::uint32_t> wait_exit_code();

 private:
  friend base::Result<StartedProgram, Win32Error> start_program(const ProgramLaunch& launch);
  StartedProgram() = default;

  FileHandle exit_event_;
  FileHandle output_;
  std::uint32_t pid_ = 0;
  std::size_t output_left_ = 0;
  std::string pending_;  // read but not yet returned
  bool output_ended_ = false;
  bool reaped_ = false;
};

// Starts the program; dropping the value lets it run on by itself (the handles closed). A Win32
// error when it cannot be started: ERROR_INVALID_PARAMETER for a relative path,
// ERROR_INVALID_HANDLE for a held image that is not open, the injected fault, else the system's
// reason.
base::Result<StartedProgram, Win32Error> start_program(const ProgramLaunch& launch);

}  // namespace quorvan::platform
