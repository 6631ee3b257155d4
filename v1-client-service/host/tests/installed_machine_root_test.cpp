// The production route service of this build on a machine root installed by install-machine-root
// (release record, demo-anchor trust files, signed configuration, identity enrolled through the
// enrollment entry), started under the service manager against the fake driver device running
// as a program of its own; and on the driver host, brought back with the route service after
// each is killed while another account waits on every name's lock.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/pipe/gen2_acknowledgement_reading.hpp"
#include "base/little_endian.hpp"
#include "client_core/routing/gen2_acknowledgement_check.hpp"
#include "client_core/service/pipe_server_proof.hpp"
#include "platform/model/event_log.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_enrollment/enrollment/credential_store.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "support/pipe_client.hpp"
#include "support/request_json.hpp"
#include "testing/rigs/driver_host_process.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/service_event_log.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_control/request_pipe.hpp"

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

// Every name's lock file under the root: the pipes', the devices', the classify door's, the
// service manager's.
std::vector<fs::path> lock_files(const fs::path& root) {
  std::vector<fs::path> locks;
  for (const auto& entry : fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied)) {
    if (entry.is_regular_file() && entry.path().extension() == ".lock") {
      locks.push_back(entry.path());
    }
  }
  return locks;
}

// An unprivileged account (nobody's) opens every lock file it can and waits on each it opened,
// to take it the moment its server lets go, holding what it takes until `release` is closed. On
// `report`: per lock 'o' opened or 'n' not, then 'r'; later an 'x' for each lock taken.
pid_t wait_on_locks_as_nobody(const std::vector<fs::path>& locks, const int (&report)[2],
                              const int (&release)[2]) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::close(report[0]);
  ::close(release[1]);
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
  std::vector<pid_t> waiters;
  for (const auto& lock : locks) {
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    (void)!::write(report[1], fd >= 0 ? "o" : "n", 1);
    if (fd < 0) continue;
    const pid_t waiter = ::fork();
    if (waiter == 0) {
      if (::flock(fd, LOCK_EX) == 0) (void)!::write(report[1], "x", 1);
      char byte = 0;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    if (waiter > 0) waiters.push_back(waiter);
    ::close(fd);
  }
  (void)!::write(report[1], "r", 1);
  ::close(report[1]);
  char byte = 0;
  (void)!::read(release[0], &byte, 1);
  // A waiter still blocked on a lock ends with the account's probe.
  for (const pid_t waiter : waiters) {
    ::kill(waiter, SIGKILL);
    ::waitpid(waiter, nullptr, 0);
  }
  ::_exit(0);
}

// A service instance that has ended: waits on the manager's notifications until `seen` is no
// longer the service's instance (within a generous deadline), then until a new one runs; its
// status.
std::optional<platform::ServiceStatusProcess> next_running_instance(
    platform::ServiceManagerClient& scm, std::uint64_t seen) {
  platform::ServiceStatusNotifier notifier;
  auto gone = std::async(std::launch::async, [&] {
    return notifier.wait(kName, platform::service_notify::kDeletePending, seen).ok();
  });
  if (gone.wait_for(180s) != std::future_status::ready) {
    notifier.cancel();
    return std::nullopt;
  }
  if (!gone.get()) return std::nullopt;
  auto running = scm.wait_for_state(kName, svc::kRunning, 180s);
  if (!running.ok()) return std::nullopt;
  return running.value();
}

// A status request as the game's user; the service's answer, read.
std::optional<api_types::V1Gen2Acknowledgement> status_as_player(std::uint64_t id,
                                                                 const Bytes16& epoch) {
  auto reply = test::exchange_as(test::kClientUid, test::frame(test::status_json(id, epoch, 0)),
                                 30s);
  if (!reply) return std::nullopt;
  auto ack = api_types::read_v1_gen2_acknowledgement_json(*reply);
  if (!ack.ok()) return std::nullopt;
  return ack.value();
}

