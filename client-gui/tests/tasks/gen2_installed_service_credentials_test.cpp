// The client's own sign-in of the route service, against the production route service of this
// build on a machine root installed by install-machine-root, under the service manager and on
// the fake driver device program. The client registers its device with the fixture account
// backend on 127.0.0.1, which is also the backend the installed service is set to, and hands
// the routing credentials over the proven request pipe as a player's account, not as root,
// after answering the installation challenge of the Install Resume service of the tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <mutex>
#include <thread>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "api_types/pipe/install_bindings.hpp"
#include "base/json/record.hpp"
#include "client_core/service/pipe_server_proof.hpp"
#include "client_core/service/service_states.hpp"
#include "client_gui/tasks/backend_requests.hpp"
#include "client_gui/tasks/gen2_pipe_client.hpp"
#include "client_gui/tasks/gen2_worker.hpp"
#include "client_gui/tasks/shared_context.hpp"
#include "platform/model/event_log.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/model/service_manager.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/processes/spawned_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

// Only a demo build's anchor has its private halves at hand to install a root for.
#ifdef QUORVAN_DEMO_ANCHOR_DIR

namespace fs = std::filesystem;
namespace p = platform;
namespace cc = client_core;
using namespace std::chrono_literals;
using quorvan::testing::FixtureAccountBackend;

const std::string kService(api_types::kRouteServiceName);
// The player's account the client runs as; the service answers it, not root.
constexpr unsigned kPlayerUid = 61001;

// A failure's text layers, for the assertion's message.
std::string chain_text(const Gen2StepFailure& failure) {
  std::string text;
  for (const auto& layer : failure.chain) {
    text += std::visit(
                [](const auto& l) -> std::string {
                  if constexpr (std::is_same_v<std::decay_t<decltype(l)>, std::string>) {
                    return l;
                  } else if constexpr (requires { l.display(); }) {
                    return l.display();
                  } else {
                    return "a failure of its own kind";
                  }
                },
                layer) +
            "; ";
  }
  return text;
}

