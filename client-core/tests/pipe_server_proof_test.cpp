#include "client_core/pipe_server_proof.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "api_types/gen2_pipe.hpp"
#include "platform/process_identity.hpp"
#include "platform/service_control.hpp"
#include "platform/service_manager.hpp"
#include "support/shared_machine_root.hpp"

namespace quorvan::client_core {
namespace {

namespace p = platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kService = api_types::kRouteServiceName;

std::string route_pipe_sddl() {
  return "D:P(A;;GA;;;SY)(A;;GRGW;;;" + p::sid_to_string(p::service_sid(kService)) +
         ")(A;;0x0012019b;;;AU)";
}

// Started by the service manager, this program is the route service of the tests: it serves the
// request pipe with the descriptor in <root>/proof-service.sddl (the route service's own when
// absent) and stops when told to. A pipe name another process serves already is left unserved.
void serve_route_service(const fs::path& root) {
  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false;
  auto handle = p::register_service_ctrl_handler_ex(
      kService, [&](std::uint32_t control, std::uint32_t, std::span<const std::uint8_t>) {
        if (control != p::service::kControlStop) return p::win32::kCallNotImplemented;
        std::lock_guard lock(mutex);
        stop = true;
        stopped.notify_all();
        return p::win32::kSuccess;
      });
  if (!handle) return;
  std::string sddl = route_pipe_sddl();
  if (std::ifstream in(root / "proof-service.sddl"); in) std::getline(in, sddl);
  std::optional<p::NamedPipeServer> pipe;
  if (auto security = p::object_security_from_sddl(sddl, 1)) {
    p::PipeInstanceOptions options;
    options.first_instance = true;
    options.access = *security;
    if (auto made = p::NamedPipeServer::create(api_types::kGen2PipeName, options)) {
      pipe.emplace(std::move(made).value());
    }
  }
  std::thread server;
  if (pipe) {
    server = std::thread([&] {
      for (;;) {
        if (!pipe->connect(p::Deadline::max())) continue;
        {
          std::lock_guard lock(mutex);
          if (stop) return;
        }
        std::array<std::uint8_t, 256> buffer{};
        while (pipe->read_some(buffer, std::chrono::steady_clock::now() + 10s)) {
        }
        pipe->disconnect();
      }
    });
  }
  p::ServiceStatus status;
  status.current_state = p::service::kRunning;
  status.controls_accepted = p::service::kAcceptStop;
  (void)p::set_service_status(*handle, status);
  {
    std::unique_lock lock(mutex);
    stopped.wait(lock, [&] { return stop; });
  }
  if (server.joinable()) {
    // Wakes the waiting connect with a client of its own, once the client before it has gone.
    (void)p::NamedPipeClient::open(api_types::kGen2PipeName, kLocalPipeClientAccess,
                                   std::chrono::steady_clock::now() + 30s);
    server.join();
  }
  status.current_state = p::service::kStopped;
  status.controls_accepted = 0;
  (void)p::set_service_status(*handle, status);
}

const bool g_service_mode = [] {
  const char* root = std::getenv(p::kDispatcherVariable) ? std::getenv("QUORVAN_MACHINE_ROOT")
                                                          : nullptr;
  if (root == nullptr) return false;
  const p::ServiceTableEntry table[] = {
      {std::string(kService), [root](std::vector<std::string>) { serve_route_service(root); }}};
  (void)p::start_service_ctrl_dispatcher(table);
  std::_Exit(0);
}();

// The service manager of the program's machine root, and the route service registered with it.
class PipeServerProofTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = test::shared_machine_root();
    int ready[2];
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
    ASSERT_GT(::read(ready[0], line, sizeof line), 0) << "the service manager did not start";
    ::close(ready[0]);
    const fs::path boundary = root_ / "ProgramData/Quorvan/Gen2/Boundary";
    fs::create_directories(boundary);
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), boundary / "QuorvanGen2RouteService.exe");
    fs::create_symlink(fs::read_symlink("/proc/self/exe"),
                       boundary.parent_path() / "QuorvanGen2RouteService.exe");
    auto scm = p::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    ASSERT_TRUE(scm->create_service(kService, registration()).ok());
  }
  static void TearDownTestSuite() {
    if (auto scm = p::ServiceManagerClient::open()) (void)scm->stop_service(kService);
    ::kill(manager_, SIGTERM);
    ::waitpid(manager_, nullptr, 0);
  }

  // As the installation registers the route service.
  static p::ServiceConfig registration() {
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
    stop_service();
    std::error_code ec;
    fs::remove(root_ / "proof-service.sddl", ec);
    if (sddl) std::ofstream(root_ / "proof-service.sddl") << *sddl << "\n";
    EXPECT_TRUE(scm->change_service_config(kService, config).ok());
    EXPECT_TRUE(scm->start_service(kService).ok());
    auto running = scm->wait_for_state(kService, p::service::kRunning, 30s);
    EXPECT_TRUE(running.ok()) << history();
    const std::uint32_t pid = running.ok() ? running->process_id : 0;
    auto seen = service_instance_watch(kService)->wait_for(
        [&](const auto& r) { return r.running == 1 && r.process_id == pid; }, 10s);
    EXPECT_EQ(seen.process_id, pid);
    return pid;
  }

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
  void stop_service() {
    auto scm = p::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    auto status = scm->query_service_status(kService);
    const int process = status.ok() && status->process_id != 0
                            ? static_cast<int>(::syscall(SYS_pidfd_open, status->process_id, 0))
                            : -1;
    if (scm->stop_service(kService).ok()) {
      ASSERT_TRUE(scm->wait_for_state(kService, p::service::kStopped, 30s).ok()) << history();
    }
    if (process >= 0) {
      pollfd ended{process, POLLIN, 0};
      EXPECT_EQ(::poll(&ended, 1, 30'000), 1);
      ::close(process);
    }
    service_instance_watch(kService)->wait_for([](const auto& r) { return r.stopped; }, 10s);
  }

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
    options.access = *p::object_security_from_sddl(route_pipe_sddl(), 1);
    auto made = p::NamedPipeServer::create(api_types::kGen2PipeName, options);
    EXPECT_TRUE(made.ok());
    if (!made) return;
    pipe_.emplace(std::move(made).value());
    server_ = std::thread([this] {
      if (!pipe_->connect(std::chrono::steady_clock::now() + 30s)) return;
      std::array<std::uint8_t, 256> buffer{};
      while (auto got = pipe_->read_some(buffer, std::chrono::steady_clock::now() + 30s)) {
        received_ += *got;
      }
    });
  }
  // The bytes received once the client has gone.
  std::size_t received() {
    if (server_.joinable()) server_.join();
    return received_;
  }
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
      EXPECT_EQ(pipe->server_process_id(), static_cast<std::uint32_t>(::getpid()));
      auto proof = prove_route_service_pipe(*pipe);
      ASSERT_FALSE(proof.ok());
      EXPECT_EQ(proof.error().operation(), "validate_scm_watch_pid");
      EXPECT_EQ(proof.error().display(),
                "Gen2 server authentication refused at validate_scm_watch_pid");
    }  // the client goes
    EXPECT_EQ(squatter.received(), 0u);
  }
  // While the service is stopped.
  stop_service();
  SquatterPipe squatter;
  {
    auto pipe = open_local_pipe_client(api_types::kGen2PipeName);
    ASSERT_TRUE(pipe.ok());
    EXPECT_EQ(prove_text(*pipe), "validate_scm_running");
  }
  EXPECT_EQ(squatter.received(), 0u);
}

TEST(ReadAclEntries, AnAbsentListIsRefusedAndGenericRightsAreMapped) {
  p::ObjectSecurity none;
  EXPECT_FALSE(read_acl_entries(none).has_value());
  auto security = p::object_security_from_sddl("D:P(A;;GRGW;;;AU)(D;;GA;;;WD)", 1);
  ASSERT_TRUE(security.ok());
  auto entries = read_acl_entries(*security);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].mask, 0x0012019Fu);
  EXPECT_EQ((*entries)[1].mask, 0x001F01FFu);
  EXPECT_EQ((*entries)[1].ace_type, 1);
}

}  // namespace
}  // namespace quorvan::client_core
