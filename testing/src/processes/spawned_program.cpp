#include "testing/processes/spawned_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvan::testing {

SpawnedProgram::SpawnedProgram(std::vector<std::string> words, std::vector<std::string> extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  input_ = in[1];
  output_ = ::fdopen(out[0], "r");
}

SpawnedProgram::~SpawnedProgram() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_ != nullptr) std::fclose(output_);
}

std::string SpawnedProgram::line() {
  std::string text;
  if (output_ == nullptr) return text;
  for (int c; (c = std::fgetc(output_)) != EOF && c != '\n';) text.push_back(static_cast<char>(c));
  return text;
}

bool SpawnedProgram::say(const std::string& text) {
  if (input_ < 0) return false;
  const std::string written = text + "\n";
  return ::write(input_, written.data(), written.size()) ==
         static_cast<ssize_t>(written.size());
}

int SpawnedProgram::finish(std::vector<std::string>& lines) {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  // Every line to the end of the output, empty ones too, so that the program never waits on a
  // full pipe while this waits for its end.
  if (output_ != nullptr) {
    std::string text;
    bool open_line = false;
    for (int c; (c = std::fgetc(output_)) != EOF;) {
      if (c == '\n') {
        lines.push_back(std::move(text));
        text.clear();
        open_line = false;
      } else {
        text.push_back(static_cast<char>(c));
        open_line = true;
      }
    }
    if (open_line) lines.push_back(std::move(text));
  }
  int status = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int SpawnedProgram::stop(std::vector<std::string>& lines) {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return finish(lines);
}

}  // namespace quorvan::testing