// This thread's effective account; the real and saved ones stay the test's own.
bool become(unsigned uid) { return ::syscall(SYS_setresuid, -1, uid, -1) == 0; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The production port in two: the credentials through one whose jobs are, in turn, the
// installation answer and the request; every other request through one whose jobs are all
// requests. Each is `pipe_worker_port` itself.
class TwoAccountPort final : public Gen2WorkerPort {
 public:
  TwoAccountPort(std::unique_ptr<Gen2WorkerPort> credentials,
                 std::unique_ptr<Gen2WorkerPort> requests)
      : credentials_(std::move(credentials)), requests_(std::move(requests)) {}
  boost::asio::awaitable<Outcome<Gen2CredentialPair>> credential_step(
      bool register_device, bool renew, Gen2Clock::duration limit) override {
    return credentials_->credential_step(register_device, renew, limit);
  }
  boost::asio::awaitable<Outcome<Reply>> exchange_credentials(Gen2CredentialPair pair) override {
    return credentials_->exchange_credentials(std::move(pair));
  }
  boost::asio::awaitable<Outcome<Reply>> send_selection(
      std::uint64_t revision, std::vector<api_types::V1Gen2SelectedGame> games,
      api_types::Bytes16 epoch, std::optional<Gen2Clock::duration> limit) override {
    return requests_->send_selection(revision, std::move(games), epoch, limit);
  }
  boost::asio::awaitable<Outcome<Reply>> request_status(api_types::Bytes16 epoch,
                                                        std::uint64_t revision) override {
    return requests_->request_status(epoch, revision);
  }
  base::Result<std::uint64_t> next_connection_intent_order() override {
    return requests_->next_connection_intent_order();
  }
  bool is_current(const Reply& reply) override { return requests_->is_current(reply); }
  std::optional<api_types::Bytes16> live_service_epoch(const Reply& reply) override {
    return requests_->live_service_epoch(reply);
  }
  client_core::ServiceStateCode route_service_state() override {
    return requests_->route_service_state();
  }

 private:
  std::unique_ptr<Gen2WorkerPort> credentials_;
  std::unique_ptr<Gen2WorkerPort> requests_;
};

class Gen2InstalledServiceCredentials : public ::testing::Test {
 protected:
  Gen2InstalledServiceCredentials() : account(backend) {}

  void SetUp() override {
    ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
    const fs::path roots = machine.root() / "backend-roots.pem";
    std::ofstream(roots) << backend.ca_pem();
    const fs::path identity_file = machine.root() / "identity.json";
    ASSERT_EQ(test::run_program(QUORVAN_INSTALL_MACHINE_ROOT,
                                {"--route-service", QUORVAN_PLACED_ROUTE_SERVICE, "--demo-anchor",
                                 QUORVAN_DEMO_ANCHOR_DIR, "--install-layout",
                                 QUORVAN_INSTALL_LAYOUT, "--backend-port",
                                 std::to_string(backend.port()), "--backend-roots", roots.string(),
                                 "--identity-out", identity_file.string(),
                                 "--recovery-program", QUORVAN_TEST_SERVICE}),
              0);
    // The account backend answers for the installation the root enrolled: its binding is the
    // account the sign-in names.
    const std::string identity_json = read_text(identity_file);
    auto issued = base::json::read_json<api_types::Issued>(identity_json);
    ASSERT_TRUE(issued.ok()) << identity_json;
    account.set_issued(identity_json);
    account.set_account(issued->binding.account, issued->binding.device,
                        issued->binding.generation);

    device.emplace(std::vector<std::string>{QUORVAN_FAKE_DRIVER_DEVICE});
    ASSERT_EQ(device->line(), "ready");
    manager.emplace(machine.root(), QUORVAN_BINARY_DIR "/platform/service-manager");
    ASSERT_TRUE(manager->ready());
    auto scm = p::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    p::ServiceConfig config;
    config.binary_path =
        (machine.root() / "ProgramData/Quorvan/Gen2/Boundary/QuorvanGen2RouteService.exe")
            .string();
    config.arguments = {"--gen2-service"};
    config.sid_type = p::service::kSidTypeRestricted;
    ASSERT_TRUE(scm->create_service(kService, config).ok());
    ASSERT_TRUE(scm->start_service(kService, {}).ok());
    auto running = scm->wait_for_state(kService, p::service::kRunning, 60s);
    if (!running.ok()) {
      auto events = p::read_event_records(machine.root(), kService);
      ASSERT_TRUE(events.ok());
      ASSERT_FALSE(events->empty()) << "the service neither ran nor reported a failure";
      FAIL() << "the service did not reach RUNNING: "
             << (events->front().strings.empty() ? "" : events->front().strings[0]);
    }

    // The client: signed in to the fixture backend.
    const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
    auto made = cc::new_client_context({base, base, backend.ca_pem(),
                                        [this](std::function<void()> job) {
                                          boost::asio::post(backend_pool, std::move(job));
                                          return true;
                                        }},
                                       true);
    ASSERT_TRUE(made.ok()) << made.error().message;
    context = std::make_shared<SharedContext>(std::move(*made));
    auto signed_in =
        quorvan::testing::run_coroutine(run_sign_in(context->unlocked(), "a@b.c", "pw"));
    ASSERT_TRUE(signed_in) << signed_in.error().display();
  }

  // The pipe's side of the client runs on one thread. Its request pipe is opened as the
  // player's account; the manager queries of the installation answer and of the pipe's proof
  // are made as the test's own account, since the stand-in service manager answers no other.
  // Each credentials submission is those two jobs in turn: the answer, then the request.
  Gen2PipeTarget credentials_target() {
    Gen2PipeTarget target;
    auto jobs = std::make_shared<std::atomic<unsigned>>(0);
    target.blocking_pool = [this, jobs](std::function<void()> job) {
      const bool request = jobs->fetch_add(1) % 2 == 1;
      boost::asio::post(player_pool, [request, job = std::move(job)] {
        if (become(request ? kPlayerUid : 0)) job();
      });
      return true;
    };
    target.prove = [](const p::NamedPipeClient& pipe)
        -> base::Result<cc::PipeServerProof, cc::AuthStep> {
      auto proof = become(0) ? cc::prove_route_service_pipe(pipe)
                             : base::Result<cc::PipeServerProof, cc::AuthStep>(
                                   base::fail(cc::AuthStep("taking the test's own account")));
      (void)become(kPlayerUid);
      return proof;
    };
    return target;
  }
  // Every job a request of the player's account.
  Gen2PipeTarget requests_target() {
    Gen2PipeTarget target = credentials_target();
    target.blocking_pool = [this](std::function<void()> job) {
      boost::asio::post(player_pool, [job = std::move(job)] {
        if (become(kPlayerUid)) job();
      });
      return true;
    };
    return target;
  }

  void TearDown() override {
    player_pool.join();
    backend_pool.join();
    if (!manager || !manager->ready()) return;
    auto scm = p::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    ASSERT_TRUE(scm->stop_service(kService).ok());
    auto stopped = scm->wait_for_state(kService, p::service::kStopped, 30s);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->status.win32_exit_code, 0u);
    // Nothing ended the run on its own: no failure was recorded.
    auto events = p::read_event_records(machine.root(), kService);
    ASSERT_TRUE(events.ok());
    for (const auto& event : *events) {
      EXPECT_NE(event.event_type, p::event_type::kError)
          << (event.strings.empty() ? std::string() : event.strings[0]);
    }
    // The device saw only what it was scripted for: its step count and no deviation.
    std::vector<std::string> report;
    device->stop(report);
    ASSERT_FALSE(report.empty());
    EXPECT_TRUE(report.front().starts_with("steps ")) << report.front();
    EXPECT_EQ(report.size(), 1u) << report.back();
  }

  test::TemporaryMachine machine;
  quorvan::testing::FixtureBackend backend;
  FixtureAccountBackend account;
  std::optional<quorvan::testing::SpawnedProgram> device;
  std::optional<test::ManagerProcess> manager;
  boost::asio::thread_pool backend_pool{1};
  boost::asio::thread_pool player_pool{1};
  SharedContextHandle context;
};

