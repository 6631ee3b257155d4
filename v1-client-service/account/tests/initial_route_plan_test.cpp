#include "v1_client_service/initial_route_plan.hpp"

#include <gtest/gtest.h>

#include "support/gen2_backend.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/fixtures/test_relay.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace at = api_types;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::run_coroutine;
using testing_support::client_of;
using testing_support::live_session;

at::Gen2InitialRouteGame game(std::string slug) {
  return {{}, std::move(slug), {"exit-a"}};
}

class InitialRoutePlan : public ::testing::Test {
 protected:
  InitialRoutePlan() : account(backend) {
    plan.session = live_session();
    plan.backend = client_of(backend);
    at::PhysicalRelayProbeCatalogResponse catalog;
    catalog.sampled_at = 5;
    catalog.relays.push_back({"p1", "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1, "127.0.0.1",
                              relay.udp_port(), 5, 500});
    account.set_catalog(catalog);
    account.set_plan_exits({{"exit-a", {"192.0.2.10", "lr1"}}});
  }
  base::Result<at::Gen2InitialRouteResponse> request(std::vector<at::Gen2InitialRouteGame> games = {
                                                         game("game-a")}) {
    return run_coroutine(request_session_route_plan(plan, std::move(games)));
  }
  quorvan::testing::TestRelay relay;
  FixtureBackend backend;
  FixtureAccountBackend account;
  Gen2AccountBackend plan;
};

TEST_F(InitialRoutePlan, LooksUpTheDeviceMeasuresAndAsksForThePlan) {
  auto result = request();
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result->choices.size(), 1u);
  EXPECT_EQ(result->choices[0].exit_relay_id, "exit-a");
  auto sent = account.last_request(FixtureAccountBackend::kInitialRoutePlan);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->headers.at("x-quorvan-gen2-udp-paths"), "1");
  EXPECT_EQ(sent->headers.at("authorization"), "Bearer bearer-1");
  EXPECT_EQ(sent->headers.at("content-type"), "application/json");
  auto body = base::json::read_json<at::Gen2InitialRouteRequest>(sent->body);
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(body->registered_device_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_EQ(body->client_latencies.size(), 1u);
  EXPECT_EQ(body->client_latencies[0].probe_id, "p1");
  EXPECT_FALSE(body->client_latencies[0].samples.empty());
  // An empty relay path is left out of the game entry.
  EXPECT_EQ(sent->body.find("relay_path"), std::string::npos);
  // The second plan within the cache lifetime sends no probe of its own.
  ASSERT_TRUE(request().ok());
  EXPECT_EQ(plan.probes.history.size(), 1u);
}

TEST_F(InitialRoutePlan, RegisteredDeviceIdMustBeCanonical) {
  for (const char* id :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5b-d9cb-469f-a165-70867728950ee", "00000000-0000-0000-0000-000000000000"}) {
    account.set_registered_device(id);
    auto result = request();
    ASSERT_FALSE(result.ok()) << id;
    EXPECT_EQ(result.error().message, "UDP registered device UUID shape") << id;
  }
  EXPECT_EQ(account.requests(FixtureAccountBackend::kInitialRoutePlan), 0u);
}

TEST_F(InitialRoutePlan, EachReplyBoundIsExact) {
  struct Case {
    const char* path;
    std::size_t bound;
    const char* text;
  } cases[] = {
      {FixtureAccountBackend::kRegisteredDevice, 1024, "registered-device lookup response bound"},
      {FixtureAccountBackend::kInitialRoutePlan, 262144, "initial plan response bound"},
  };
  for (const auto& c : cases) {
    account.set_knobs(c.path, FixtureRouteKnobs::padded(c.bound));
    auto exact = request();
    EXPECT_TRUE(exact.ok()) << c.path << ": " << exact.error().message;
    account.set_knobs(c.path, FixtureRouteKnobs::padded(c.bound + 1));
    auto over = request();
    ASSERT_FALSE(over.ok()) << c.path;
    EXPECT_EQ(over.error().message, c.text);
    account.set_knobs(c.path, {});
  }
}

