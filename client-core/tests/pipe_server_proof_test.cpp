/*
 * Checks that a client accepts a named pipe only once the service manager confirms the process
 * behind it, and checks what rests on that proof: sessions, updater controls and the answer to an
 * installation challenge. One program plays both sides. Started by the service manager, it runs
 * one of the serve functions during static initialisation and exits; otherwise it runs the tests.
 * The suite forks one service manager, and both sides pass settings and results through files
 * under the shared machine root.
 */
#include "client_core/service/pipe_server_proof.hpp"
#include "client_core/routing/gen2_service_session.hpp"
#include "client_core/service/installation_authorization.hpp"
#include "client_core/service/service_states.hpp"
#include "client_core/service/system_probes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "api_types/pipe/gen2_pipe.hpp"
#include "base/hex.hpp"
#include "base/little_endian.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_enrollment/enrollment/install_authorization.hpp"
#include "quorvan_update/update_status.hpp"
#include "quorvan_update/updates_folder.hpp"
#include "support/shared_machine_root.hpp"
#include "testing/machine/service_stop.hpp"

namespace quorvan::client_core {
namespace {

namespace p = platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kService = api_types::kRouteServiceName;

// A protected list of three allow entries: the system, the service's own SID and authenticated
// users. The mask for the users is one bit short of the 0x0012019F that GRGW maps to. The proof
// compares the entries with their order, so an entry added or moved here makes it end at
// validate_pipe_dacl.
std::string route_pipe_sddl() {
  return "D:P(A;;GA;;;SY)(A;;GRGW;;;" + p::sid_to_string(p::service_sid(kService)) +
         ")(A;;0x0012019b;;;AU)";
}

// Started by the service manager, this program is the route service of the tests: it serves the
// request pipe with the descriptor in <root>/proof-service.sddl (the route service's own when
// absent) and stops when told to. A pipe name another process serves already is left unserved.
void serve_route_service(const fs::path& root) {
  auto stop = testing::ServiceStop::take(kService);
  if (!stop) return;
  std::string sddl = route_pipe_sddl();
  // Only the first line is read, which is how run_service writes the file. Without the file the
  // descriptor above stands.
  if (std::ifstream in(root / "proof-service.sddl"); in) std::getline(in, sddl);
  std::optional<p::NamedPipeServer> pipe;
  // A descriptor that does not parse or a name already taken leaves pipe empty, and the service
  // still goes on to report running. The squatter test needs just that: a live service whose pipe
  // name is served by another process.
  if (auto security = p::object_security_from_sddl(sddl, 1)) {
    p::PipeInstanceOptions options;
    // Makes the creation fail when the name exists already, instead of adding an instance to
    // another process's pipe.
    options.first_instance = true;
    options.access = *security;
    if (auto made = p::NamedPipeServer::create(api_types::kGen2PipeName, options)) {
      pipe.emplace(std::move(made).value());
    }
  }
  std::thread server;
  if (pipe) {
    // Serves one client at a time: it reads and drops what comes until a read fails, then
    // disconnects and waits for the next.
    server = std::thread([&] {
      for (;;) {
        // A failed connect is simply tried again, so the loop ends only through the stop check
        // below.
        if (!pipe->connect(p::Deadline::max())) continue;
        // Closing the pipe as the server ends fails a wake client still queued at once, rather
        // than leaving it to wait out its open.
        if (stop->asked()) {
          pipe.reset();
          return;
        }
        std::array<std::uint8_t, 256> buffer{};
        // Each read gets a fresh ten seconds, so a client that stays silent for longer is cut off
        // and cannot block the next one.
        while (pipe->read_some(buffer, std::chrono::steady_clock::now() + 10s)) {
        }
        pipe->disconnect();
      }
    });
  }
  // Reported only after the pipe has been created, so a client that waited for the running state
  // can open it at once.
  stop->report_running();
  stop->wait();
  // The thread waits in a connect without a deadline, so a join alone could wait forever. The stop
  // has been asked for by now, so the thread sees it as soon as the wake client connects, and
  // leaves its loop.
  if (server.joinable()) {
    // Wakes the waiting connect with a client of its own, once the client before it has gone.
    (void)p::NamedPipeClient::open(api_types::kGen2PipeName, kLocalPipeClientAccess,
                                   std::chrono::steady_clock::now() + 30s);
    server.join();
  }
  stop->report_stopped();
}

// As the updater of the tests: it takes the controls 128 to 130 and refuses other user-defined
// ones with 120. While <root>/update-service.exit holds a number it stops at once with that
// service-specific exit code.
void serve_updater(const fs::path& root) {
  testing::ServiceStopOptions options;
  options.other_controls = [](std::uint32_t control) -> std::optional<std::uint32_t> {
    if (control >= 128 && control <= 130) return p::win32::kSuccess;
    return std::nullopt;
  };
  auto stop = testing::ServiceStop::take(kUpdaterServiceName, std::move(options));
  if (!stop) return;
  // Looked at before running is reported, so with the file present the service goes to stopped
  // without having run.
  if (std::ifstream in(root / "update-service.exit"); in) {
    std::uint32_t code = 0;
    in >> code;
    // The first code says only that the reason is in the second. With 3 in the file, a query shows
    // "Win32 1066, service-specific 0x00000003 (3)".
    stop->report_stopped(p::win32::kServiceSpecificError, code);
    return;
  }
  stop->report_running();
  stop->wait();
  stop->report_stopped();
}

// The values are fixed because the serving process and the test process each build the challenge
// for themselves and must arrive at the same one. The fields differ from one another, so two of
// them swapped in a record would show. The nonce has to be non-zero, as a zero one is refused.
migration::InstallationChallenge resume_challenge() {
  migration::InstallationChallenge c;
  c.schema = 1;
  c.installation.fill(1);
  c.transaction.fill(2);
  c.candidate.fill(3);
  c.boot.fill(4);
  c.nonce.fill(5);
  return c;
}

// As the Install Resume service of the tests: it serves the install-authorization pipe once,
// owned by the system and open to this user, with the install library's own challenge side,
// writes "ok <record>" or the refusal to <root>/install-resume.result, and stops. While
// <root>/install-resume.silent exists it serves no pipe and runs until stopped.
void serve_install_resume(const fs::path& root) {
  auto stop = testing::ServiceStop::take(kInstallResumeServiceName);
  if (!stop) return;
  // The same SID goes into the pipe's access list and to the serving library, so the user who may
  // open the pipe is also the one expected on it.
  const auto user = p::account_sid_for_uid(::geteuid());
  std::error_code ec;
  if (fs::exists(root / "install-resume.silent", ec)) {
    stop->report_running();
    stop->wait();
  } else {
    p::PipeInstanceOptions options;
    options.first_instance = true;
    options.access = *p::object_security_from_sddl(
        "O:SYD:P(A;;GA;;;SY)(A;;0x12019b;;;" + p::sid_to_string(user) + ")", 1);
    auto pipe = p::NamedPipeServer::create(kInstallAuthorizationPipeName, options);
    // As with the route service, the pipe comes first, so whoever sees the service running finds
    // the name in place.
    stop->report_running();
    // Stands when the pipe could not be created, so the text the test prints on failure tells that
    // case from a refused answer.
    std::string result = "no pipe";
    if (pipe) {
      auto served =
          quorvan_enrollment::serve_install_authorization(*pipe, 20s, user, resume_challenge());
      result = served ? "ok " + served->text() : served.error().debug();
    }
    // The unnamed stream closes at the end of this statement, so the result is written before
    // stopped is reported. The test relies on that order: it waits for the stopped state and then
    // reads the file.
    std::ofstream(root / "install-resume.result") << result;
  }
  stop->report_stopped();
}

// A service of the tests that only runs until it is told to stop: the watch's subject.
constexpr std::string_view kWatchedService = "QuorvanWatchedProbe";

// Runs before main. Without the dispatcher's variable or a machine root it yields false and the
// program goes on to the tests. Globals further down that need a constructor, such as kAccount, do
// not exist yet at this point, so the serve functions must not use them.
const bool g_service_mode = [] {
  const char* root = std::getenv(p::kDispatcherVariable) ? std::getenv("QUORVAN_MACHINE_ROOT")
                                                          : nullptr;
  if (root == nullptr) return false;
  // Each service name leads to its own role, so the service manager can start this one program as
  // four different services, whatever path or arguments are registered.
  const p::ServiceTableEntry table[] = {
      {std::string(kService), [root](std::vector<std::string>) { serve_route_service(root); }},
      {std::string(kUpdaterServiceName),
       [root](std::vector<std::string>) { serve_updater(root); }},
      {std::string(kInstallResumeServiceName),
       [root](std::vector<std::string>) { serve_install_resume(root); }},
      {std::string(kWatchedService),
       [](std::vector<std::string>) { testing::run_until_stopped(kWatchedService); }}};
  (void)p::start_service_ctrl_dispatcher(table);
  // Ends the process here, so no test ever runs inside a service, and skips the destructors of
  // globals.
  std::_Exit(0);
}();

// The service manager of the program's machine root, and the route service registered with it.
class PipeServerProofTest : public ::testing::Test {
 protected:
  // Starts one service manager for the whole suite and registers the route service with it. The
  // tests share both, so each has to bring the service into the state it needs before it relies on
  // it.
  static void SetUpTestSuite() {
    root_ = test::shared_machine_root();
    int ready[2];
    // Both ends close on exec. What stays open in the service manager is the copy that the child
    // makes at descriptor 3, whose number it passes in the environment.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    manager_ = ::fork();
    if (manager_ == 0) {
      ::dup2(ready[1], 3);
      ::setenv(p::kManagerReadyVariable, "3", 1);
      ::execl(QUORVAN_SERVICE_MANAGER, QUORVAN_SERVICE_MANAGER, nullptr);
      ::_exit(127);
    }
    ::close(ready[1]);
    char line[8] = {};
    // Waits for the service manager's first bytes. The parent has closed its own write end by now,
    // so a child that dies early makes the read return 0 and the assertion fail instead of leaving
    // the suite to hang.
    ASSERT_GT(::read(ready[0], line, sizeof line), 0) << "the service manager did not start";
    ::close(ready[0]);
    const fs::path boundary = root_ / "ProgramData/Quorvan/Gen2/Boundary";
    fs::create_directories(boundary);
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), boundary / "QuorvanGen2RouteService.exe");
    // A second way to the same program, one folder above the boundary, so a test can register an
    // image that runs well and is wrong only in its path.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"),
                       boundary.parent_path() / "QuorvanGen2RouteService.exe");
    auto scm = p::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    ASSERT_TRUE(scm->create_service(kService, registration()).ok());
  }
  static void TearDownTestSuite() {
    // The service is asked to stop while there is still a service manager to ask; only then is the
    // manager itself ended and reaped.
    if (auto scm = p::ServiceManagerClient::open()) (void)scm->stop_service(kService);
    ::kill(manager_, SIGTERM);
    ::waitpid(manager_, nullptr, 0);
  }

  // As the installation registers the route service.
  static p::ServiceConfig registration() {
    // The path, the argument and the restricted SID type are all checked by the proof, as is the
    // account, which stays at its default here. The test of broken facts starts from this and
    // alters one of them per row.
    p::ServiceConfig config;
    config.binary_path = (root_ / "ProgramData/Quorvan/Gen2/Boundary/QuorvanGen2RouteService.exe");
    config.arguments = {"--gen2-service"};
    config.sid_type = p::service::kSidTypeRestricted;
    return config;
  }

  // Runs the service afresh with `config` and the pipe descriptor `sddl` (none: the route
  // service's own), and waits until the watch has seen the new instance: its process id.
  std::uint32_t run_service(const p::ServiceConfig& config, std::optional<std::string> sddl) {
    auto scm = p::ServiceManagerClient::open();
    EXPECT_TRUE(scm.ok());
    // An instance already running would keep the descriptor and settings it started with, so it
    // has to end first.
    stop_service();
    std::error_code ec;
    // Removed in every case, so a descriptor written for an earlier test cannot reach an instance
    // that is meant to use the default.
    fs::remove(root_ / "proof-service.sddl", ec);
    if (sddl) std::ofstream(root_ / "proof-service.sddl") << *sddl << "\n";
    EXPECT_TRUE(scm->change_service_config(kService, config).ok());
    EXPECT_TRUE(scm->start_service(kService).ok());
    auto running = scm->wait_for_state(kService, p::service::kRunning, 30s);
    EXPECT_TRUE(running.ok()) << history();
    // Zero if the service did not reach running in time; the expectations around it have then
    // failed already, with the history in the message.
    const std::uint32_t pid = running.ok() ? running->process_id : 0;
    // The watch learns of the start on its own, apart from the wait above. Waiting for this very
    // process id keeps the next proof from being held against an instance that is already gone.
    auto seen = service_instance_watch(kService)->wait_for(
        [&](const auto& r) { return r.running == 1 && r.process_id == pid; }, 10s);
    EXPECT_EQ(seen.process_id, pid);
    return pid;
  }

  // Gathers the service manager's events and the service's log for failure messages. A part that
  // cannot be read is left out rather than reported.
  static std::string history() {
    auto scm = p::ServiceManagerClient::open();
    std::string lines;
    if (scm) {
      for (const auto& line : scm->service_history(kService).value_or({})) lines += line + "\n";
    }
    std::ifstream log(root_ / "services/logs/QuorvanGen2RouteService.log");
    return lines + std::string(std::istreambuf_iterator<char>(log), {});
  }

  // Stops the service and waits for its process to end, so it can start again at once.
  static void stop_service(std::string_view name = kService) {
    auto scm = p::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    auto status = scm->query_service_status(name);
    // Taken before the stop, while the number surely names this process; later it could belong to
    // another. The stopped state alone is not enough to wait for, because the service reports it
    // shortly before its process ends.
    const int process = status.ok() && status->process_id != 0
                            ? static_cast<int>(::syscall(SYS_pidfd_open, status->process_id, 0))
                            : -1;
    // This is also called when the service is not running. A refused stop then just skips the
    // wait.
    if (scm->stop_service(name).ok()) {
      ASSERT_TRUE(scm->wait_for_state(name, p::service::kStopped, 30s).ok()) << history();
    }
    if (process >= 0) {
      // A pidfd becomes readable once its process has ended.
      pollfd ended{process, POLLIN, 0};
      EXPECT_EQ(::poll(&ended, 1, 30'000), 1);
      ::close(process);
    }
    // The route service's watch must have seen the stop too, or a following check could still find
    // the old instance. The probe service's test follows its own watch itself.
    if (name == kService) {
      service_instance_watch(kService)->wait_for([](const auto& r) { return r.stopped; }, 10s);
    }
  }

  // Names the step at which the proof ended, so a test can tell which check refused the pipe and
  // not only that one did.
  static std::string prove_text(const platform::NamedPipeClient& pipe) {
    auto proof = prove_route_service_pipe(pipe);
    return proof ? "proven" : proof.error().operation();
  }

  static inline fs::path root_;
  static inline pid_t manager_ = -1;
};

// A pipe of the route service's name served by this test process: its server records every
// byte a client sends until the client goes.
class SquatterPipe {
 public:
  SquatterPipe() {
    p::PipeInstanceOptions options;
    options.first_instance = true;
    // The route service's own descriptor, so the access list cannot be what gives this server
    // away.
    options.access = *p::object_security_from_sddl(route_pipe_sddl(), 1);
    auto made = p::NamedPipeServer::create(api_types::kGen2PipeName, options);
    EXPECT_TRUE(made.ok());
    if (!made) return;
    pipe_.emplace(std::move(made).value());
    server_ = std::thread([this] {
      if (!pipe_->connect(std::chrono::steady_clock::now() + 30s)) return;
      std::array<std::uint8_t, 256> buffer{};
      // Goes on until the client closes or sends nothing for 30 seconds. Counting is enough, as
      // the tests expect no bytes at all.
      while (auto got = pipe_->read_some(buffer, std::chrono::steady_clock::now() + 30s)) {
        received_ += *got;
      }
    });
  }
  // The bytes received once the client has gone.
  std::size_t received() {
    // Waits for the serving thread, which ends when the client goes, so callers close their own
    // pipe first; otherwise this lasts until the read times out. The join also makes the count
    // readable without a lock, and the check before it lets the destructor call this again.
    if (server_.joinable()) server_.join();
    return received_;
  }
  // Destroying a thread that is still joinable would end the program, so the join has to happen
  // here if no test asked for the count.
  ~SquatterPipe() { received(); }

 private:
  std::optional<p::NamedPipeServer> pipe_;
  std::thread server_;
  std::size_t received_ = 0;
};

TEST_F(PipeServerProofTest, TheRunningRouteServiceIsProvenUntilItRestarts) {
  const auto pid = run_service(registration(), std::nullopt);
  std::optional<PipeServerProof> proof;
  {
    // Opened in an inner scope, so the client is gone before the proof is used again. Whether the
    // proof is current thus cannot depend on an open pipe.
    auto pipe = open_local_pipe_client(api_types::kGen2PipeName);
    ASSERT_TRUE(pipe.ok()) << pipe.error().display();
    EXPECT_EQ(pipe->server_process_id(), pid);
    auto proven = prove_route_service_pipe(*pipe);
    ASSERT_TRUE(proven.ok()) << proven.error().display();
    proof = *proven;
  }
  EXPECT_EQ(proof->process_id, pid);
  EXPECT_TRUE(is_pipe_server_proof_current(*proof));

  // A restart ends the proven instance for good, also once the service runs again.
  const auto restarted = run_service(registration(), std::nullopt);
  EXPECT_NE(restarted, 0u);
  EXPECT_FALSE(is_pipe_server_proof_current(*proof));
  auto again = open_local_pipe_client(api_types::kGen2PipeName);
  ASSERT_TRUE(again.ok());
  auto fresh = prove_route_service_pipe(*again);
  ASSERT_TRUE(fresh.ok()) << fresh.error().display();
  // The generation tells instances apart even if the system were to hand out the same process id
  // again; the id alone could make an old proof look current.
  EXPECT_GT(fresh->generation, proof->generation);
  EXPECT_TRUE(is_pipe_server_proof_current(*fresh));
  EXPECT_FALSE(is_pipe_server_proof_current(*proof));
}

TEST_F(PipeServerProofTest, EachBrokenFactEndsTheProofAtItsStep) {
  const std::string sid = p::sid_to_string(p::service_sid(kService));
  struct Case {
    const char* name;
    std::function<void(p::ServiceConfig&)> edit;
    std::optional<std::string> sddl;
    std::string step;
  };
  // Rows without an edit keep the normal registration and vary the descriptor; rows without a
  // descriptor do the reverse. The second row holds the same three entries as the default and is
  // refused for their order alone.
  const Case cases[] = {
      {"owned by the users group", {}, "O:BU" + route_pipe_sddl(), "validate_pipe_owner"},
      {"entries in another order", {},
       "D:P(A;;GRGW;;;" + sid + ")(A;;GA;;;SY)(A;;0x0012019b;;;AU)", "validate_pipe_dacl"},
      {"one entry more", {}, route_pipe_sddl() + "(A;;GR;;;WD)", "validate_pipe_dacl"},
      {"image outside the boundary",
       [](p::ServiceConfig& c) {
         c.binary_path = (root_ / "ProgramData/Quorvan/Gen2/QuorvanGen2RouteService.exe");
       },
       std::nullopt, "validate_service_registration"},
      {"without its argument", [](p::ServiceConfig& c) { c.arguments.clear(); }, std::nullopt,
       "validate_service_registration"},
      {"another account", [](p::ServiceConfig& c) { c.service_identity = "LocalService"; },
       std::nullopt, "validate_service_registration"},
      {"unrestricted service SID",
       [](p::ServiceConfig& c) { c.sid_type = p::service::kSidTypeUnrestricted; }, std::nullopt,
       "validate_service_sid_type"},
  };
  for (const auto& c : cases) {
    // A fresh registration for each row, so an edit does not carry over and each refusal has a
    // single cause.
    auto config = registration();
    if (c.edit) c.edit(config);
    run_service(config, c.sddl);
    auto pipe = open_local_pipe_client(api_types::kGen2PipeName);
    ASSERT_TRUE(pipe.ok()) << c.name << ": " << pipe.error().display();
    EXPECT_EQ(prove_text(*pipe), c.step) << c.name;
  }
}

TEST_F(PipeServerProofTest, ASquatterIsRefusedAndReceivesNothing) {
  // Before the service: the service finds its pipe name taken and serves none.
  stop_service();
  {
    SquatterPipe squatter;
    run_service(registration(), std::nullopt);
    {
      auto pipe = open_local_pipe_client(api_types::kGen2PipeName);
      ASSERT_TRUE(pipe.ok()) << pipe.error().display();
      // The pipe really belongs to this test process, while the service manager knows the service
      // under another process id. That difference is what the proof reports next.
      EXPECT_EQ(pipe->server_process_id(), static_cast<std::uint32_t>(::getpid()));
      auto proof = prove_route_service_pipe(*pipe);
      ASSERT_FALSE(proof.ok());
      EXPECT_EQ(proof.error().operation(), "validate_scm_watch_pid");
      EXPECT_EQ(proof.error().display(),
                "Gen2 server authentication refused at validate_scm_watch_pid");
    }  // the client goes
    // Zero bytes show that the refusal came before the client wrote anything, not merely before it
    // finished.
    EXPECT_EQ(squatter.received(), 0u);
  }
  // While the service is stopped.
  stop_service();
  SquatterPipe squatter;
  {
    auto pipe = open_local_pipe_client(api_types::kGen2PipeName);
    ASSERT_TRUE(pipe.ok());
    // With the service stopped there is no running process to compare with, so the proof ends at
    // the running state instead of at the process id.
    EXPECT_EQ(prove_text(*pipe), "validate_scm_running");
  }
  EXPECT_EQ(squatter.received(), 0u);
}

// Follows one service through registration, two runs and removal, and checks at each stage both
// the watch's report and the answers built on it.
TEST_F(PipeServerProofTest, TheWatchFollowsEachInstanceUntilTheServiceIsRemoved) {
  auto scm = p::ServiceManagerClient::open();
  ASSERT_TRUE(scm.ok());
  auto config = registration();
  // The program picks its role by service name and this service is never proven, so it needs no
  // arguments.
  config.arguments.clear();
  ASSERT_TRUE(scm->create_service(kWatchedService, config).ok());
  auto watch = service_instance_watch(kWatchedService);

  // Registered but never started: the first look sees it stopped, nothing is waited out.
  auto idle = wait_service_instance_running(*watch);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().operation(), "validate_scm_running");

  auto start = [&] {
    EXPECT_TRUE(scm->start_service(kWatchedService).ok());
    auto running = scm->wait_for_state(kWatchedService, p::service::kRunning, 30s);
    EXPECT_TRUE(running.ok());
    const std::uint32_t pid = running.ok() ? running->process_id : 0;
    // Asks for the process id as well, so a report left over from an earlier run cannot satisfy
    // the wait.
    return watch->wait_for([&](const auto& r) { return r.running == 1 && r.process_id == pid; },
                           10s);
  };
  const auto first = start();
  ASSERT_EQ(first.running, 1u);
  auto running = wait_service_instance_running(*watch);
  ASSERT_TRUE(running.ok()) << running.error().display();
  EXPECT_EQ(*running, std::pair(first.process_id, first.generation));
  EXPECT_TRUE(is_service_instance_unchanged(*watch, first.process_id, first.generation));

  // The stop ends that instance: one generation on, and the instance never matches again.
  stop_service(kWatchedService);
  // The wait asks for stopped and the new generation together, so it does not return on a report
  // of the stop that lacks either.
  const auto stopped = watch->wait_for(
      [&](const auto& r) { return r.stopped && r.generation == first.generation + 1; }, 10s);
  EXPECT_EQ(stopped.generation, first.generation + 1);
  EXPECT_EQ(stopped.running, 0u);
  EXPECT_EQ(wait_service_instance_running(*watch).error().operation(), "validate_scm_running");
  const auto second = start();
  ASSERT_EQ(second.running, 1u);
  // The generation moves when an instance ends, not when one starts: with the first run at g, the
  // stop brings g + 1 and the second run keeps it. A process id and generation taken from the
  // first run therefore cannot match again.
  EXPECT_EQ(second.generation, first.generation + 1);
  EXPECT_TRUE(is_service_instance_unchanged(*watch, second.process_id, second.generation));
  EXPECT_FALSE(is_service_instance_unchanged(*watch, first.process_id, first.generation));

  // Removed: the watch reports the service manager's "does not exist" and keeps the refusal.
  stop_service(kWatchedService);
  // Lets the watch take in the stop before the service is deleted, so that the error waited for
  // next can only come from the removal.
  watch->wait_for([&](const auto& r) { return r.generation == second.generation + 1; }, 10s);
  ASSERT_TRUE(scm->delete_service(kWatchedService).ok());
  const auto gone = watch->wait_for(
      [](const auto& r) { return r.error == 1 && r.error_code == p::win32::kServiceDoesNotExist; },
      10s);
  EXPECT_EQ(gone.error_code, p::win32::kServiceDoesNotExist);
  EXPECT_EQ(gone.running, 0u);
  auto refused = wait_service_instance_running(*watch);
  ASSERT_FALSE(refused.ok());
  // A removed service is told apart from a stopped one: the error names the notification call and
  // carries the Windows code, where a stopped service gives validate_scm_running.
  EXPECT_EQ(refused.error().operation(), "NotifyServiceStatusChangeW");
  ASSERT_TRUE(refused.error().native());
  EXPECT_EQ(refused.error().native()->windows_error, p::win32::kServiceDoesNotExist);
}

