#include "testing/machine/temporary_machine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/machine_root.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_manager.hpp"

extern char** environ;

namespace quorvan::test {

TemporaryMachine::TemporaryMachine() {
  ::setenv(platform::kMachineRootVariable, root().c_str(), 1);
  ::unsetenv(platform::kDispatcherVariable);
}

TemporaryMachine::~TemporaryMachine() {
  ::unsetenv(platform::kMachineRootVariable);
}

int ManagerProcess::stop() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status_;
}

void ManagerProcess::start(const std::filesystem::path& root, const char* program) {
  ready_ = false;
  int ready_pipe[2];
  if (::pipe2(ready_pipe, O_CLOEXEC) != 0) return;
  // The child only rewires descriptors and execs: a fork of a process with other threads may
  // run nothing else, so its environment and output file are made here.
  const int out = ::open((root / "manager.out").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::string root_entry = std::string(platform::kMachineRootVariable) + "=" + root.string();
  const std::string ready_prefix = std::string(platform::kManagerReadyVariable) + "=";
  // The write end is the one descriptor the daemon keeps from here.
  const std::string ready_entry = ready_prefix + std::to_string(ready_pipe[1]);
  const std::string root_prefix = std::string(platform::kMachineRootVariable) + "=";
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with(root_prefix) && !text.starts_with(ready_prefix)) {
      environment.push_back(*entry);
    }
  }
  environment.push_back(const_cast<char*>(root_entry.c_str()));
  environment.push_back(const_cast<char*>(ready_entry.c_str()));
  environment.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::fcntl(ready_pipe[1], F_SETFD, 0);
    ::execve(program, argv, environment.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  ::close(ready_pipe[1]);
  // One line once the daemon listens; end of file when it ends before that.
  char word[6];
  std::size_t got = 0;
  while (pid_ > 0 && got < sizeof word) {
    ssize_t n = ::read(ready_pipe[0], word + got, sizeof word - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(ready_pipe[0]);
  ready_ = got == sizeof word && std::string(word, got) == "ready\n";
}

bool run_standin_driver(platform::ServiceManagerClient& client, const std::string& program) {
  constexpr std::string_view kDriver = "QuorvanWfpV1Gen2";
  platform::ServiceConfig config;
  config.binary_path = program;
  config.service_type = platform::service::kKernelDriver;
  // A driver's start returns once it has loaded.
  return client.create_service(kDriver, config).ok() && client.start_service(kDriver, {}).ok();
}

std::vector<std::string> service_starts(platform::ServiceManagerClient& client,
                                        std::string_view service) {
  std::vector<std::string> lines;
  auto history = client.service_history(service);
  if (!history.ok()) return lines;
  for (const auto& line : history.value()) {
    if (line.starts_with("started")) lines.push_back(line);
  }
  return lines;
}

}  // namespace quorvan::test