TEST_F(InitialRoutePlan, RefusalsAndTrailingTextFail) {
  account.set_knobs(FixtureAccountBackend::kRegisteredDevice, FixtureRouteKnobs::refuse(403));
  auto refused = request();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "backend request refused (HTTP 403)");
  account.set_knobs(FixtureAccountBackend::kRegisteredDevice, {});
  account.set_knobs(FixtureAccountBackend::kInitialRoutePlan,
                    FixtureRouteKnobs::replaced(R"({"choices":[],"plans":[]} {})"));
  EXPECT_FALSE(request().ok());
  account.set_knobs(FixtureAccountBackend::kInitialRoutePlan,
                    FixtureRouteKnobs::replaced(R"({"choices":[],"plans":[]} )"
                                                "\r\n\t"));
  EXPECT_TRUE(request().ok());
}

TEST_F(InitialRoutePlan, CatalogueCapacityAndSpentBudgetSendNoPlan) {
  at::PhysicalRelayProbeCatalogResponse big;
  for (int i = 0; i < 129; ++i) {
    big.relays.push_back({"p" + std::to_string(i), "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1,
                          "127.0.0.1", relay.udp_port(), 5, 500});
  }
  account.set_catalog(big);
  auto capacity = request();
  ASSERT_FALSE(capacity.ok());
  EXPECT_EQ(capacity.error().message, "initial probe catalogue capacity");
  EXPECT_TRUE(plan.probes.history.empty());

  big.relays.resize(1);
  account.set_catalog(big);
  plan.probes.history.push_back({std::chrono::steady_clock::now(), 120});
  auto spent = request();
  ASSERT_FALSE(spent.ok());
  EXPECT_EQ(spent.error().message, "account probe measurement unavailable/budget exhausted");
  EXPECT_EQ(account.requests(FixtureAccountBackend::kInitialRoutePlan), 0u);
}

TEST_F(InitialRoutePlan, TheProofDeadlineCutsTheWholePlanShort) {
  plan.session = live_session(1s);
  account.set_knobs(FixtureAccountBackend::kInitialRoutePlan, FixtureRouteKnobs::stalled());
  auto result = request();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "deadline has elapsed");
}

TEST_F(InitialRoutePlan, TheDeviceLookupHasItsOwnThreeSeconds) {
  account.set_knobs(FixtureAccountBackend::kRegisteredDevice, FixtureRouteKnobs::stalled());
  auto result = request();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "deadline has elapsed");
  EXPECT_EQ(account.requests(FixtureAccountBackend::kProbeCatalog), 0u);
}

TEST_F(InitialRoutePlan, APlanRefusalNamesItsStatus) {
  account.set_knobs(FixtureAccountBackend::kInitialRoutePlan, FixtureRouteKnobs::refuse(500));
  auto result = request();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "backend request refused (HTTP 500)");
}

TEST_F(InitialRoutePlan, AStoppedSessionSendsNothing) {
  {
    std::lock_guard lock(plan.session->lock);
    stop_account_session(plan.session->session);
  }
  auto result = request();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "account session stopped");
  EXPECT_EQ(backend.requests_served(), 0u);
}

// A reply that arrives after the account ended is not used, however good it is.
TEST(RegisteredDevice, AReplyAfterTheSessionStoppedIsRefused) {
  FixtureBackend backend;
  auto session = live_session();
  backend.route("GET", "/v1/gen2/registered-device", [session](const FixtureRequest&) {
    session->session.running->store(false);
    FixtureResponse response;
    response.body = R"({"registered_device_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
    return response;
  });
  auto snapshot = snapshot_account_session(*session, client_of(backend));
  ASSERT_TRUE(snapshot.ok());
  auto result = run_coroutine(lookup_registered_device(*snapshot, *session));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "account proof ended during device lookup");
}

}  // namespace
}  // namespace quorvan::v1_client_service
