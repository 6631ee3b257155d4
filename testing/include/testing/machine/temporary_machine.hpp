#pragma once

// A temporary machine root per test, and a service manager daemon serving it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/machine/temporary_directory.hpp"

namespace quorvan::platform {
class ServiceManagerClient;
}

namespace quorvan::test {

// A fresh directory named in QUORVAN_MACHINE_ROOT for the object's life, removed afterwards.
class TemporaryMachine {
 public:
  TemporaryMachine();
  ~TemporaryMachine();
  TemporaryMachine(const TemporaryMachine&) = delete;
  TemporaryMachine& operator=(const TemporaryMachine&) = delete;

  const std::filesystem::path& root() const { return directory_.path(); }

 private:
  testing::TemporaryDirectory directory_;
};

// The service manager daemon of one root, its output in <root>/manager.out.
class ManagerProcess {
 public:
  ManagerProcess(const std::filesystem::path& root, const char* program) { start(root, program); }
  ~ManagerProcess() { stop(); }
  ManagerProcess(const ManagerProcess&) = delete;
  ManagerProcess& operator=(const ManagerProcess&) = delete;

  // The daemon said it listens; false when it ended first.
  bool ready() const { return ready_; }

  // SIGTERM, then waits for the daemon; its exit status.
  int stop();
  // Starts the daemon and waits for its word that it listens.
  void start(const std::filesystem::path& root, const char* program);

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ready_ = false;
};

// The product's driver service as the install registers it (a kernel driver started on demand),
// its image `program`, a service program that reports running, and started: loaded, as the
// services that depend on it need it (a dependency is started first, or their start fails).
// False when it cannot be registered or does not start.
bool run_standin_driver(platform::ServiceManagerClient& client, const std::string& program);

// A service's starts as the manager recorded them: "started" followed by the start's arguments,
// oldest first; none when the history cannot be read.
std::vector<std::string> service_starts(platform::ServiceManagerClient& client,
                                        std::string_view service);

}  // namespace quorvan::test
