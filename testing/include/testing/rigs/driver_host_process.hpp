#pragma once

// The driver host program of the build started on a machine root, as tests and benches run it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvan::test {

class DriverHostProcess {
 public:
  DriverHostProcess() = default;
  ~DriverHostProcess() { stop(); }
  DriverHostProcess(const DriverHostProcess&) = delete;
  DriverHostProcess& operator=(const DriverHostProcess&) = delete;

  // Lays this boot's witness in the registry of `root`, which must be this process's machine
  // root (the product driver starts only with it), and starts `program` with `arguments`. True
  // once the host says "ready", that is, serves its devices; false when it ended first.
  bool start(const std::filesystem::path& root, const char* program,
             std::vector<std::string> arguments);
  // SIGTERM, then waits for the host; its exit status as waitpid gives it (0 when none ran).
  int stop();
  // The running host's process id; -1 when none runs.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace quorvan::test
