/*
 * Fetches the relay probe catalogue from a local HTTPS fixture server and pins the refusal texts,
 * the body limit, the URL resolution and the order in which a request's guards are asked. The
 * fixture gives the server a default catalogue; a test then sets knobs or adds a route before it
 * calls fetch. A guard carries state between fetches, through a shared busy gate or a callback
 * that records a refused credential. The last test calls the access check directly and needs no
 * server.
 */
#include "route_rules/control_requests.hpp"

#include <gtest/gtest.h>

#include "client_core/routing/route_control_context.hpp"
#include "platform/security/crypto.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"

namespace quorvan::client_core {
namespace {

namespace at = api_types;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::fixture_reply;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::run_coroutine;

class ClientProbeCatalog : public ::testing::Test {
 protected:
  ClientProbeCatalog()
      : account(backend),
        client(backend_client::Endpoint{backend.host(), backend.port(), backend.ca_pem()}) {
    at::PhysicalRelayProbeCatalogResponse catalog;
    // The value 5 marks the default catalogue, so a test can tell its reply from that of a route
    // it added itself, which answers 3.
    catalog.sampled_at = 5;
    catalog.relays.push_back(
        {"p1", "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1, "192.0.2.1", 9000, 5, 500});
    account.set_catalog(catalog);
  }
  base::Result<at::PhysicalRelayProbeCatalogResponse> fetch(
      std::string base = {}, route_rules::ControlRequestGuard guard = {}) {
    // The port is known only at run time, so the default base is built here. Its trailing slash
    // matters, because a last path segment without one is replaced when the route is resolved.
    if (base.empty()) base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
    // The guard is moved in, but a copy of it shares the same BusyGate through its shared_ptr, so
    // a wait recorded by one fetch is seen by the next.
    return run_coroutine(route_rules::fetch_physical_relay_probe_catalog(
        client, route_rules::parse_api_url(base).value(), "bearer-1", std::move(guard)));
  }
  // Members are built in this order: account and client take backend in the constructor's
  // initialiser list, so it must stay first. It is then also destroyed last.
  FixtureBackend backend;
  FixtureAccountBackend account;
  backend_client::Client client;
};

TEST_F(ClientProbeCatalog, RefusalsCarryTheStatusWithItsPhraseOrTheBusyWait) {
  // The reply body is quoted only if it is a known phrase once trimmed; the capital in "That exit"
  // is enough to get "request refused". The phrase has 24 characters, so 4072 spaces make a body
  // of 4096 bytes that still matches, and one more space makes it fall back.
  const std::string known = "that exit is at capacity";
  // The Retry-After header decides between the two 503 texts: with "12" it is a busy wait, without
  // it a plain refusal. A 429 is a busy wait even without the header and then uses 60 s.
  struct Case {
    unsigned status;
    std::optional<std::string> retry_after;
    std::string body;
    std::string text;
  } cases[] = {
      {429, std::nullopt, "x",
       "Quorvan routing is busy (HTTP 429 Too Many Requests); Quorvan retries in 60 s"},
      {503, "12", "x",
       "Quorvan routing is unavailable (HTTP 503 Service Unavailable); Quorvan retries in 12 s"},
      {503, std::nullopt, "x", "control plane refused (503 Service Unavailable): request refused"},
      {409, std::nullopt, "  " + known + "\n",
       "control plane refused (409 Conflict): that exit is at capacity"},
      {409, std::nullopt, "That exit is at capacity",
       "control plane refused (409 Conflict): request refused"},
      {404, std::nullopt, known + std::string(4096 - known.size(), ' '),
       "control plane refused (404 Not Found): that exit is at capacity"},
      {404, std::nullopt, known + std::string(4097 - known.size(), ' '),
       "control plane refused (404 Not Found): request refused"},
      {599, std::nullopt, known, "control plane refused (599 <unknown status code>): " + known},
  };
  for (const auto& c : cases) {
    account.set_knobs(FixtureAccountBackend::kProbeCatalog,
                      FixtureRouteKnobs::refuse(c.status, c.retry_after, c.body));
    auto result = fetch();
    ASSERT_FALSE(result.ok()) << c.status;
    EXPECT_EQ(result.error().message, c.text) << c.status;
  }
}

TEST_F(ClientProbeCatalog, AnUnauthorizedReplyHandsTheCredentialToTheGuard) {
  ApiSession session;
  session.access_token = "refused-token";
  session.identity[0] = 7;
  route_rules::ControlRequestGuard guard;
  // The session is captured by value, so the callback keeps its own copy of the token and
  // identity.
  guard.on_unauthorized = [session] { remember_refused_credential(session); };
  account.set_knobs(FixtureAccountBackend::kProbeCatalog,
                    FixtureRouteKnobs::refuse(401, std::nullopt, "session exit changed"));
  auto refused = fetch({}, guard);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "control plane refused (401 Unauthorized): session exit changed");
  // The list may hold entries from earlier in the process, so the checks look at its last entry
  // and not at its length.
  const auto list = refused_credentials();
  ASSERT_FALSE(list.empty());
  // The list keeps a SHA-256 digest of the token, so the expected value is computed the same way.
  const auto digest = platform::sha256(std::string("refused-token"));
  EXPECT_TRUE(std::equal(list.back().token_digest.begin(), list.back().token_digest.end(),
                         digest.begin()));
  EXPECT_EQ(list.back().identity[0], 7);
  // A 403 is not a refused credential.
  account.set_knobs(FixtureAccountBackend::kProbeCatalog, FixtureRouteKnobs::refuse(403));
  EXPECT_FALSE(fetch({}, guard).ok());
  // An unchanged sequence number on the last entry shows that the 403 added nothing, although the
  // same guard and callback were passed.
  EXPECT_EQ(refused_credentials().back().sequence, list.back().sequence);
}

TEST_F(ClientProbeCatalog, TheBodyBoundIsExactAndNothingMayFollowTheCatalogue) {
  // A body of exactly kControlResponseLimit bytes is accepted, and one byte more is refused with
  // its own message.
  account.set_knobs(FixtureAccountBackend::kProbeCatalog,
                    FixtureRouteKnobs::padded(route_rules::kControlResponseLimit));
  auto exact = fetch();
  EXPECT_TRUE(exact.ok()) << exact.error().message;
  account.set_knobs(FixtureAccountBackend::kProbeCatalog,
                    FixtureRouteKnobs::padded(route_rules::kControlResponseLimit + 1));
  auto over = fetch();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "control response too large");
  // The first object is a complete catalogue. The second value after it is what makes the reply
  // unacceptable.
  account.set_knobs(FixtureAccountBackend::kProbeCatalog,
                    FixtureRouteKnobs::replaced(R"({"relays":[],"sampled_at":1} {})"));
  EXPECT_FALSE(fetch().ok());
}

TEST_F(ClientProbeCatalog, TheRouteResolvesAgainstTheBasePath) {
  std::string seen;
  // This route answers under /api/ with sampled_at 3, while the account backend's own route keeps
  // answering 5, so the number in the reply tells which path was requested.
  backend.route("GET", "/api/v1/physical-relays/probes", [&](const FixtureRequest& request) {
    seen = request.target;
    return fixture_reply(200, R"({"relays":[],"sampled_at":3})");
  });
  const std::string origin = "https://127.0.0.1:" + std::to_string(backend.port());
  auto replaced = fetch(origin + "/api");
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(replaced->sampled_at, 5u);  // "/api" is a segment the route replaces
  // With the trailing slash "/api/" is a folder, so the route is added below it and reaches the
  // handler above.
  auto appended = fetch(origin + "/api/");
  ASSERT_TRUE(appended.ok()) << appended.error().message;
  EXPECT_EQ(appended->sampled_at, 3u);
  EXPECT_EQ(seen, "/api/v1/physical-relays/probes");
}

TEST_F(ClientProbeCatalog, AClosedGateSendsNothingButThePolicyStillComesFirst) {
  route_rules::ControlRequestGuard guard;
  guard.busy_gate = std::make_shared<route_rules::BusyGate>();
  // The refusal with a wait of 30 s is what closes the gate; the fetch itself still fails as an
  // ordinary 429.
  account.set_knobs(FixtureAccountBackend::kProbeCatalog, FixtureRouteKnobs::refuse(429, "30"));
  ASSERT_FALSE(fetch({}, guard).ok());
  ASSERT_TRUE(guard.busy_gate->read());
  // The server would answer normally from here on, so the next refusal can come only from the
  // gate. The request count of 1 further down confirms that nothing was sent.
  account.set_knobs(FixtureAccountBackend::kProbeCatalog, {});
  auto held = fetch({}, guard);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message.rfind("Quorvan routing is busy (HTTP 429 Too Many Requests)", 0),
            0u)
      << held.error().message;
  EXPECT_EQ(account.requests(FixtureAccountBackend::kProbeCatalog), 1u);
  // A name that never resolves: the policy refuses it before the gate is asked.
  auto remote = fetch("http://quorvan.invalid/", guard);
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error().message, "remote V1 API requires HTTPS");
}

TEST(ControlCheck, ThePreRequestCheckRunsBeforeTheGate) {
  route_rules::ControlRequestGuard guard;
  guard.busy_gate = std::make_shared<route_rules::BusyGate>();
  // With a 9 s wait on record the gate would refuse as well, so the message shows which check ran
  // first.
  guard.busy_gate->record({std::chrono::seconds(9), 429, false}, 0);
  guard.pre_request_check = [] { return base::Status(base::fail("session ended")); };
  EXPECT_EQ(route_rules::check_control_access(guard).error().message, "session ended");
  // With the check removed the recorded wait answers. The route service side words it more briefly
  // than the client side does in the fixture's tests.
  guard.pre_request_check = {};
  guard.side = route_rules::ControlSide::route_service;
  EXPECT_EQ(route_rules::check_control_access(guard).error().message,
            "Quorvan routing busy; retry in 9 s (HTTP 429)");
}

}  // namespace
}  // namespace quorvan::client_core
