// A signed-in player's requests over the request pipe of the real service program, run under
// the service manager against the fake device and the test's account backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <sstream>

#include <sys/stat.h>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/pipe/install_bindings.hpp"
#include "driver/native_codes.hpp"
#include "platform/model/service_manager.hpp"
#include "support/pipe_client.hpp"
#include "support/request_json.hpp"
#include "support/scoped_variable.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "v1_client_service/service_event_log.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace svc = platform::service;
namespace at = api_types;

constexpr const char* kAccount = "acct_00112233445566778899aabbccddeeff";
const std::string kName(kRouteServiceName);
// Driver id and epoch that the fake device gives in the handshake. The requests after the
// credentials carry the same kEpoch.
const std::array<std::uint8_t, 16> kDriverId{0xD1, 1, 2,  3,  4,  5,  6,  7,
                                             8,    9, 10, 11, 12, 13, 14, 15};
const std::array<std::uint8_t, 16> kEpoch{0xE0, 1, 2,  3,  4,  5,  6,  7,
                                          8,    9, 10, 11, 12, 13, 14, 0x43};

// Runs the service program as a child of a service manager process, with a fake driver device,
// relay and backend around it. SetUp prepares everything the service reads before it starts it;
// TearDown stops it and checks for a clean exit. The test body only talks through send() and then
// looks at the backend's counters and the service's log.
class AccountRequestsOverThePipe : public ::testing::Test {
 protected:
  AccountRequestsOverThePipe() : account(backend) {
    at::PhysicalRelayProbeCatalogResponse catalog;
    catalog.relays.push_back({"p1", "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1, "127.0.0.1",
                              relay.udp_port(), 5, 500});
    account.set_catalog(catalog);
    account.set_account(kAccount, "device-1", 1);
    account.set_plan_exits({{"exit-a", {"192.0.2.10"}}});
  }

  void SetUp() override {
    // Mode 0755 lets users other than the owner enter the directory; requests are sent under
    // kClientUid.
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    const auto ca = machine_.root() / "backend-ca.pem";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the service can read it.
    std::ofstream(ca) << backend.ca_pem();
    // Environment variables must be set before the manager process starts, since a process takes
    // its environment when it is created.
    variables_.emplace_back("QUORVAN_FIXTURE_BACKEND", std::to_string(backend.port()));
    variables_.emplace_back("QUORVAN_FIXTURE_BACKEND_CA", ca.string());
    // Account, device and generation repeat what the constructor gave the backend with
    // set_account.
    at::Issued issued;
    issued.schema = 1;
    issued.binding.account = kAccount;
    issued.binding.device = "device-1";
    issued.binding.generation = 1;
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    // Valid from a minute ago for an hour ahead, so a small clock difference does not make it
    // appear not yet valid.
    issued.not_before = now - 60;
    issued.expires_at = now + 3600;
    // The backend and the service get the same document, written from one value.
    account.set_issued(base::json::write_json(issued));
    variables_.emplace_back("QUORVAN_FIXTURE_ISSUED", base::json::write_json(issued));
    variables_.emplace_back(
        "QUORVAN_FIXTURE_GEN2_CONFIG",
        R"({"version":1,"family":4,"targets":[{"slug":"game-a","exit_relay_id":"exit-a",)"
        R"("physical_exit":"exit-a","source":"10.0.0.2","source_binding":"b","ingress":)"
        R"("192.0.2.10:443","relay_name":"relay-a","compartment":1}]})");
    // The script covers the open and the handshake and nothing after them. The device has to be up
    // before the service starts and opens it.
    std::vector<testing::FakeStep> steps{testing::OpenStep{0}};
    for (auto& step : testing::handshake_steps(kDriverId, kEpoch)) steps.push_back(step);
    auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
    ASSERT_TRUE(device.ok()) << device.error().message;
    device_ = std::move(device).value();
    manager_.emplace(machine_.root(), QUORVAN_SERVICE_MANAGER);
    ASSERT_TRUE(manager_->ready());
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    scm_.emplace(std::move(client.value()));
    platform::ServiceConfig config;
    config.binary_path = QUORVAN_ROUTE_SERVICE_FIXTURE;
    config.arguments = {"--gen2-service"};
    ASSERT_TRUE(scm_->create_service(kName, config).ok());
    ASSERT_TRUE(scm_->start_service(kName).ok());
    // Starting a service does not mean it is ready, so requests wait until it reports running.
    ASSERT_TRUE(scm_->wait_for_state(kName, svc::kRunning, 30s).ok());
  }

  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion; without a manager connection
    // there is no service to stop.
    if (!scm_) return;
    // The log is printed before the stop, while the machine's directory still exists.
    if (HasFailure()) std::cerr << service_output();
    ASSERT_TRUE(scm_->stop_service(kName).ok());
    auto stopped = scm_->wait_for_state(kName, svc::kStopped, 19s);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->status.win32_exit_code, 0u);
  }

  // Reads the log the manager keeps for the service under the machine's root. A file that cannot
  // be opened gives an empty string.
  std::string service_output() {
    std::ifstream log(machine_.root() / "services" / "logs" / (kName + ".log"));
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }

  // Sends one framed request and parses the reply. ASSERT macros cannot be used in a function that
  // returns a value, so a missing or unreadable reply is recorded as a failure and a default
  // acknowledgement is returned, and the test runs on.
  at::V1Gen2Acknowledgement send(const std::string& body) {
    auto reply = test::exchange_as(test::kClientUid, test::frame(body), 20s);
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    auto ack = at::read_v1_gen2_acknowledgement_json(*reply);
    EXPECT_TRUE(ack.ok()) << *reply;
    return ack.ok() ? std::move(ack).value() : at::V1Gen2Acknowledgement{};
  }

  // Order matters: account is built from backend, so backend comes first. Destruction runs in
  // reverse, so the manager process goes before the device, the directory and the variables it
  // depends on.
  quorvan::testing::TestRelay relay;
  quorvan::testing::FixtureBackend backend;
  quorvan::testing::FixtureAccountBackend account;
  // A list never moves its elements, so each variable stays in place as more are added.
  std::list<test::ScopedVariable> variables_;
  test::TemporaryMachine machine_;
  std::unique_ptr<testing::FakeDevice> device_;
  std::optional<test::ManagerProcess> manager_;
  std::optional<platform::ServiceManagerClient> scm_;
};

