#include "client_gui/tasks/gen2_pipe_client.hpp"
#include "client_gui/tasks/gen2_worker.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "client_core/service/pipe_server_proof.hpp"
#include "client_core/service/service_instance_watch.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_manager.hpp"
#include "testing/machine/service_stop.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace p = platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kService = api_types::kRouteServiceName;

// One line per request the route service of the tests answered: its process id, the command,
// and for a selection its revision and number of games.
fs::path request_log(const fs::path& root) { return root / "gen2-requests.log"; }

std::string request_line(const api_types::V1Gen2ClientRequest& request) {
  const auto& command = request.request.value;
  if (std::holds_alternative<api_types::V1Gen2CredentialsRequest>(command)) return "credentials";
  if (const auto* selection = std::get_if<api_types::V1Gen2Selection>(&command)) {
    return "selection " + std::to_string(selection->games.size());
  }
  if (std::holds_alternative<api_types::V1Gen2StatusRequest>(command)) return "status";
  return "other";
}

// Accepted, for the request read, under this instance's epoch (its process id in the first four
// bytes, so a restarted service answers under another).
std::string acknowledgement(const api_types::V1Gen2ClientRequest& request) {
  api_types::V1Gen2Acknowledgement ack;
  ack.request_id = request.request_id;
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  ack.service_epoch = {static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
                       static_cast<std::uint8_t>(pid >> 16), static_cast<std::uint8_t>(pid >> 24),
                       0x51};
  const auto& command = request.request.value;
  if (const auto* selection = std::get_if<api_types::V1Gen2Selection>(&command)) {
    ack.selection_revision = selection->revision;
  }
  if (const auto* status = std::get_if<api_types::V1Gen2StatusRequest>(&command)) {
    ack.selection_revision = status->selection_revision;
  }
  return api_types::encode_v1_gen2_acknowledgement_reply(ack).value_or("");
}

// Started by the service manager, this program is the route service of the tests: it serves the
// request pipe under the route service's own descriptor, accepts every request, and logs it.
void serve_route_service(const fs::path& root) {
  auto stop = testing::ServiceStop::take(kService);
  if (!stop) return;
  const std::string sddl = "D:P(A;;GA;;;SY)(A;;GRGW;;;" + p::sid_to_string(p::service_sid(kService)) +
                           ")(A;;0x0012019b;;;AU)";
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
        if (stop->asked()) {
          pipe.reset();
          return;
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::array<std::uint8_t, 4> length{};
        if (pipe->read_exact(length, deadline)) {
          const std::uint32_t n = length[0] | (length[1] << 8) | (length[2] << 16) |
                                  (std::uint32_t{length[3]} << 24);
          std::vector<std::uint8_t> body(n);
          if (n <= kGen2RequestLimit && pipe->read_exact(body, deadline)) {
            auto request = api_types::read_v1_gen2_client_request_json(
                std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
            if (request) {
              std::ofstream(request_log(root), std::ios::app)
                  << ::getpid() << " " << request_line(*request) << "\n";
              const std::string text = acknowledgement(*request);
              const auto size = static_cast<std::uint32_t>(text.size());
              const std::array<std::uint8_t, 4> out{
                  static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                  static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
              (void)pipe->write_all(out, deadline);
              (void)pipe->write_all(
                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                  deadline);
            }
          }
        }
        pipe->disconnect();
      }
    });
  }
  stop->report_running();
  stop->wait();
  if (server.joinable()) {
    // Wakes the waiting connect with a client of its own.
    (void)p::NamedPipeClient::open(api_types::kGen2PipeName, client_core::kLocalPipeClientAccess,
                                   std::chrono::steady_clock::now() + 30s);
    server.join();
  }
  stop->report_stopped();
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