TEST_F(Gen2InstalledServiceCredentials, TheProductionServiceAcceptsTheClientsOwnCredentials) {
  auto port = pipe_worker_port(credentials_target(), context);
  // The worker's own credential step: the device registered with the backend, the sign-in's
  // token as both credentials.
  auto pair = quorvan::testing::run_coroutine(port->credential_step(true, false, 30s));
  ASSERT_TRUE(pair.ok()) << (pair.ok() ? "" : chain_text(pair.error()));
  EXPECT_EQ(account.requests(FixtureAccountBackend::kDeviceRegister), 1u);
  EXPECT_EQ(pair->first, account.access_token(1));

  // The Install Resume service of the tests runs and serves one installation challenge.
  std::ofstream(machine.root() / "test-service.install-challenge") << "";
  {
    auto scm = p::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    // Registered as the installation registers it: the release's recovery program, which is
    // the test service on this root.
    p::ServiceConfig resume;
    resume.binary_path =
        (machine.root() / "ProgramData/Quorvan/Gen2/Boundary/QuorvanRecovery.exe").string();
    resume.arguments = {"--install-resume-service"};
    ASSERT_TRUE(scm->create_service(cc::kInstallResumeServiceName, resume).ok());
    ASSERT_TRUE(scm->start_service(cc::kInstallResumeServiceName, {}).ok());
    ASSERT_TRUE(
        scm->wait_for_state(cc::kInstallResumeServiceName, p::service::kRunning, 30s).ok());
  }

  // Handed over: the challenge answered first, then the credentials to the production service,
  // accepted for this instance after the service's two authority exchanges under that bearer.
  auto reply = quorvan::testing::run_coroutine(port->exchange_credentials(*pair));
  // The Install Resume service writes what it took, then reports stopped.
  {
    auto scm = p::ServiceManagerClient::open();
    ASSERT_TRUE(scm.ok());
    ASSERT_TRUE(
        scm->wait_for_state(cc::kInstallResumeServiceName, p::service::kStopped, 30s).ok());
  }
  const std::string answered = read_text(machine.root() / "install-resume.result");
  EXPECT_TRUE(answered.starts_with("ok {")) << answered;
  EXPECT_NE(answered.find(account.access_token(1)), std::string::npos) << answered;
  ASSERT_TRUE(reply.ok()) << (reply.ok() ? "" : chain_text(reply.error()));
  EXPECT_EQ(reply->acknowledgement.state, api_types::V1Gen2AcknowledgementState::accepted_data);
  EXPECT_EQ(reply->acknowledgement.refusal, std::nullopt);
  EXPECT_TRUE(port->is_current(*reply));
  ASSERT_TRUE(port->live_service_epoch(*reply).has_value());
  EXPECT_EQ(account.requests(FixtureAccountBackend::kAuthorityStatus), 2u);
  auto authority = account.last_request(FixtureAccountBackend::kAuthorityStatus);
  ASSERT_TRUE(authority.has_value());
  EXPECT_EQ(authority->headers.at("authorization"), "Bearer " + account.access_token(1));

  // Then the client's selection (none, as when it lets go) and its status, both requests of the
  // player's account, are answered by that same instance.
  auto follow = pipe_worker_port(requests_target(), context);
  const auto epoch = *port->live_service_epoch(*reply);
  auto revision = follow->next_connection_intent_order();
  ASSERT_TRUE(revision.ok()) << revision.error().message;
  std::vector<api_types::V1Gen2SelectedGame> none;
  auto selecting = follow->send_selection(*revision, std::move(none), epoch, std::nullopt);
  auto selected = quorvan::testing::run_coroutine(std::move(selecting));
  ASSERT_TRUE(selected.ok()) << (selected.ok() ? "" : chain_text(selected.error()));
  EXPECT_EQ(selected->acknowledgement.refusal, std::nullopt);
  EXPECT_EQ(selected->acknowledgement.selection_revision, *revision);
  EXPECT_EQ(follow->live_service_epoch(*selected), epoch);
  auto asking = follow->request_status(epoch, *revision);
  auto status = quorvan::testing::run_coroutine(std::move(asking));
  ASSERT_TRUE(status.ok()) << (status.ok() ? "" : chain_text(status.error()));
  EXPECT_EQ(status->acknowledgement.refusal, std::nullopt);
  EXPECT_EQ(status->acknowledgement.selection_revision, *revision);
}