TEST(ReadAclEntries, AnAbsentListIsRefusedAndGenericRightsAreMapped) {
  p::ObjectSecurity none;
  // No list is not the same as an empty list: on Windows an absent one grants access to everyone,
  // so it must not be read as having zero entries.
  EXPECT_FALSE(read_acl_entries(none).has_value());
  auto security = p::object_security_from_sddl("D:P(A;;GRGW;;;AU)(D;;GA;;;WD)", 1);
  ASSERT_TRUE(security.ok());
  auto entries = read_acl_entries(*security);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  // Generic rights come back as the specific rights of a file object: GRGW becomes 0x0012019F and
  // GA becomes 0x001F01FF. Expected masks have to be written in that form. Type 1 on the second
  // entry is a deny entry, from the D in the descriptor.
  EXPECT_EQ((*entries)[0].mask, 0x0012019Fu);
  EXPECT_EQ((*entries)[1].mask, 0x001F01FFu);
  EXPECT_EQ((*entries)[1].ace_type, 1);
}

}  // namespace
}  // namespace quorvan::client_core

namespace quorvan::client_core {
namespace {

api_types::V1Gen2ApplicationStatus ready_game(std::string slug, std::uint32_t remaining_ms) {
  api_types::V1Gen2ApplicationStatus app;
  app.slug = std::move(slug);
  app.application = std::array<std::uint8_t, 32>{7};
  // The 11 is the scope that the diagnostic request for this game has to carry; the session test
  // looks for it.
  app.status.value = api_types::V1Gen2TcpReadyRestartRequired{11, 12, 13, remaining_ms, {}};
  return app;
}

// The acknowledgement is filled in by hand and only the proof comes from a real pipe. The same
// data is then asked for with the instance running, with a refused acknowledgement, and after a
// restart.
TEST_F(PipeServerProofTest, ASessionAnswersOnlyWhileItsInstanceRuns) {
  run_service(registration(), std::nullopt);
  std::optional<PipeServerProof> proof;
  {
    auto pipe = open_local_pipe_client(api_types::kGen2PipeName);
    ASSERT_TRUE(pipe.ok());
    auto proven = prove_route_service_pipe(*pipe);
    ASSERT_TRUE(proven.ok()) << proven.error().display();
    proof = *proven;
  }
  Gen2ServiceSession session;
  session.proof = *proof;
  session.request_sent_at = std::chrono::steady_clock::now();
  auto& ack = session.acknowledgement;
  ack.selection_revision = 4;
  ack.service_epoch = {9};
  api_types::V1Gen2ApplicationStatus idle;
  idle.slug = "idle";
  idle.status.value = api_types::V1Gen2Unavailable{};
  ack.applications = {ready_game("alpha", 1000), ready_game("short", 80), idle};
  ack.setup_failures = {{"beta", 7, 5, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt}};

  EXPECT_TRUE(is_gen2_service_session_current(session));
  EXPECT_TRUE(has_gen2_application_status(session, "idle"));
  const auto later = session.request_sent_at + 200ms;
  // Time counts from the sending of the request. Of 1000 ms, 200 have passed, and 100 more are
  // held back, which leaves 700. The 80 ms of "short" are less than that reserve, so its window is
  // closed from the start.
  EXPECT_EQ(gen2_restart_window_remaining(session, "alpha", later), std::chrono::milliseconds(700));
  EXPECT_FALSE(gen2_restart_window_remaining(session, "short", session.request_sent_at));
  EXPECT_FALSE(gen2_restart_window_remaining(session, "idle"));
  // A game that is not waiting for a restart has no scope to ask about, so it has neither a window
  // nor a request.
  EXPECT_FALSE(first_gen2_diagnostic_request(session, "idle"));
  auto first = first_gen2_diagnostic_request(session, "alpha");
  ASSERT_TRUE(first.has_value());
  // The request comes paired with the service's epoch, and its revision is the acknowledgement's,
  // so it can be tied to the state it was made from.
  EXPECT_EQ(first->first, ack.service_epoch);
  EXPECT_EQ(first->second.scope, 11u);
  EXPECT_EQ(first->second.selection_revision, 4u);
  EXPECT_EQ(first->second.limit, 16u);
  EXPECT_EQ(find_gen2_setup_failure(session, "beta")->step, 7);
  // An accepted acknowledgement may lack a page, and that has its own message; a refusal or an
  // ended service gives a different one.
  EXPECT_EQ(current_gen2_diagnostic_page(session).error().message, "diagnostic page absent");

  // A refusal from the running instance still gives the epoch, and nothing else.
  auto refused = session;
  refused.acknowledgement.state = api_types::V1Gen2AcknowledgementState::refused;
  EXPECT_TRUE(current_gen2_service_epoch(refused).ok());
  EXPECT_FALSE(has_gen2_application_status(refused, "alpha"));
  EXPECT_EQ(current_gen2_diagnostic_page(refused).error().message,
            "Gen2 diagnostics refused or service exited");

  // Once the instance has restarted the session answers nothing.
  run_service(registration(), std::nullopt);
  // The session still holds the same acknowledgement; only its proof is out of date. Every lookup
  // therefore has to check the proof before it looks at the data.
  EXPECT_FALSE(is_gen2_service_session_current(session));
  EXPECT_EQ(current_gen2_service_epoch(session).error().message, "Gen2 service process exited");
  EXPECT_FALSE(has_gen2_application_status(session, "alpha"));
  EXPECT_FALSE(find_gen2_setup_failure(session, "beta"));
  EXPECT_EQ(current_gen2_diagnostic_page(session).error().message,
            "Gen2 diagnostics refused or service exited");
}

// The step comes first with two digits, then eight hex digits from the fourth field or, when that
// is absent, from the third: with 5 and 0xC0000001 both present the result is "07-C0000001".
// Absent parts leave no dash behind. The part after the separator shows up for 1 and is left out
// for 0.
TEST(FormatSetupFailureCode, CodesAndTheirSeparator) {
  using F = api_types::V1Gen2SetupFailure;
  struct Case {
    F failure;
    std::string expected;
  };
  const Case cases[] = {
      {{"g", 5, std::nullopt, 0xC0000022, 1, 3, 1, std::nullopt}, "05-C0000022-0003 / 00000001"},
      {{"g", 12, std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt}, "12"},
      {{"g", 7, 5, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt}, "07-00000005"},
      {{"g", 7, 5, 0xC0000001, 1, std::nullopt, std::nullopt, std::nullopt}, "07-C0000001"},
      {{"g", 9, std::nullopt, std::nullopt, 1, 2, 0, std::nullopt}, "09-0002"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_setup_failure_code(c.failure, " / "), c.expected);
  }
}

}  // namespace
}  // namespace quorvan::client_core

