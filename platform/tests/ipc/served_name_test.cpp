// The names a server holds under the machine root: no other account can take one's lock (a lock
// needs no write access, so a lock file others may open would let them keep the server out), and
// a lock left open to others by an earlier server is put right at the next start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/caller_identity.hpp"
#include "platform/model/classify_channel.hpp"
#include "platform/model/classify_wire.hpp"
#include "platform/model/device_channel.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/model/service_manager.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kAccount = 65534;

// One kind of served name: starts its server (held while the returned object lives; none when it
// did not start) and names its lock file.
struct Served {
  const char* what;
  std::function<std::shared_ptr<void>(const fs::path& root)> serve;
  std::function<fs::path(const fs::path& root)> lock;
};

std::string socket_of(std::string_view folder, std::string_view leaf) {
  auto path = object_socket_path(folder, leaf);
  return path.ok() ? *path : std::string();
}

std::vector<Served> served_names() {
  constexpr std::string_view kPipe = "\\\\.\\pipe\\Quorvan.ServedName";
  constexpr std::string_view kDevice = "\\\\.\\QuorvanServedName";
  return {
      {"pipe",
       [=](const fs::path&) -> std::shared_ptr<void> {
         PipeInstanceOptions options;
         options.first_instance = true;
         options.max_instances = 1;
         auto access = object_security_from_sddl("D:(A;;GA;;;WD)", 1);
         if (access.ok()) options.access = *access;
         auto server = NamedPipeServer::create(kPipe, options);
         if (!server.ok()) return nullptr;
         return std::make_shared<NamedPipeServer>(std::move(server).value());
       },
       [=](const fs::path&) { return fs::path(socket_of("pipe", kPipe.substr(9)) + ".lock"); }},
      {"device",
       [=](const fs::path&) -> std::shared_ptr<void> {
         auto listener = DeviceListener::listen(kDevice);
         if (!listener.ok()) return nullptr;
         return std::make_shared<DeviceListener>(std::move(listener).value());
       },
       [=](const fs::path&) { return fs::path(socket_of("device", kDevice.substr(4)) + ".lock"); }},
      {"classify door",
       [](const fs::path&) -> std::shared_ptr<void> {
         auto server = ClassifyServer::serve([](const ConnectQuery&) { return ConnectVerdict{}; });
         if (!server.ok()) return nullptr;
         return std::shared_ptr<ClassifyServer>(std::move(server).value());
       },
       [](const fs::path&) {
         return fs::path(socket_of(classify_wire::kFolder, classify_wire::kLeaf) + ".lock");
       }},
      {"service manager",
       [](const fs::path& root) -> std::shared_ptr<void> {
         auto manager = std::make_shared<test::ManagerProcess>(root, QUORVAN_SERVICE_MANAGER);
         if (!manager->ready()) return nullptr;
         return manager;
       },
       [](const fs::path& root) { return root / "services" / "manager.lock"; }},
  };
}

// Another account opens every lock it can reach, takes each it opened and holds them until
// `release` is closed; its report (one byte per lock taken) comes on `report`.
pid_t hold_locks_as_another_account(const std::vector<fs::path>& locks, const int (&report)[2],
                                    const int (&release)[2]) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::close(report[0]);
  ::close(release[1]);
  if (::setgid(kAccount) != 0 || ::setuid(kAccount) != 0) ::_exit(2);
  std::vector<int> held;
  for (const auto& lock : locks) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      held.push_back(fd);
      (void)!::write(report[1], "x", 1);
    }
  }
  ::close(report[1]);
  char byte = 0;
  (void)!::read(release[0], &byte, 1);
  ::_exit(0);
}

TEST(ServedName, NoOtherAccountKeepsAServerFromItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::TemporaryMachine machine;
  // Every account may reach the root's folders, as on a machine.
  fs::permissions(machine.root(), fs::perms::owner_all | fs::perms::group_exec |
                                      fs::perms::others_exec);
  const auto names = served_names();
  std::vector<fs::path> locks;
  for (const auto& name : names) {
    // Served once and let go: the lock file stays, as after a crash.
    ASSERT_TRUE(name.serve(machine.root())) << name.what;
    const fs::path lock = name.lock(machine.root());
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0) << name.what;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name.what;
    EXPECT_EQ(st.st_uid, 0u) << name.what;
    locks.push_back(lock);
  }
  // The pipe's lock is left as an earlier server made it, open to every account for reading.
  ASSERT_EQ(::chmod(locks[0].c_str(), 0644), 0);
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = hold_locks_as_another_account(locks, report, release);
  ASSERT_GT(child, 0);
  ::close(report[1]);
  ::close(release[0]);
  std::string taken;
  char byte = 0;
  while (::read(report[0], &byte, 1) == 1) taken += byte;
  ::close(report[0]);
  EXPECT_EQ(taken.size(), 1u) << "only the lock open to it";
  // While the other account waits on what it holds, each server starts, and its lock is private.
  for (const auto& name : names) {
    auto started = name.serve(machine.root());
    EXPECT_TRUE(started) << name.what;
    struct stat st {};
    ASSERT_EQ(::stat(name.lock(machine.root()).c_str(), &st), 0) << name.what;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name.what;
  }
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvan::platform
