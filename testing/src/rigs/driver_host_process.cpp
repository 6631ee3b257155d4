#include "testing/rigs/driver_host_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "driver/native_records.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/rigs/driver_rig.hpp"

extern char** environ;

namespace quorvan::test {

bool DriverHostProcess::start(const std::filesystem::path& root, const char* program,
                              std::vector<std::string> arguments) {
  // The host inherits this process's machine root, where the witness goes.
  const auto current = platform::machine_root();
  if (!current.ok() || current.value() != root) return false;
  if (!quorvan::testing::driver_rig::lay_boot_witness(driver::Id16{4, 4, 4})) return false;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) pid_ = -1;
  // The host says "ready" once its devices are served, or ends.
  std::string said;
  char c = 0;
  while (spawned == 0 && said.size() < 6 && ::read(out[0], &c, 1) == 1) said.push_back(c);
  ::close(out[0]);
  return said == "ready\n";
}

int DriverHostProcess::stop() {
  int status = 0;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return status;
}

}  // namespace quorvan::test