// After a crash no other account can keep the service or the driver from their names: nobody's
// account waits on every lock file of the live root while the route service, and then the
// driver host, are killed; each comes back and serves (the service under its restart policy,
// the driver host taking its device's name again), and the game's user is answered.
TEST(InstalledMachineRoot, NoOtherAccountKeepsTheServiceOrTheDriverDownAfterAKill) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::TemporaryMachine machine;
  ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
  ASSERT_EQ(run_program({QUORVAN_INSTALL_MACHINE_ROOT, "--route-service",
                         QUORVAN_PLACED_ROUTE_SERVICE, "--demo-anchor", QUORVAN_DEMO_ANCHOR_DIR,
                         "--install-layout", QUORVAN_INSTALL_LAYOUT}),
            0);
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  const fs::path boundary = machine.root() / "ProgramData/Quorvan/Gen2/Boundary";
  const std::string route_sid = v1_gen2_control::route_service_sid_text();
  const std::vector<std::string> host_arguments = {
      "--route-sid",       route_sid,
      "--recovery-sid",    "S-1-5-80-6-7-8-9-10",
      "--trusted-image",   "1=" + (boundary / "QuorvanGen2RouteService.exe").string(),
      "--service-account", std::to_string(::getuid()) + "=" + route_sid};
  test::DriverHostProcess host;
  ASSERT_TRUE(host.start(machine.root(), QUORVAN_DRIVER_HOST, host_arguments));
  auto scm = platform::ServiceManagerClient::open();
  ASSERT_TRUE(scm.ok());
  platform::ServiceConfig config;
  config.binary_path = (boundary / "QuorvanGen2RouteService.exe").string();
  config.arguments = {"--gen2-service"};
  config.sid_type = svc::kSidTypeRestricted;
  // The product's policy in shape (restart on every failure, its own stops on an error too),
  // with short delays: what is tested is that a restart succeeds, not how long it waits.
  config.failure_actions = {{svc::kActionRestart, 1000},
                            {svc::kActionRestart, 1000},
                            {svc::kActionRestart, 1000}};
  config.reset_period_s = 86400;
  config.failure_actions_on_non_crash_failures = true;
  ASSERT_TRUE(scm->create_service(kName, config).ok());
  ASSERT_TRUE(scm->start_service(kName, {}).ok());
  ASSERT_TRUE(scm->wait_for_state(kName, svc::kRunning, 120s).ok());
  auto first = status_as_player(1, Bytes16{});
  ASSERT_TRUE(first.has_value()) << "the running service did not answer";

  // Every lock file of the live root, each kind among them.
  const auto locks = lock_files(machine.root());
  auto holds = [&](const std::string& tail) {
    return std::any_of(locks.begin(), locks.end(), [&](const fs::path& lock) {
      return lock.string().ends_with(tail);
    });
  };
  EXPECT_TRUE(holds("services/manager.lock"));
  EXPECT_TRUE(holds("classify.lock"));
  std::size_t pipes = 0;
  std::size_t devices = 0;
  for (const auto& lock : locks) {
    const std::string folder = lock.parent_path().filename().string();
    pipes += folder == "pipe";
    devices += folder == "device";
  }
  EXPECT_GE(pipes, 2u) << "the request and runtime pipes";
  EXPECT_GE(devices, 1u) << "the driver's device";
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t prober = wait_on_locks_as_nobody(locks, report, release);
  ASSERT_GT(prober, 0);
  ::close(report[1]);
  ::close(release[0]);
  // Let go of on any early end of the test, so that no waiter outlives it.
  const std::shared_ptr<void> let_go(nullptr, [&](void*) {
    if (release[1] >= 0) ::close(release[1]);
    if (report[0] >= 0) ::close(report[0]);
    if (prober > 0) ::waitpid(prober, nullptr, 0);
  });
  std::string said;
  char byte = 0;
  while (said.find('r') == std::string::npos && ::read(report[0], &byte, 1) == 1) said += byte;
  ASSERT_EQ(said.size(), locks.size() + 1) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), 'o'), 0) << "nobody opened a lock of the root";

  // The route service killed: the manager restarts it, and it serves again.
  platform::ServiceStatusNotifier notifier;
  auto before = notifier.wait(kName, platform::service_notify::kRunning, std::nullopt);
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(::kill(static_cast<pid_t>(before->status.process_id), SIGKILL), 0);
  auto again = next_running_instance(*scm, before->instance);
  ASSERT_TRUE(again.has_value()) << "the killed service did not run again";
  EXPECT_NE(again->process_id, before->status.process_id);
  auto answered = status_as_player(2, Bytes16{});
  ASSERT_TRUE(answered.has_value()) << "the restarted service did not answer";

  // The driver host killed and started again: it takes its device's name back and serves it
  // to the route service's account. The idle service sees its device gone, ends its run at once
  // (what the dead driver held cannot be retired) and is restarted by the policy's first action
  // against the new host, well within 10 s of it; the game's user is answered under the new
  // instance's epoch.
  auto serving = notifier.wait(kName, platform::service_notify::kRunning, std::nullopt);
  ASSERT_TRUE(serving.ok());
  ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  (void)host.stop();
  ASSERT_TRUE(host.start(machine.root(), QUORVAN_DRIVER_HOST, host_arguments))
      << "the driver host did not serve its device again";
  const auto host_back = std::chrono::steady_clock::now();
  auto after_host = next_running_instance(*scm, serving->instance);
  ASSERT_TRUE(after_host.has_value()) << "the service did not run again after the driver host's";
  const auto back_in = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - host_back);
  EXPECT_LT(back_in, 10s) << "the service ran again " << back_in.count()
                          << " ms after the new driver host";
  EXPECT_NE(after_host->process_id, again->process_id);
  auto last = status_as_player(3, answered->service_epoch);
  ASSERT_TRUE(last.has_value()) << "the service did not answer after the driver host's kill";
  EXPECT_NE(last->service_epoch, answered->service_epoch);

  // The other account took no lock all along, and ends as it was told to.
  ::close(std::exchange(release[1], -1));
  while (::read(report[0], &byte, 1) == 1) said += byte;
  ::close(std::exchange(report[0], -1));
  EXPECT_EQ(std::count(said.begin(), said.end(), 'x'), 0) << "nobody took a lock of the root";
  int status = 0;
  const pid_t ended = std::exchange(prober, -1);
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Both restarts were the policy's: after the service's kill and after its run's end on the
  // driver host's.
  auto history = scm->service_history(kName);
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(std::count_if(history->begin(), history->end(),
                          [](const std::string& line) {
                            return line.starts_with("failure-action ") &&
                                   line.find(" type=1 ") != std::string::npos;
                          }),
            2);
  ASSERT_TRUE(scm->stop_service(kName).ok());
  ASSERT_TRUE(scm->wait_for_state(kName, svc::kStopped, 60s).ok());
}
#endif

}  // namespace
}  // namespace quorvan::v1_client_service