TEST_F(Gen2InstalledServiceCredentials, TheWorkerSignsInSelectsFollowsAndStopsWithTheService) {
  TwoAccountPort port(pipe_worker_port(credentials_target(), context),
                      pipe_worker_port(requests_target(), context));
  auto clock = steady_worker_clock();
  Gen2CommandChannel commands;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Gen2WorkerUpdate> seen;
  bool ended = false;
  bool failed = false;
  Gen2UpdateSlot slot{[&] {
    auto update = slot.take();
    if (!update) return;
    std::lock_guard lock(mutex);
    seen.push_back(std::move(update->first));
    changed.notify_all();
  }};
  auto count = [&]<class U>(U) {
    return std::count_if(seen.begin(), seen.end(),
                         [](const auto& u) { return std::holds_alternative<U>(u); });
  };
  // Routing wanted, with no game chosen yet: the selection the service takes is empty.
  Gen2WorkerCommand wanted;
  wanted.routing_wanted = true;
  wanted.start_request = 1;
  wanted.selection_generation = 1;
  commands.send(wanted);
  Gen2WorkerTiming timing;
  timing.status_pause = 20ms;
  std::thread worker([&] {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, gen2_worker_task(port, *clock, commands, slot, timing),
                          [&](std::exception_ptr e) {
                            std::lock_guard lock(mutex);
                            failed = e != nullptr;
                            ended = true;
                            changed.notify_all();
                          });
    io.run();
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] {
      return ended || (count(gen2_update::SelectionApplied{}) >= 1 &&
                       count(gen2_update::StatusReply{}) >= 2);
    })) << seen.size() << " updates";
    EXPECT_FALSE(ended);
  }
  EXPECT_EQ(account.requests(FixtureAccountBackend::kAuthorityStatus), 2u);
  // Routing no longer wanted: the route's cleanup is confirmed by the service.
  wanted.routing_wanted = false;
  commands.send(wanted);
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(
        lock, 60s, [&] { return ended || count(gen2_update::Stopped{}) >= 1; }))
        << seen.size() << " updates";
    EXPECT_EQ(count(gen2_update::Failed{}), 0);
  }
  commands.close();
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return ended; }));
  }
  worker.join();
  EXPECT_FALSE(failed);
}
#endif

}  // namespace
}  // namespace quorvan::client_gui
