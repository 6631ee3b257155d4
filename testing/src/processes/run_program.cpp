#include "testing/processes/run_program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace quorvan::test {

int run_program(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

ProgramOutput run_captured(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
                           const std::string* input) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return {};
  // Standard error goes to a file, so neither stream can stall the program while the other is read.
  const char* folder = std::getenv("TMPDIR");
  std::string errors_path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                            "/program-errors-XXXXXX";
  const int errors = ::mkostemp(errors_path.data(), O_CLOEXEC);
  if (errors >= 0) ::unlink(errors_path.c_str());
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (errors >= 0) ::posix_spawn_file_actions_adddup2(&actions, errors, 2);
  if (input != nullptr) {
    ::posix_spawn_file_actions_addopen(&actions, 0, input->c_str(), O_RDONLY, 0);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ProgramOutput ran;
  if (spawned != 0) {
    ::close(out[0]);
    if (errors >= 0) ::close(errors);
    return ran;
  }
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    ran.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (errors >= 0) ::close(errors);
      return ran;
    }
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (errors >= 0) {
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(errors, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ran.errors.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    ::close(errors);
  }
  return ran;
}

}  // namespace

ProgramOutput run_program_output(std::vector<std::string> argv,
                                 const std::vector<std::string>& extra_env) {
  return run_captured(std::move(argv), extra_env, nullptr);
}

ProgramOutput run_program_output_with_input(std::vector<std::string> argv,
                                            const std::string& input) {
  return run_captured(std::move(argv), {}, &input);
}

}  // namespace quorvan::test