// The requests build on each other: credentials open the account, the selection sets revision 5,
// and the later requests refer to that revision.
TEST_F(AccountRequestsOverThePipe, CredentialsSelectionStatusDirectAndDiagnostics) {
  const std::string credentials = R"({"request_id":1,"request":{"command":"credentials","data":)"
                                  R"({"refresh":false,"assertion":")" +
                                  quorvan::testing::account_assertion(kAccount, "signature") +
                                  R"(","bearer":"bearer-1"}}})";
  auto opened = send(credentials);
  EXPECT_EQ(opened.request_id, 1u);
  EXPECT_EQ(opened.refusal, std::nullopt);
  // Opening the account costs two authority status requests; the count would show an added or
  // dropped call.
  EXPECT_EQ(account.requests(quorvan::testing::FixtureAccountBackend::kAuthorityStatus), 2u);

  const std::string game = R"({"slug":"game-a","route_city":null,"relay_path":[],)"
                           R"("verified_paths":["C:\\Games\\a.exe"]})";
  auto selected =
      send(test::request_json(2, kEpoch, "selection", R"({"revision":5,"games":[)" + game + "]}"));
  EXPECT_EQ(selected.refusal, std::nullopt);
  EXPECT_EQ(selected.selection_revision, 5u);
  EXPECT_EQ(account.requests(quorvan::testing::FixtureAccountBackend::kInitialRoutePlan), 1u);

  auto status = send(test::status_json(3, kEpoch, 5));
  EXPECT_EQ(status.refusal, std::nullopt);
  EXPECT_EQ(status.selection_revision, 5u);

  // Revision 5 is already in force, so sending it again is stale. The plan count staying at 1
  // shows that the refusal came without asking the backend for another plan.
  auto stale =
      send(test::request_json(4, kEpoch, "selection", R"({"revision":5,"games":[)" + game + "]}"));
  EXPECT_EQ(stale.refusal, at::V1Gen2Refusal::request_refused);
  EXPECT_EQ(account.requests(quorvan::testing::FixtureAccountBackend::kInitialRoutePlan), 1u);

  // Builds an application id as a JSON array of 32 numbers, a 1 followed by 31 zeros.
  std::string app = "[1";
  for (int i = 1; i < 32; ++i) app += ",0";
  app += "]";
  auto direct = send(test::request_json(
      5, kEpoch, "direct",
      R"({"application":)" + app +
          R"(,"selection_generation":1,"selection_revision":5,"intent_revision":1})"));
  EXPECT_EQ(direct.refusal, std::nullopt);
  EXPECT_EQ(direct.selection_revision, 5u);

  // Uses the same application as the accepted direct request, which does not make it owned for
  // diagnostics.
  auto diagnostics = send(test::request_json(
      6, kEpoch, "diagnostics",
      R"({"selection_revision":5,"application":)" + app +
          R"(,"scope":1,"driver_epoch":null,"native_after":0,"service_after":0,"limit":4})"));
  EXPECT_EQ(diagnostics.refusal, at::V1Gen2Refusal::request_refused);

  // The refusals' own texts, as the service reported them.
  const auto output = service_output();
  // Both refusals reach the client as request_refused, so only the service's log can tell that
  // each was refused for the expected reason.
  EXPECT_NE(output.find("request 4 refused: stale selection revision"), std::string::npos)
      << output;
  EXPECT_NE(output.find("request 6 refused: diagnostic application not owned"), std::string::npos)
      << output;
}

}  // namespace
}  // namespace quorvan::v1_client_service