// The production pipe port, but with credentials as the device registration would give them:
// the registration is the backend's part, not the pipe's.
class RegisteredDevicePort final : public Gen2WorkerPort {
 public:
  explicit RegisteredDevicePort(std::unique_ptr<Gen2WorkerPort> pipe) : pipe_(std::move(pipe)) {}
  boost::asio::awaitable<Outcome<Gen2CredentialPair>> credential_step(bool, bool,
                                                                      Gen2Clock::duration) override {
    co_return Gen2CredentialPair{"assertion-1", "bearer-1"};
  }
  boost::asio::awaitable<Outcome<Reply>> exchange_credentials(Gen2CredentialPair pair) override {
    return pipe_->exchange_credentials(std::move(pair));
  }
  boost::asio::awaitable<Outcome<Reply>> send_selection(
      std::uint64_t revision, std::vector<api_types::V1Gen2SelectedGame> games,
      api_types::Bytes16 epoch, std::optional<Gen2Clock::duration> limit) override {
    return pipe_->send_selection(revision, std::move(games), epoch, limit);
  }
  boost::asio::awaitable<Outcome<Reply>> request_status(api_types::Bytes16 epoch,
                                                        std::uint64_t revision) override {
    return pipe_->request_status(epoch, revision);
  }
  base::Result<std::uint64_t> next_connection_intent_order() override {
    return pipe_->next_connection_intent_order();
  }
  bool is_current(const Reply& reply) override { return pipe_->is_current(reply); }
  std::optional<api_types::Bytes16> live_service_epoch(const Reply& reply) override {
    return pipe_->live_service_epoch(reply);
  }
  client_core::ServiceStateCode route_service_state() override {
    return pipe_->route_service_state();
  }

 private:
  std::unique_ptr<Gen2WorkerPort> pipe_;
};

class Gen2WorkerOverThePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager.ready());
    const fs::path boundary = machine.root() / "ProgramData/Quorvan/Gen2/Boundary";
    fs::create_directories(boundary);
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), boundary / "QuorvanGen2RouteService.exe");
    fs::create_symlink(fs::read_symlink("/proc/self/exe"),
                       boundary.parent_path() / "QuorvanGen2RouteService.exe");
    p::ServiceConfig config;
    config.binary_path = (boundary / "QuorvanGen2RouteService.exe").string();
    config.arguments = {"--gen2-service"};
    config.sid_type = p::service::kSidTypeRestricted;
    auto scm = p::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    ASSERT_TRUE(scm->create_service(kService, config).ok());
  }

  // Starts the service and waits until the watch has seen its instance: its process id.
  std::uint32_t start_service() {
    auto scm = p::ServiceManagerClient::open();
    EXPECT_TRUE(scm.ok());
    EXPECT_TRUE(scm->start_service(kService).ok());
    auto running = scm->wait_for_state(kService, p::service::kRunning, 30s);
    EXPECT_TRUE(running.ok());
    const std::uint32_t pid = running.ok() ? running->process_id : 0;
    client_core::service_instance_watch(kService)->wait_for(
        [&](const auto& r) { return r.running == 1 && r.process_id == pid; }, 10s);
    return pid;
  }
  // Stops it and waits for its process to end, so that it can start again at once.
  void stop_service(std::uint32_t pid) {
    auto scm = p::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_TRUE(scm->stop_service(kService).ok());
    ASSERT_TRUE(scm->wait_for_state(kService, p::service::kStopped, 30s).ok());
    if (process >= 0) {
      pollfd ended_process{process, POLLIN, 0};
      EXPECT_EQ(::poll(&ended_process, 1, 30'000), 1);
      ::close(process);
    }
    client_core::service_instance_watch(kService)->wait_for([](const auto& r) { return r.stopped; },
                                                            10s);
  }

  std::vector<std::string> requests() const {
    std::ifstream in(request_log(machine.root()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The worker on a thread of its own, with the production port over the request pipe.
  void start_worker() {
    Gen2PipeTarget target;
    target.blocking_pool = [this](std::function<void()> job) {
      boost::asio::post(pool, std::move(job));
      return true;
    };
    port = std::make_unique<RegisteredDevicePort>(pipe_worker_port(target, nullptr));
    clock = steady_worker_clock();
    Gen2WorkerCommand wanted;
    wanted.routing_wanted = true;
    wanted.start_request = 1;
    wanted.selection_generation = 1;
    wanted.games.push_back({"zilo", std::nullopt, {}, {"c:\\g\\zilo.exe"}});
    commands.send(wanted);
    Gen2WorkerTiming timing;
    timing.status_pause = 20ms;
    timing.reroute_backoff_initial = 20ms;
    worker = std::thread([this, timing] {
      boost::asio::io_context io;
      boost::asio::co_spawn(io, gen2_worker_task(*port, *clock, commands, slot, timing),
                            [this](std::exception_ptr e) {
                              std::lock_guard lock(mutex);
                              failed = e != nullptr;
                              ended = true;
                              changed.notify_all();
                            });
      io.run();
    });
  }
  // Waits, at most 30 s, until `done` holds for the updates seen.
  ::testing::AssertionResult updates_until(
      const std::function<bool(const std::vector<Gen2WorkerUpdate>&)>& done) {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, 30s, [&] { return done(seen) || ended; }) && done(seen)) {
      return ::testing::AssertionSuccess();
    }
    // Which updates came, by their place in the update type, and the requests served.
    std::string kinds;
    for (const auto& update : seen) kinds += std::to_string(update.index()) + " ";
    std::string served;
    for (const auto& line : requests()) served += line + "; ";
    return ::testing::AssertionFailure() << "updates: " << kinds << "requests: " << served;
  }
  template <class U>
  static std::size_t count(const std::vector<Gen2WorkerUpdate>& updates) {
    return static_cast<std::size_t>(std::count_if(
        updates.begin(), updates.end(), [](const auto& u) { return std::holds_alternative<U>(u); }));
  }
  void end_worker() {
    commands.close();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return ended; }));
    lock.unlock();
    if (worker.joinable()) worker.join();
    EXPECT_FALSE(failed);
  }
  void TearDown() override {
    if (worker.joinable()) end_worker();
    pool.join();
    // The service's process ends before its manager does.
    if (auto scm = p::ServiceManagerClient::open(); scm.ok() && scm->stop_service(kService).ok()) {
      (void)scm->wait_for_state(kService, p::service::kStopped, 30s);
    }
  }

  test::TemporaryMachine machine;
  test::ManagerProcess manager{machine.root(), QUORVAN_BINARY_DIR "/platform/service-manager"};
  boost::asio::thread_pool pool{2};
  std::unique_ptr<Gen2WorkerPort> port;
  std::unique_ptr<Gen2WorkerClock> clock;
  Gen2CommandChannel commands;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Gen2WorkerUpdate> seen;
  bool ended = false;
  bool failed = false;
  Gen2UpdateSlot slot{[this] {
    auto update = slot.take();
    if (!update) return;
    std::lock_guard lock(mutex);
    seen.push_back(std::move(update->first));
    changed.notify_all();
  }};
  std::thread worker;
};

