#pragma once

// Runs a program of the build to its end, as a test's set-up step: its exit code, or -1 when it
// could not be started or did not exit normally. Started with posix_spawn (no code of ours runs
// in the child).

#include <string>
#include <vector>

namespace quorvan::test {

int run_program(const std::string& program, const std::vector<std::string>& arguments = {});

// A program (argv[0] its path) run to its end with extra environment entries: its exit code as
// above and what it wrote on standard output and, kept in a file under TMPDIR, standard error.
struct ProgramOutput {
  int status = -1;
  std::string output;
  std::string errors;
};
ProgramOutput run_program_output(std::vector<std::string> argv,
                                 const std::vector<std::string>& extra_env = {});
// The same with standard input opened on the file `input`.
ProgramOutput run_program_output_with_input(std::vector<std::string> argv,
                                            const std::string& input);

}  // namespace quorvan::test
