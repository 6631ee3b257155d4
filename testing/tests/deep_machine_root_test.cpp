// A machine root deep in the file system (a checkout far from its root) serves every name the
// route service and the installer serve and open: their pipes, by their own names and access
// lists, the driver's device and the service manager. A socket address holds 108 bytes; these
// paths are longer than that.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_types/pipe/gen2_pipe.hpp"
#include "driver/native_codes.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/model/device_channel.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_enrollment/enrollment/install_authorization.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"
#include "quorvan_migration/operations/runtime_exchanges.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts the machine root under a path of at least 200 characters and checks that pipes, the
// driver's device and the service manager still work from there. deep_root creates the path and
// exports it through the environment, so it has to run before anything is served or opened. Each
// pipe is then created with its own name and access list and tried by expect_round_trip. Clients
// run on a second thread while the test's thread serves them, and deadlines bound the waits on the
// serving side.
constexpr std::size_t kDepth = 200;
constexpr std::uint32_t kReadWrite = 0xC0000000;  // GENERIC_READ | GENERIC_WRITE

// A root of at least `kDepth` characters inside the temporary machine's, named as the machine's.
fs::path deep_root(const test::TemporaryMachine& machine) {
  // Each turn adds 29 characters, a separator and a 28-character name. A root of 20 characters is
  // at 194 after six turns and at 203 after seven, where the loop ends.
  fs::path root = machine.root();
  while (root.string().size() < kDepth) root /= "a-checkout-far-from-the-root";
  // The folders exist before the variable names them as the machine root.
  fs::create_directories(root);
  ::setenv(platform::kMachineRootVariable, root.c_str(), 1);
  return root;
}

platform::PipeInstanceOptions first_instance(const char* sddl) {
  platform::PipeInstanceOptions options;
  options.first_instance = true;
  options.max_instances = platform::kPipeUnlimitedInstances;
  auto access = platform::object_security_from_sddl(sddl, 1);
  // A helper that returns a value cannot use a fatal assertion, so a bad access string is recorded
  // as a failure and the options go back with their default access.
  EXPECT_TRUE(access.ok()) << sddl;
  if (access.ok()) options.access = std::move(access).value();
  return options;
}

// One client's open and one byte each way through a served instance.
void expect_round_trip(platform::NamedPipeServer& server, std::string_view name) {
  // Empty until the client thread has tried to open, and read only after the join. Being declared
  // out here, it also keeps the client's end open while the server reads.
  std::optional<base::Result<platform::NamedPipeClient, std::uint32_t>> opened;
  // connect waits for a client, so the client needs a thread of its own.
  std::thread client([&] {
    opened.emplace(platform::NamedPipeClient::open(name, kReadWrite,
                                                   std::chrono::steady_clock::now() + 30s));
    if (opened->ok()) {
      // 7 differs from the zero that `got` starts with, so the last check proves the byte really
      // arrived.
      const std::array<std::uint8_t, 1> ping{7};
      (void)opened->value().write_all(ping, std::chrono::steady_clock::now() + 30s);
    }
  });
  const auto connected = server.connect(std::chrono::steady_clock::now() + 30s);
  std::array<std::uint8_t, 1> got{};
  // Nothing is read unless a client connected, which avoids a second wait of up to 30 seconds.
  const bool read =
      connected.ok() && server.read_exact(got, std::chrono::steady_clock::now() + 30s).ok();
  // The join comes before the first assertion that can return, because destroying a thread that is
  // still joinable terminates the process.
  client.join();
  ASSERT_TRUE(opened && opened->ok()) << name << ": " << (opened ? opened->error() : 0);
  EXPECT_TRUE(connected.ok()) << name;
  EXPECT_TRUE(read) << name;
  EXPECT_EQ(got[0], 7) << name;
}

TEST(DeepMachineRoot, EveryPipeTheRouteServiceAndTheInstallerOpenIsServed) {
  test::TemporaryMachine machine;
  const fs::path root = deep_root(machine);
  ASSERT_GE(root.string().size(), kDepth);

  auto gen2 = v1_gen2_control::create_gen2_pipe_instance(true);
  ASSERT_TRUE(gen2.ok());
  expect_round_trip(*gen2, api_types::kGen2PipeName);

  auto runtime = platform::NamedPipeServer::create(migration::kRuntimePipeName,
                                                   first_instance("D:P(A;;GA;;;SY)"));
  ASSERT_TRUE(runtime.ok()) << runtime.error();
  expect_round_trip(*runtime, migration::kRuntimePipeName);

  // The access is given to the account this test runs as, which is also the account that opens the
  // pipe.
  auto authorization = quorvan_enrollment::create_install_authorization_pipe(
      platform::account_sid_for_uid(::geteuid()));
  ASSERT_TRUE(authorization.ok());
  expect_round_trip(*authorization, quorvan_enrollment::kInstallAuthorizationPipe);

  migration::Id16 nonce{};
  nonce.fill(0xA5);
  // The name is derived from the nonce once and used by both ends, so server and client cannot
  // differ.
  const std::string precommit = migration::precommit_pipe_name(nonce);
  auto lease_pipe = platform::NamedPipeServer::create(precommit, first_instance("D:P(A;;GA;;;SY)"));
  ASSERT_TRUE(lease_pipe.ok()) << lease_pipe.error();
  expect_round_trip(*lease_pipe, precommit);

  // The longest name a pipe may have.
  const std::string longest = "\\\\.\\pipe\\" + std::string(256 - 9, 'n');
  // The prefix `\\.\pipe\` is 9 characters, and the 247 letters after it make 256.
  auto long_pipe = platform::NamedPipeServer::create(longest, first_instance("D:P(A;;GA;;;SY)"));
  ASSERT_TRUE(long_pipe.ok()) << long_pipe.error();
  expect_round_trip(*long_pipe, longest);
}

TEST(DeepMachineRoot, TheDriversDeviceAndTheServiceManagerAreReached) {
  test::TemporaryMachine machine;
  const fs::path root = deep_root(machine);

  // The device is listened for before the opener starts, so the open finds a listener.
  auto listener = platform::DeviceListener::listen(driver::kDeviceName);
  ASSERT_TRUE(listener.ok()) << listener.error();
  std::optional<base::Result<std::shared_ptr<platform::DeviceHandle>, std::uint32_t>> device;
  std::thread opener([&] {
    device.emplace(platform::DeviceHandle::open(driver::kDeviceName,
                                                platform::kDeviceGenericRead, 0));
  });
  auto pending = listener->next_open(std::chrono::steady_clock::now() + 30s);
  // Declared outside the `if` so that the accepted connection lasts to the end of the test, past
  // the check of the opener's handle.
  std::optional<platform::DeviceConnection> connection;
  // Accepted before the join, since the opener may still be waiting for its answer.
  if (pending) connection.emplace(platform::DeviceListener::accept(*pending));
  opener.join();
  // These checks wait until after the join, as a failed one returns from the test.
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(device && device->ok()) << (device ? device->error() : 0);

  test::ManagerProcess manager(root, QUORVAN_SERVICE_MANAGER);
  // The manager has to be ready before a client opens it.
  ASSERT_TRUE(manager.ready());
  auto client = platform::ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(client->list_services().ok());
}

}  // namespace
}  // namespace quorvan::testing
