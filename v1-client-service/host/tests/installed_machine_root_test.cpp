// The production route service of this build on a machine root installed by install-machine-root
// (release record, demo-anchor trust files, signed configuration, identity enrolled through the
// enrollment entry), started under the service manager against the fake driver device running
// as a program of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_types/gen2_acknowledgement.hpp"
#include "api_types/gen2_acknowledgement_reading.hpp"
#include "base/little_endian.hpp"
#include "client_core/gen2_acknowledgement_check.hpp"
#include "client_core/pipe_server_proof.hpp"
#include "platform/event_log.hpp"
#include "platform/service_manager.hpp"
#include "quorvan_enrollment/credential_store.hpp"
#include "quorvan_migration/store_snapshot.hpp"
#include "support/pipe_client.hpp"
#include "support/request_json.hpp"
#include "testing/temporary_machine.hpp"
#include "v1_client_service/service_event_log.hpp"

namespace quorvan::v1_client_service {
namespace {

// Only a demo build's anchor has its private halves at hand to install a root for.
#ifdef QUORVAN_DEMO_ANCHOR_DIR

namespace fs = std::filesystem;
namespace svc = platform::service;
using namespace std::chrono_literals;

const std::string kName(kRouteServiceName);
// The service epoch the fake device acknowledges.
const Bytes16 kEpoch = {0x52, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16};

int run_program(const std::vector<std::string>& args) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fake driver device program; its report once it is told to stop.
class DeviceProgram {
 public:
  DeviceProgram() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(QUORVAN_FAKE_DRIVER_DEVICE, QUORVAN_FAKE_DRIVER_DEVICE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
    ready_ = next_line() == "ready";
  }
  ~DeviceProgram() { (void)stop(); }
  bool ready() const { return ready_; }
  // Its lines after "ready": "steps N", then any deviations.
  std::vector<std::string> stop() {
    std::vector<std::string> lines;
    if (pid_ <= 0) return lines;
    ::kill(pid_, SIGTERM);
    for (std::string line = next_line(); !line.empty(); line = next_line()) lines.push_back(line);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::fclose(output_);
    return lines;
  }

 private:
  std::string next_line() {
    char buffer[256];
    if (output_ == nullptr || std::fgets(buffer, sizeof buffer, output_) == nullptr) return {};
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;
  bool ready_ = false;
};

TEST(InstalledMachineRoot, TheRouteServiceLoadsItsInputsAndRunsOnTheDriver) {
  test::TemporaryMachine machine;
  ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
  ASSERT_EQ(run_program({QUORVAN_INSTALL_MACHINE_ROOT, "--route-service",
                         QUORVAN_PLACED_ROUTE_SERVICE, "--demo-anchor", QUORVAN_DEMO_ANCHOR_DIR,
                         "--install-layout", QUORVAN_INSTALL_LAYOUT}),
            0);
  // The root is committed for the release it holds, with the enrolled identity in place.
  ASSERT_TRUE(migration::open_protected_install_store().ok());
  ASSERT_TRUE(quorvan_enrollment::identity_credential_installed().ok());
  EXPECT_TRUE(*quorvan_enrollment::identity_credential_installed());

  DeviceProgram device;
  ASSERT_TRUE(device.ready());
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  auto scm = platform::ServiceManagerClient::open();
  ASSERT_TRUE(scm.ok());
  platform::ServiceConfig config;
  config.binary_path =
      (machine.root() / "ProgramData/Quorvan/Gen2/Boundary/QuorvanGen2RouteService.exe").string();
  config.arguments = {"--gen2-service"};
  // As the installation registers it: with its own restricted service SID.
  config.sid_type = svc::kSidTypeRestricted;
  ASSERT_TRUE(scm->create_service(kName, config).ok());
  ASSERT_TRUE(scm->start_service(kName, {}).ok());
  auto running = scm->wait_for_state(kName, svc::kRunning, 60s);
  if (!running.ok()) {
    auto events = platform::read_event_records(machine.root(), kRouteServiceName);
    ASSERT_TRUE(events.ok());
    ASSERT_FALSE(events->empty()) << "the service neither ran nor reported a failure";
    ASSERT_FALSE(events->front().strings.empty());
    FAIL() << "the service did not reach RUNNING: " << events->front().strings[0];
  }
  // Running on the installed root: it answers a status request with the device's epoch and
  // stops cleanly.
  auto reply =
      test::exchange_as(test::kClientUid, test::frame(test::status_json(7, kEpoch, 1)), 10s);
  ASSERT_TRUE(reply.has_value());
  auto ack = api_types::read_v1_gen2_acknowledgement_json(*reply);
  ASSERT_TRUE(ack.ok()) << *reply;
  EXPECT_EQ(ack->service_epoch, kEpoch);
  // The client's road: the pipe's server proven to be this running service before a byte is
  // written, then a status request whose answer is checked against the request and instance.
  {
    // Opened as the player's account, the one the service answers; proven by this thread.
    std::optional<base::Result<platform::NamedPipeClient, platform::IoError>> opened;
    std::thread([&] {
      if (::syscall(SYS_setresuid, -1, test::kClientUid, -1) != 0) return;
      opened = client_core::open_local_pipe_client(api_types::kGen2PipeName);
    }).join();
    ASSERT_TRUE(opened.has_value());
    auto& pipe = *opened;
    ASSERT_TRUE(pipe.ok()) << pipe.error().display();
    auto proof = client_core::prove_route_service_pipe(*pipe);
    ASSERT_TRUE(proof.ok()) << proof.error().display();
    EXPECT_TRUE(client_core::is_pipe_server_proof_current(*proof));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    ASSERT_TRUE(pipe->write_all(test::frame(test::status_json(8, kEpoch, 1)), deadline).ok());
    std::uint8_t header[4];
    ASSERT_TRUE(pipe->read_exact(header, deadline).ok());
    std::string body(base::load_le<std::uint32_t>(header), '\0');
    ASSERT_TRUE(
        pipe->read_exact({reinterpret_cast<std::uint8_t*>(body.data()), body.size()}, deadline)
            .ok());
    auto answer = api_types::decode_gen2_acknowledgement(body);
    ASSERT_TRUE(answer.ok()) << body;
    auto checked = client_core::validate_gen2_acknowledgement(*answer, 8, 1, kEpoch, false);
    EXPECT_TRUE(checked.ok()) << checked.error().message << ": " << body;
    // The watch's thread would outlive this test in a program whose later tests need one thread.
    proof->watch->stop_watching();
  }
  ASSERT_TRUE(scm->stop_service(kName).ok());
  auto stopped = scm->wait_for_state(kName, svc::kStopped, 30s);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->status.win32_exit_code, 0u);
  EXPECT_EQ(stopped->status.service_specific_exit_code, 0u);
  // Nothing ended the run on its own: no failure was recorded.
  auto events = platform::read_event_records(machine.root(), kRouteServiceName);
  ASSERT_TRUE(events.ok());
  for (const auto& event : *events) {
    EXPECT_NE(event.event_type, platform::event_type::kError)
        << (event.strings.empty() ? std::string() : event.strings[0]);
  }
  // The device saw the open, the service binding, the handshake and the contract check's two
  // queries, all as scripted.
  const auto report = device.stop();
  ASSERT_FALSE(report.empty());
  EXPECT_GE(std::stoul(report.front().substr(report.front().find(' ') + 1)), 5u) << report.front();
  EXPECT_EQ(report.size(), 1u) << report.back();
}
#endif

}  // namespace
}  // namespace quorvan::v1_client_service
