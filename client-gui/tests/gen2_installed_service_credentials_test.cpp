// The client's own sign-in of the route service, against the production route service of this
// build on a machine root installed by install-machine-root, under the service manager and on
// the fake driver device program. The client registers its device with the fixture account
// backend on 127.0.0.1, which is also the backend the installed service is set to, and hands
// the routing credentials over the proven request pipe as a player's account, not as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api_types/gen2_acknowledgement.hpp"
#include "api_types/gen2_pipe.hpp"
#include "api_types/install_bindings.hpp"
#include "base/json/record.hpp"
#include "client_core/pipe_server_proof.hpp"
#include "client_gui/backend_requests.hpp"
#include "client_gui/gen2_pipe_client.hpp"
#include "client_gui/gen2_worker.hpp"
#include "client_gui/shared_context.hpp"
#include "platform/event_log.hpp"
#include "platform/named_pipe.hpp"
#include "platform/service_manager.hpp"
#include "testing/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/run_program.hpp"
#include "testing/spawned_program.hpp"
#include "testing/temporary_machine.hpp"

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

TEST(Gen2InstalledServiceCredentials, TheProductionServiceAcceptsTheClientsOwnCredentials) {
  test::TemporaryMachine machine;
  ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
  quorvan::testing::FixtureBackend backend;
  FixtureAccountBackend account(backend);
  const fs::path roots = machine.root() / "backend-roots.pem";
  std::ofstream(roots) << backend.ca_pem();
  const fs::path identity_file = machine.root() / "identity.json";
  ASSERT_EQ(test::run_program(QUORVAN_INSTALL_MACHINE_ROOT,
                              {"--route-service", QUORVAN_PLACED_ROUTE_SERVICE, "--demo-anchor",
                               QUORVAN_DEMO_ANCHOR_DIR, "--install-layout", QUORVAN_INSTALL_LAYOUT,
                               "--backend-port", std::to_string(backend.port()),
                               "--backend-roots", roots.string(), "--identity-out",
                               identity_file.string()}),
            0);
  // The account backend answers for the installation the root enrolled: its binding is the
  // account the sign-in names.
  const std::string identity_json = read_text(identity_file);
  auto issued = base::json::read_json<api_types::Issued>(identity_json);
  ASSERT_TRUE(issued.ok()) << identity_json;
  account.set_issued(identity_json);
  account.set_account(issued->binding.account, issued->binding.device, issued->binding.generation);

  quorvan::testing::SpawnedProgram device({QUORVAN_FAKE_DRIVER_DEVICE});
  ASSERT_EQ(device.line(), "ready");
  test::ManagerProcess manager(machine.root(), QUORVAN_BINARY_DIR "/platform/service-manager");
  ASSERT_TRUE(manager.ready());
  auto scm = p::ServiceManagerClient::open();
  ASSERT_TRUE(scm.ok());
  p::ServiceConfig config;
  config.binary_path =
      (machine.root() / "ProgramData/Quorvan/Gen2/Boundary/QuorvanGen2RouteService.exe").string();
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
  boost::asio::thread_pool backend_pool{1};
  const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
  auto made = cc::new_client_context(
      {base, base, backend.ca_pem(),
       [&](std::function<void()> job) {
         boost::asio::post(backend_pool, std::move(job));
         return true;
       }},
      true);
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto context = std::make_shared<SharedContext>(std::move(*made));
  auto signed_in = quorvan::testing::run_coroutine(run_sign_in(context->unlocked(), "a@b.c", "pw"));
  ASSERT_TRUE(signed_in) << signed_in.error().display();

  // The pipe's side of the client runs on one thread. Its request pipe is opened as the
  // player's account; the manager queries of the installation answer and of the pipe's proof
  // are made as the test's own account, since the stand-in service manager answers no other.
  // Each credentials submission is those two jobs in turn: the answer, then the request.
  boost::asio::thread_pool player_pool{1};
  auto jobs = std::make_shared<std::atomic<unsigned>>(0);
  Gen2PipeTarget target;
  target.blocking_pool = [&player_pool, jobs](std::function<void()> job) {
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
  auto port = pipe_worker_port(target, context);

  // The worker's own credential step: the device registered with the backend, the sign-in's
  // token as both credentials.
  auto pair = quorvan::testing::run_coroutine(port->credential_step(true, false, 30s));
  ASSERT_TRUE(pair.ok()) << (pair.ok() ? "" : chain_text(pair.error()));
  EXPECT_EQ(account.requests(FixtureAccountBackend::kDeviceRegister), 1u);
  EXPECT_EQ(pair->first, account.access_token(1));

  // Handed to the production service: accepted, for this instance, after the service's two
  // authority exchanges under that bearer.
  auto reply = quorvan::testing::run_coroutine(port->exchange_credentials(*pair));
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
  Gen2PipeTarget requests = target;
  requests.blocking_pool = [&player_pool](std::function<void()> job) {
    boost::asio::post(player_pool, [job = std::move(job)] {
      if (become(kPlayerUid)) job();
    });
    return true;
  };
  auto follow = pipe_worker_port(requests, context);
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

  player_pool.join();
  backend_pool.join();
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
  device.stop(report);
  ASSERT_FALSE(report.empty());
  EXPECT_TRUE(report.front().starts_with("steps ")) << report.front();
  EXPECT_EQ(report.size(), 1u) << report.back();
}
#endif

}  // namespace
}  // namespace quorvan::client_gui