TEST_F(Gen2WorkerOverThePipe, RoutesThroughTheProvenServiceAndStartsAgainWithItsNextInstance) {
  const std::uint32_t first = start_service();
  ASSERT_NE(first, 0u);
  start_worker();
  // Signed in, the selection applied, and its status followed, all over the proven pipe.
  ASSERT_TRUE(updates_until([](const auto& u) { return count<gen2_update::StatusReply>(u) >= 2; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(count<gen2_update::SelectionApplied>(seen), 1u);
  }
  const auto before = requests();
  ASSERT_GE(before.size(), 4u);
  const std::string one = std::to_string(first) + " ";
  EXPECT_EQ(before[0], one + "credentials");
  EXPECT_EQ(before[1], one + "selection 1");
  EXPECT_EQ(before[2], one + "status");

  // Once the service has stopped nothing proven of its instance counts: the route is dropped.
  stop_service(first);
  // The next instance is signed in to afresh, as the view asks again, and routes.
  const std::uint32_t second = start_service();
  ASSERT_NE(second, first);
  auto again = commands.read().command;
  again.start_request = 2;
  commands.send(again);
  ASSERT_TRUE(updates_until([](const auto& u) {
    auto last_applied = std::find_if(u.rbegin(), u.rend(), [](const auto& x) {
      return std::holds_alternative<gen2_update::SelectionApplied>(x);
    });
    // The second selection applied, and a status reply after it.
    return count<gen2_update::SelectionApplied>(u) >= 2 &&
           std::any_of(u.rbegin(), last_applied, [](const auto& x) {
             return std::holds_alternative<gen2_update::StatusReply>(x);
           });
  }));
  end_worker();
  const auto after = requests();
  const std::string two = std::to_string(second) + " ";
  std::vector<std::string> by_second;
  for (const auto& line : after) {
    if (line.starts_with(two)) by_second.push_back(line.substr(two.size()));
  }
  // Signed in first; a cleanup of what the failed attempts may have left can come before the
  // selection, which follows a sign-in and is then followed.
  ASSERT_GE(by_second.size(), 4u);
  EXPECT_EQ(by_second[0], "credentials");
  const auto applied = std::find(by_second.begin(), by_second.end(), "selection 1");
  ASSERT_NE(applied, by_second.end());
  EXPECT_EQ(*std::prev(applied), "credentials");
  EXPECT_NE(std::find(applied, by_second.end(), "status"), by_second.end());
  // Letting go ends the route with one empty selection to the instance that holds it.
  EXPECT_EQ(by_second.back(), "selection 0");
}

}  // namespace
}  // namespace quorvan::client_gui
