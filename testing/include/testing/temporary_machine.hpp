#pragma once

// A temporary machine root per test, and a service manager daemon serving it.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/frame.hpp"
#include "platform/service_manager.hpp"

namespace quorvan::test {

class TemporaryMachine {
 public:
  TemporaryMachine() {
    char pattern[] = "/tmp/qvm-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("QUORVAN_MACHINE_ROOT", root_.c_str(), 1);
    ::unsetenv(platform::kDispatcherVariable);
  }
  ~TemporaryMachine() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

class ManagerProcess {
 public:
  ManagerProcess(const std::filesystem::path& root, const char* program) { start(root, program); }
  ~ManagerProcess() { stop(); }

  bool ready() const { return ready_; }

  // SIGTERM, then waits for the daemon; its exit status.
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

  void start(const std::filesystem::path& root, const char* program) {
    auto out = (root / "manager.out").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("QUORVAN_MACHINE_ROOT", root.c_str(), 1);
      ::execl(program, program, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto socket = platform::service_manager_socket(root).string();
    for (int i = 0; i < 500 && !ready_; ++i) {
      auto fd = platform::connect_unix(socket);
      if (fd.ok()) {
        ::close(fd.value());
        ready_ = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ready_ = false;
};

}  // namespace quorvan::test