namespace quorvan::client_core {
namespace {

// Takes the updater through not installed, stopped, running and stopped with an error. The order
// of the steps matters, since the history read near the end lists the controls of this one run.
TEST_F(PipeServerProofTest, ServiceStatesAndTheUpdatersControls) {
  auto scm = p::ServiceManagerClient::open();
  ASSERT_TRUE(scm.ok());
  EXPECT_EQ(query_service_state(kUpdaterServiceName).code, ServiceStateCode::not_installed);
  auto absent = send_updater_control(kUpdaterCheckControl);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().display(), "the Quorvan updater service is not installed");
  // The Windows code is kept as the cause beneath the readable text, so callers can still tell an
  // absent service from a stopped one.
  EXPECT_EQ(absent.error().cause->windows_error, p::win32::kServiceDoesNotExist);

  auto config = registration();
  config.arguments.clear();
  config.sid_type = p::service::kSidTypeNone;
  config.start_type = p::service::kAutoStart;
  ASSERT_TRUE(scm->create_service(kUpdaterServiceName, config).ok());
  EXPECT_EQ(query_service_state(kUpdaterServiceName).code, ServiceStateCode::stopped);
  EXPECT_EQ(query_service_state(kUpdaterServiceName).exit_text, "Win32 0 (0x00000000)");
  // A stopped updater counts as still starting at 5 minutes and no longer at 11, so the limit lies
  // between the two. Once it runs it does not count as starting, even at 5.
  EXPECT_TRUE(is_updater_service_starting(5min));
  EXPECT_FALSE(is_updater_service_starting(11min));
  auto stopped = send_updater_control(kUpdaterCheckControl);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().display(), "the Quorvan updater service is not running");
  EXPECT_EQ(stopped.error().cause->windows_error, p::win32::kServiceNotActive);

