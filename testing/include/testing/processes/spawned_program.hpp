#pragma once

// A program of the build started by a test with its standard input and output held by the test,
// read line by line. Started with posix_spawn, so a test whose process has other threads runs no
// ordinary code in a forked child; a program still running when the object goes is killed.

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quorvan::testing {

class SpawnedProgram {
 public:
  // `words` are its arguments, the first its path; `extra_env` entries join the test's own.
  explicit SpawnedProgram(std::vector<std::string> words, std::vector<std::string> extra_env = {});
  ~SpawnedProgram();
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  // -1 when it could not be started.
  pid_t pid() const { return pid_; }
  // The next line of its output without its line feed; empty at its end.
  std::string line();
  // Writes `text` and a line feed to its standard input: true when all of it was written.
  bool say(const std::string& text);
  // Closes its standard input, reads the rest of its output into `lines` (every line, empty
  // ones too), then its exit code (-1 for a program that did not exit normally).
  int finish(std::vector<std::string>& lines);
  // SIGTERM, then as finish.
  int stop(std::vector<std::string>& lines);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::FILE* output_ = nullptr;
};

}  // namespace quorvan::testing
