/*
 * Sends relay network and route estimate requests through a real backend client to a fixture
 * backend on the local machine. The fixture class publishes a small network, each test adjusts the
 * replies through the account, and the coroutines are run to their end before anything is checked.
 * Besides the returned values, the tests compare the account's request counts, which show whether
 * a refusal came before or after sending.
 */
#include "client_core/routing/relay_network_requests.hpp"

#include <gtest/gtest.h>

#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"

namespace quorvan::client_core {
namespace {

namespace at = api_types;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::run_coroutine;

// Shares one backend, account and client among the calls of a test. Request counts therefore add
// up within a test, and knobs stay set until they are replaced.
class RelayNetworkRequests : public ::testing::Test {
 protected:
  RelayNetworkRequests()
      : account(backend),
        client(backend_client::Endpoint{backend.host(), backend.port(), backend.ca_pem()}) {
    at::RelayNetwork network;
    network.nodes.push_back({"fra", "Frankfurt", "fra.relay.test", {"fra-probe.relay.test"}});
    // This node has no probe hosts, so the network also covers an empty list.
    network.nodes.push_back({"ams", "Amsterdam", "ams.relay.test", {}});
    network.links.push_back({"fra", "ams", 7});
    network.route_variants.push_back(
        {"r0", "v1", "fra.relay.test", 9, 443, {"fra", "ams"}, {{"fra", "ams", 7}}});
    // Thirteen ids, r0 to r12, although r0 alone has a variant; the loading test checks the two
    // counts separately.
    for (int i = 0; i < 13; ++i) network.enabled_routes.push_back("r" + std::to_string(i));
    account.set_relay_network(network);
  }
  // A failed estimate leaves the others' requests to arrive after the test: the account's
  // handlers must have returned, and be called no more, before the account goes.
  ~RelayNetworkRequests() override { backend.stop(); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(backend.port()) + "/"; }
  // An empty api_base selects the fixture's own address, which lets table rows leave it blank. Any
  // other value must be a URL that parse_api_url accepts, because its result is unwrapped
  // unchecked.
  base::Result<at::RelayNetwork> fetch(std::string api_base = {},
                                       route_rules::ControlRequestGuard guard = {}) {
    if (api_base.empty()) api_base = base();
    return run_coroutine(fetch_relay_network(client, route_rules::parse_api_url(api_base).value(),
                                             "bearer-1", std::move(guard)));
  }
  // Every call carries the same single measured candidate, so a test can look for its probe id in
  // the request body.
  base::Result<RouteEstimates> estimates(std::vector<std::string> route_ids) {
    route_rules::MeasuredCandidate candidate;
    candidate.result.probe_id = "p-fra";
    candidate.result.endpoint_ip = "192.0.2.7";
    candidate.result.attempted_samples = 4;
    return run_coroutine(request_route_estimates(client, route_rules::parse_api_url(base()).value(),
                                                 "bearer-1", {}, std::move(route_ids),
                                                 {candidate}));
  }
  // The order of these members matters. The account is built on the backend, and the client's
  // endpoint reads the backend's host, port and certificate, so the backend has to be initialised
  // first. Destruction runs in reverse, which takes the account away before the backend.
  FixtureBackend backend;
  FixtureAccountBackend account;
  backend_client::Client client;
};

TEST_F(RelayNetworkRequests, TheNetworkLoadsWithTheBearer) {
  auto network = fetch();
  ASSERT_TRUE(network) << network.error().message;
  ASSERT_EQ(network->nodes.size(), 2u);
  EXPECT_EQ(network->nodes[0].probe_hosts, std::vector<std::string>{"fra-probe.relay.test"});
  ASSERT_EQ(network->links.size(), 1u);
  EXPECT_EQ(network->links[0].latency_ms, 7u);
  ASSERT_EQ(network->route_variants.size(), 1u);
  EXPECT_EQ(network->route_variants[0].physical_path, (std::vector<std::string>{"fra", "ams"}));
  EXPECT_EQ(network->enabled_routes.size(), 13u);
  EXPECT_EQ(account.last_request(FixtureAccountBackend::kRelayNetwork)->headers.at("authorization"),
            "Bearer bearer-1");
}

TEST_F(RelayNetworkRequests, NetworkRefusals) {
  struct Case {
    std::string api_base;
    // Doubles as the mark of a request that is expected to arrive: rows without knobs must be
    // refused before anything is sent.
    std::optional<FixtureRouteKnobs> knobs;
    bool signed_out;
    std::string text;
  } cases[] = {
      {"http://192.168.1.10/", std::nullopt, false, "remote V1 API requires HTTPS"},
      {{}, std::nullopt, true, "signed out"},
      {{},
       FixtureRouteKnobs::refuse(403),
       false,
       "control plane refused (403 Forbidden): request refused"},
      {{}, FixtureRouteKnobs::replaced("{}"), false, "missing field `nodes` at line 1 column 2"},
      {{},
       FixtureRouteKnobs::padded(route_rules::kControlResponseLimit + 1),
       false,
       "control response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Rows without knobs put the default back, so a refusal set by the row before does not carry
    // over.
    account.set_knobs(FixtureAccountBackend::kRelayNetwork, c.knobs.value_or(FixtureRouteKnobs{}));
    // The counter runs on across the rows, so each row compares against its own starting value.
    const auto sent = account.requests(FixtureAccountBackend::kRelayNetwork);
    route_rules::ControlRequestGuard guard;
    if (c.signed_out)
      guard.pre_request_check = [] { return base::Status(base::fail("signed out")); };
    auto network = fetch(c.api_base, std::move(guard));
    ASSERT_FALSE(network);
    EXPECT_EQ(network.error().message, c.text);
    // Plain HTTP to a remote host and a failing pre-request check add 0 requests; the 403, the
    // reply without nodes and the oversized reply each add 1.
    EXPECT_EQ(account.requests(FixtureAccountBackend::kRelayNetwork), sent + (c.knobs ? 1 : 0));
  }
}

// Thirteen routes over six lanes make 6 + 6 + 1, so lanes have to take further routes as they
// finish, and the last request cannot fill a group of six.
TEST_F(RelayNetworkRequests, ThirteenEstimatesNeverMoreThanSixInFlight) {
  at::RouteEstimateResponse unavailable;
  unavailable.route_id = "r3";
  unavailable.logical_regions = {"eu"};
  // A round-trip time is given although the route is not marked available. The empty latency
  // expected for r3 below shows that the flag decides, not the number.
  unavailable.estimated_rtt_ms = 80;
  account.set_route_estimate(unavailable);
  at::RouteEstimateResponse quick;
  quick.route_id = "r0";
  quick.available = true;
  quick.estimated_rtt_ms = 41;
  account.set_route_estimate(quick);
  // Replies go out only once six are outstanding: a client keeping fewer in flight stalls.
  account.hold_estimates(kMaxEstimatesInFlight, 13);
  std::vector<std::string> ids;
  for (int i = 0; i < 13; ++i) ids.push_back("r" + std::to_string(i));
  auto got = estimates(ids);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(account.requests(FixtureAccountBackend::kRouteEstimate), 13u);
  EXPECT_EQ(account.peak_estimates_in_flight(), kMaxEstimatesInFlight);
  EXPECT_EQ(got->estimate_by_route.size(), 13u);
  // Routes without a latency still get an entry, so the count is 13 here too and at("r3") finds an
  // empty optional.
  EXPECT_EQ(got->latency_by_route.size(), 13u);
  EXPECT_EQ(got->latency_by_route.at("r0"), 41u);
  // No reply was set for r5, so this 30 comes from the fixture's default estimate.
  EXPECT_EQ(got->latency_by_route.at("r5"), 30u);
  // Not available: entered among the estimates, without a latency.
  EXPECT_EQ(got->latency_by_route.at("r3"), std::nullopt);
  EXPECT_EQ(got->estimate_by_route.at("r3").logical_regions, std::vector<std::string>{"eu"});
  const auto body = account.last_request(FixtureAccountBackend::kRouteEstimate)->body;
  EXPECT_NE(body.find(R"("probe_id":"p-fra")"), std::string::npos) << body;
}

// An empty route list is a success with two empty maps, not an error, and it must not cost a
// request.
TEST_F(RelayNetworkRequests, NoRoutesSendNoEstimate) {
  auto got = estimates({});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->latency_by_route.empty());
  EXPECT_TRUE(got->estimate_by_route.empty());
  EXPECT_EQ(account.requests(FixtureAccountBackend::kRouteEstimate), 0u);
}

TEST_F(RelayNetworkRequests, AFailedEstimateEndsThemAll) {
  account.set_knobs(FixtureAccountBackend::kRouteEstimate, FixtureRouteKnobs::refuse(500));
  // Eight routes are more than the six lanes can hold, so at least two are still waiting when the
  // first reply fails.
  auto got = estimates({"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "control plane refused (500 Internal Server Error): request refused");
  // The lanes stop taking routes after the failure.
  EXPECT_LE(account.requests(FixtureAccountBackend::kRouteEstimate), kMaxEstimatesInFlight);
}

}  // namespace
}  // namespace quorvan::client_core