  ASSERT_TRUE(scm->start_service(kUpdaterServiceName).ok());
  ASSERT_TRUE(scm->wait_for_state(kUpdaterServiceName, p::service::kRunning, 30s).ok());
  EXPECT_EQ(query_service_state(kUpdaterServiceName).code, ServiceStateCode::running);
  EXPECT_FALSE(is_updater_service_starting(5min));
  for (std::uint32_t code : {kUpdaterCheckControl, kUpdaterStartControl, kUpdaterRoutingViewControl}) {
    auto sent = send_updater_control(code);
    EXPECT_TRUE(sent.ok()) << code << ": " << sent.error().display();
  }
  // 131 is sent and refused by the service, whereas 127 is refused before it is sent. The history
  // shows the difference: it lists 131 and not 127.
  auto refused = send_updater_control(131);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().cause->windows_error, p::win32::kCallNotImplemented);
  EXPECT_EQ(send_updater_control(127).error().display(), "invalid updater control code");
  std::string delivered;
  for (const auto& line : scm->service_history(kUpdaterServiceName).value_or({})) {
    // Keeps the part of the line before " event", which leaves only the code and drops details
    // that vary.
    if (line.starts_with("control code=")) delivered += line.substr(0, line.find(" event")) + ";";
  }
  EXPECT_EQ(delivered, "control code=128;control code=129;control code=130;control code=131;");

  // A service that stops at once with a service-specific exit code.
  stop_service(kUpdaterServiceName);
  // In place before the start, because the service looks for it before anything else, and removed
  // afterwards so that a later start runs normally.
  std::ofstream(root_ / "update-service.exit") << 3;
  ASSERT_TRUE(scm->start_service(kUpdaterServiceName).ok());
  ASSERT_TRUE(scm->wait_for_state(kUpdaterServiceName, p::service::kStopped, 30s).ok());
  fs::remove(root_ / "update-service.exit");
  const auto ended = query_service_state(kUpdaterServiceName);
  EXPECT_EQ(ended.code, ServiceStateCode::stopped);
  EXPECT_EQ(ended.exit_text, "Win32 1066, service-specific 0x00000003 (3)");
}

TEST(UpdaterStatusFile, TheSizeCapAndTheRecord) {
  const fs::path updates = test::shared_machine_root() / "status-case" / "Quorvan" / "Updates";
  fs::create_directories(updates);
  ::setenv("ProgramData", (test::shared_machine_root() / "status-case").c_str(), 1);
  // Makes sure the reader looks in this folder; otherwise the cases below would test whatever lies
  // elsewhere.
  ASSERT_EQ(*quorvan_update::updates_dir(), updates);

  auto missing = read_updater_status();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "the Quorvan updater has not reported yet");
  EXPECT_EQ(missing.error().cause->windows_error, p::win32::kFileNotFound);

  // The record as the updater writes it: the client reads it with the updater's own reader.
  const std::string record =
      R"({"phase":"ready","channel":"stable","installed":"1.0.11","available":"1.2.0","checked_at":5})";
  // Spaces fill the file to exactly 16384 bytes, the largest size accepted. JSON allows white
  // space after the value, so the record itself stays valid and size is all that differs from the
  // next file, which has one byte more.
  std::ofstream(updates / "status.json") << record << std::string(16384 - record.size(), ' ');
  auto read = read_updater_status();
  ASSERT_TRUE(read.ok()) << read.error().cause->display();
  EXPECT_EQ(read->status.phase, quorvan_update::UpdatePhase::ready);
  EXPECT_EQ(read->status.available, "1.2.0");
  EXPECT_TRUE(read->age.has_value());

  std::ofstream(updates / "status.json") << record << std::string(16385 - record.size(), ' ');
  auto large = read_updater_status();
  ASSERT_FALSE(large.ok());
  // A missing, an oversized and a malformed file all show the same text to the user; only the
  // cause tells them apart.
  EXPECT_EQ(large.error().display(), "the Quorvan updater has not reported yet");
  EXPECT_EQ(large.error().cause->text, "updater status too large");

  // A record the updater would never write (no channel) is refused with the reader's reason.
  std::ofstream(updates / "status.json", std::ios::trunc) << R"({"phase":"ready","installed":"1"})";
  auto partial = read_updater_status();
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().display(), "the Quorvan updater has not reported yet");
  // Looks for the field's name alone, so the reader may word its reason as it likes.
  EXPECT_NE(partial.error().cause->text.find("channel"), std::string::npos)
      << partial.error().cause->text;

  ::unsetenv("ProgramData");
  EXPECT_EQ(quorvan_update::updates_dir().error().message, "ProgramData is missing");
  ::setenv("ProgramData", "relative", 1);
  EXPECT_EQ(quorvan_update::updates_dir().error().message, "ProgramData must be absolute");
  ::unsetenv("ProgramData");
}

}  // namespace
}  // namespace quorvan::client_core

namespace quorvan::client_core {
namespace {

// "v1e1", a payload naming `sub`, and a third part.
std::string assertion_for(std::string_view payload_json) {
  std::string payload = base::base64_encode(
      {reinterpret_cast<const std::uint8_t*>(payload_json.data()), payload_json.size()});
  // Turns plain base64 into the URL form: '+' becomes '-' and '/' becomes '_', and the '=' padding
  // is then cut off. A payload that keeps its padding is refused, as one of the rows below shows.
  for (char& c : payload) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  return "v1e1." + payload + ".signature";
}

const std::string kAccount = "acct_0123456789abcdef0123456789abcdef";
const std::array<std::uint8_t, 32> kDeviceKey = {9, 8, 7, 6, 5, 4, 3, 2, 1};

// Folds success and refusal into one text, so a table needs a single column for what it expects.
std::string build_text(const migration::InstallationChallenge& challenge, std::string_view assertion,
                       std::string_view bearer,
                       const std::array<std::uint8_t, 32>& key = kDeviceKey) {
  auto frame = build_installation_authorization(challenge, {assertion, bearer}, key);
  return frame ? "built" : frame.error().message;
}

TEST(BuildInstallationAuthorization, TheInstallLibraryAcceptsTheRecord) {
  const std::string assertion = assertion_for(R"({"sub":")" + kAccount + R"(","exp":1})");
  auto frame = build_installation_authorization(resume_challenge(), {assertion, "bearer-1"}, kDeviceKey);
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  ASSERT_GT(frame->size(), 4u);
  // The frame is a four-byte little-endian length followed by the body. The length does not count
  // its own four bytes, hence the 4 taken off.
  EXPECT_EQ(base::load_le<std::uint32_t>(frame->data()), frame->size() - 4);
  std::vector<std::uint8_t> body(frame->begin() + 4, frame->end());
  // Checked with the receiving side's own code against a challenge built anew, so both sides have
  // to agree on the layout and on the challenge's fields.
  auto checked = quorvan_enrollment::check_bound_authorization(body, resume_challenge());
  ASSERT_TRUE(checked.ok()) << checked.error().debug();
  EXPECT_EQ(checked->private_key(), kDeviceKey);
  EXPECT_NE(checked->text().find("\"account\":\"" + kAccount + "\""), std::string::npos);
}

TEST(BuildInstallationAuthorization, EachRefusal) {
  auto zero_nonce = resume_challenge();
  zero_nonce.nonce.fill(0);
  const std::string good = assertion_for(R"({"sub":")" + kAccount + R"("})");
  std::string padded = good;
  // The last dot ends the payload, so the padding goes into the payload and not into the third
  // part.
  padded.insert(padded.rfind('.'), "=");
  struct Case {
    const char* name;
    migration::InstallationChallenge challenge;
    std::string assertion;
    std::string bearer;
    std::array<std::uint8_t, 32> key;
    std::string expected;
  };
  const auto c = resume_challenge();
  // The bounds are inclusive: 2048 for the assertion and 8192 for the bearer pass, and one more
  // fails. The filler goes into the third part, so the payload stays readable. The last row is
  // within the bearer's bound, but JSON writes each control character as six, so 8000 of them
  // become 48,000 and no longer fit the frame.
  const Case cases[] = {
      {"longest bearer and assertion", c, good + std::string(2048 - good.size(), 'x'),
       std::string(8192, 'b'), kDeviceKey, "built"},
      {"zero nonce", zero_nonce, good, "b", kDeviceKey, "installation enrollment binding refused"},
      {"zero key", c, good, "b", {}, "installation enrollment binding refused"},
      {"empty bearer", c, good, "", kDeviceKey, "installation credential bounds"},
      {"bearer of 8193", c, good, std::string(8193, 'b'), kDeviceKey, "installation credential bounds"},
      {"assertion of 2049", c, good + std::string(2049 - good.size(), 'x'), "b", kDeviceKey,
       "installation credential bounds"},
      {"empty assertion", c, "", "b", kDeviceKey, "installation assertion shape"},
      {"four parts", c, good + ".more", "b", kDeviceKey, "installation assertion shape"},
      {"other tag", c, "v1e2" + good.substr(4), "b", kDeviceKey, "installation assertion shape"},
      {"padded payload", c, padded, "b", kDeviceKey, "installation assertion refused"},
      {"not a subject", c, assertion_for(R"({"sub":7})"), "b", kDeviceKey,
       "installation assertion refused"},
      {"upper-case account", c, assertion_for(R"({"sub":"acct_0123456789ABCDEF0123456789ABCDEF"})"),
       "b", kDeviceKey, "installation account shape"},
      {"31 digits", c, assertion_for(R"({"sub":"acct_0123456789abcdef0123456789abcde"})"), "b",
       kDeviceKey, "installation account shape"},
      {"escapes past the frame", c, good, std::string(8000, '\x01'), kDeviceKey,
       "installation frame bound"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(build_text(k.challenge, k.assertion, k.bearer, k.key), k.expected) << k.name;
  }
  auto frame = build_installation_authorization(c, {good, "b"}, kDeviceKey);
  ASSERT_TRUE(frame.ok());
  const std::string text(frame->begin() + 4, frame->end());
  const auto key_text = base::base64_encode(kDeviceKey);
  // 32 bytes are ten groups of three and two left over: eleven groups of four characters, the last
  // of which ends in one '='. The key keeps that padding in the record.
  EXPECT_EQ(key_text.size(), 44u);
  EXPECT_EQ(key_text.back(), '=');
  EXPECT_NE(text.find("\"installation_private_key\":\"" + key_text + "\""), std::string::npos);
}

TEST(LoadInstallationDeviceKey, TheStoredTextsShapes) {
  // Stands in for the credential store and answers only for kDeviceKeyEntry, so a lookup under
  // another name would fail as well.
  const auto from = [](std::optional<std::string> text) {
    return [text](std::string_view entry) -> base::Result<std::string> {
      if (!text || entry != kDeviceKeyEntry) return base::fail("no entry");
      return *text;
    };
  };
  const std::string key_text = base::base64_encode(kDeviceKey);
  EXPECT_EQ(*load_installation_device_key(from(key_text)), kDeviceKey);
  // 33 bytes also give 44 characters, but without a '=' at the end. The length alone therefore
  // cannot tell a 32-byte key, and the padding has to be looked at too.
  std::string unpadded = base::base64_encode(std::vector<std::uint8_t>(33, 1));
  EXPECT_EQ(unpadded.size(), 44u);
  EXPECT_EQ(load_installation_device_key(from(unpadded)).error().message,
            "installation device key shape");
  std::string outside = key_text;
  // Length and ending are still right, so the text passes the check of its shape and fails only in
  // decoding, which has its own message.
  outside[3] = '*';
  EXPECT_EQ(load_installation_device_key(from(outside)).error().message,
            "installation device key refused");
  EXPECT_EQ(load_installation_device_key(from(key_text + "A")).error().message,
            "installation device key shape");
  EXPECT_EQ(load_installation_device_key(from(std::nullopt)).error().message,
            "installation device key unavailable");
}

// The challenge as this test's own server sends it: `frame` on a pipe served here, read back
// until the client goes; what the client wrote.
class ChallengeServer {
 public:
  explicit ChallengeServer(std::vector<std::uint8_t> frame,
                           std::string_view name = "\\\\.\\pipe\\challenge-case",
                           const std::string& sddl = "D:P(A;;GA;;;SY)(A;;0x12019b;;;AU)") {
    p::PipeInstanceOptions options;
    options.access = *p::object_security_from_sddl(sddl, 1);
    auto made = p::NamedPipeServer::create(name, options);
    EXPECT_TRUE(made.ok());
    pipe_.emplace(std::move(made).value());
    // The frame is moved into the thread's own closure, so it lives as long as the thread needs
    // it. The pipe is filled in before the thread starts, as the thread uses it at once.
    server_ = std::thread([this, frame = std::move(frame)] {
      if (!pipe_->connect(std::chrono::steady_clock::now() + 30s)) return;
      (void)pipe_->write_all(frame, std::chrono::steady_clock::now() + 10s);
      std::array<std::uint8_t, 256> buffer{};
      while (auto got = pipe_->read_some(buffer, std::chrono::steady_clock::now() + 30s)) {
        received_ += *got;
      }
    });
  }
  std::size_t received() {
    // Returns once the client has closed its pipe, so tests end the client's scope before they ask
    // for the count.
    if (server_.joinable()) server_.join();
    return received_;
  }
  ~ChallengeServer() { received(); }

 private:
  std::optional<p::NamedPipeServer> pipe_;
  std::thread server_;
  std::size_t received_ = 0;
};

// Uses the same layout as the answer: a little-endian length, then the body. The length is taken
// as given and not worked out from the body, so the two must be passed in step.
std::vector<std::uint8_t> challenge_frame(const std::string& body, std::uint32_t length) {
  std::vector<std::uint8_t> frame(4);
  base::store_le<std::uint32_t>(frame.data(), length);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// The proof step passed in succeeds here, so what holds back the answer is the later look at
// whether the proven instance still runs.
TEST(AnswerInstallationChallenge, AnInstanceNoLongerRunningIsNotAnswered) {
  const std::string body = migration::write_record(resume_challenge());
  ChallengeServer server(challenge_frame(body, static_cast<std::uint32_t>(body.size())));
  {
    auto pipe = open_local_pipe_client("\\\\.\\pipe\\challenge-case");
    ASSERT_TRUE(pipe.ok());
    // The proof names an instance the service watch does not see running: the sound challenge
    // is read, but no answer goes to the server.
    auto answered = answer_installation_challenge(
        *pipe, {"v1e1.x.y", "b"},
        [](std::string_view) -> base::Result<std::string> {
          return base::base64_encode(kDeviceKey);
        },
        [](const p::NamedPipeClient&) -> base::Result<PipeServerProof, AuthStep> {
          return PipeServerProof{};
        });
    ASSERT_FALSE(answered.ok());
    EXPECT_EQ(answered.error().display(), "installation coordinator exited");
  }
  // The client did read the challenge, but neither the assertion nor the key may have gone out in
  // return.
  EXPECT_EQ(server.received(), 0u);
}

// Each row passes the check before its own: the announced length is looked at first, then whether
// the body is a challenge record, then its identity.
TEST(AnswerInstallationChallenge, TheChallengeIsBoundedAndIdentifiedBeforeTheKeyIsRead) {
  auto zero_nonce = resume_challenge();
  zero_nonce.nonce.fill(0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::string expected;
  };
  const Case cases[] = {
      {"4,097 announced", challenge_frame(std::string(4097, ' '), 4097),
       "installation challenge bound"},
      {"0 announced", challenge_frame("", 0), "installation challenge bound"},
      {"not a challenge", challenge_frame("{}", 2), "installation challenge refused"},
      {"zero nonce", challenge_frame(migration::write_record(zero_nonce),
                                     migration::write_record(zero_nonce).size()),
       "installation challenge identity"},
  };
  for (const auto& c : cases) {
    bool key_read = false;
    const CredentialEntryReader reader = [&](std::string_view) -> base::Result<std::string> {
      // Records the call, so the test can show that a refused challenge never leads to a look at
      // the private key.
      key_read = true;
      return base::base64_encode(kDeviceKey);
    };
    // All rows use the same pipe name. The server is local to the round and joins its thread as it
    // goes, so the next row finds the name free.
    ChallengeServer server(c.frame);
    {
      auto pipe = open_local_pipe_client("\\\\.\\pipe\\challenge-case");
      ASSERT_TRUE(pipe.ok());
      // The proof of the product is the service's; here any server passes it.
      auto answered = answer_installation_challenge(
          *pipe, {"v1e1.x.y", "b"}, reader,
          [](const p::NamedPipeClient&) -> base::Result<PipeServerProof, AuthStep> {
            return PipeServerProof{};
          });
      ASSERT_FALSE(answered.ok()) << c.name;
      EXPECT_EQ(answered.error().display(), c.expected) << c.name;
    }
    EXPECT_FALSE(key_read) << c.name;
    EXPECT_EQ(server.received(), 0u) << c.name;
  }
}

// The earlier route service is not registered on this machine: nothing stands in the way.
TEST_F(PipeServerProofTest, AnEarlierRouteServiceNotInstalledIsAbsent) {
  EXPECT_EQ(probe_earlier_route_service(), EarlierRouteService::absent_or_stopped);
}

TEST_F(PipeServerProofTest, TheInstallResumeServiceIsAnsweredOnlyOnceProven) {
  const std::string assertion = assertion_for(R"({"sub":")" + kAccount + R"("})");
  const CredentialEntryReader reader = [](std::string_view) -> base::Result<std::string> {
    return base::base64_encode(kDeviceKey);
  };
  auto scm = p::ServiceManagerClient::open();
  ASSERT_TRUE(scm.ok());
  // Not installed: nothing to answer.
  EXPECT_TRUE(authorize_installation({assertion, "bearer-1"}, reader).ok());

  const fs::path boundary = root_ / "ProgramData/Quorvan/Gen2/Boundary";
  // Again a link to this program, placed inside the boundary. The path and the argument below are
  // the registration under which the proven case at the end succeeds.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), boundary / "QuorvanRecovery.exe");
  p::ServiceConfig config;
  config.binary_path = boundary / "QuorvanRecovery.exe";
  config.arguments = {"--install-resume-service"};
  ASSERT_TRUE(scm->create_service(kInstallResumeServiceName, config).ok());

  // A server that is not the service is refused before anything is sent.
  std::ofstream(root_ / "install-resume.silent") << "";
  // With the silent file in place the service runs but leaves its pipe name free, which lets the
  // test take the name while a genuine instance exists.
  ASSERT_TRUE(scm->start_service(kInstallResumeServiceName).ok());
  ASSERT_TRUE(scm->wait_for_state(kInstallResumeServiceName, p::service::kRunning, 30s).ok());
  {
    // The owner and the access list match those the real service sets, so the process id is the
    // only thing wrong with this server.
    ChallengeServer squatter(challenge_frame(migration::write_record(resume_challenge()),
                                             migration::write_record(resume_challenge()).size()),
                             kInstallAuthorizationPipeName,
                             "O:SYD:P(A;;GA;;;SY)(A;;0x12019b;;;" + *current_user_sid_string() + ")");
    auto refused = authorize_installation({assertion, "bearer-1"}, reader);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "Gen2 server authentication refused at validate_scm_watch_pid");
    EXPECT_EQ(squatter.received(), 0u);
  }
  // The silent instance has to end and its file has to go before the next start, or the new
  // instance would serve no pipe either.
  stop_service(kInstallResumeServiceName);
  fs::remove(root_ / "install-resume.silent");

  // The service itself: the install library's challenge side takes the answer, once the
  // service watch can see the new instance running.
  ASSERT_TRUE(scm->start_service(kInstallResumeServiceName).ok());
  ASSERT_TRUE(scm->wait_for_state(kInstallResumeServiceName, p::service::kRunning, 30s).ok());
  auto answered = authorize_installation({assertion, "bearer-1"}, reader);
  ASSERT_TRUE(answered.ok()) << answered.error().display();
  // The service serves one answer, writes the result and stops, so the file is complete once the
  // stopped state is seen.
  ASSERT_TRUE(scm->wait_for_state(kInstallResumeServiceName, p::service::kStopped, 30s).ok());
  std::ifstream result(root_ / "install-resume.result");
  const std::string text(std::istreambuf_iterator<char>(result), {});
  EXPECT_TRUE(text.starts_with("ok ")) << text;
  // The account appears only inside the assertion's payload, so finding it here shows that it was
  // taken from there into the record the service accepted.
  EXPECT_NE(text.find(kAccount), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvan::client_core
