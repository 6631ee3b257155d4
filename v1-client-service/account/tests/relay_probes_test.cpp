/*
 * Runs the relay probe catalogue request against a fixture backend whose replies are set per
 * route, and checks both what was sent and how a reply is turned into a value or an error text.
 * Knobs must be set before the fetch they are meant to affect, and they stay until replaced. The
 * log of unauthorized replies outlives a single test, so tests that read it compare with a reading
 * taken beforehand, while request counts belong to the fixture.
 */
#include "v1_client_service/relay_probes.hpp"

#include <gtest/gtest.h>


#include "support/gen2_backend.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace at = api_types;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::run_coroutine;
using testing_support::client_of;

// `backend` is declared first because the other two members are built from it, and members are
// constructed in declaration order and destroyed in reverse.
class ProbeCatalog : public ::testing::Test {
 protected:
  ProbeCatalog() : account(backend), client(client_of(backend)) {}
  // Runs the coroutine to its result so the tests can stay synchronous; no cancellation check or
  // busy gate is passed.
  base::Result<at::PhysicalRelayProbeCatalogResponse> fetch() {
    return run_coroutine(fetch_relay_probe_catalog(*client, "bearer-1"));
  }
  FixtureBackend backend;
  FixtureAccountBackend account;
  std::shared_ptr<const backend_client::Client> client;
};

TEST_F(ProbeCatalog, SendsTheBearerAndReadsTheCatalogue) {
  at::PhysicalRelayProbeCatalogResponse catalog;
  catalog.sampled_at = 77;
  catalog.relays.push_back(
      {"p1", "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1, "192.0.2.1", 9000, 5, 500});
  account.set_catalog(catalog);
  auto result = fetch();
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(result->relays.size(), 1u);
  EXPECT_EQ(result->relays[0].probe_id, "p1");
  EXPECT_EQ(result->sampled_at, 77u);
  auto seen = account.last_request(FixtureAccountBackend::kProbeCatalog);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->headers.at("authorization"), "Bearer bearer-1");
  EXPECT_TRUE(seen->body.empty());
}

// The limit itself is accepted and one more byte is refused, which catches an off-by-one in either
// direction.
TEST_F(ProbeCatalog, BodyBoundIsExact) {
  account.set_knobs(FixtureAccountBackend::kProbeCatalog,
                    FixtureRouteKnobs::padded(kControlResponseLimit));
  auto exact = fetch();
  EXPECT_TRUE(exact.ok()) << exact.error().message;
  account.set_knobs(FixtureAccountBackend::kProbeCatalog,
                    FixtureRouteKnobs::padded(kControlResponseLimit + 1));
  auto over = fetch();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "control response too large");
}

TEST_F(ProbeCatalog, RefusalsNameTheirStatusOrTheirWait) {
  // A 429 counts as busy even without a Retry-After and then waits 60 s; a 503 counts as busy only
  // when it names a wait. The reply body reaches the message after trimming if its text is a
  // recognised one: the capacity sentence passes, but the same sentence with a capital T gives
  // "request refused".
  struct Case {
    unsigned status;
    std::optional<std::string> retry_after;
    std::string body;
    std::string text;
  } cases[] = {
      {429, std::nullopt, "x", "Quorvan routing busy; retry in 60 s (HTTP 429)"},
      {429, "+7", "x", "Quorvan routing busy; retry in 7 s (HTTP 429)"},
      {503, "12", "x", "Quorvan routing busy; retry in 12 s (HTTP 503)"},
      {503, std::nullopt, "x", "control plane refused (503): request refused"},
      {401, std::nullopt, "anything", "control plane refused (401): request refused"},
      {409, std::nullopt, "  that exit is at capacity\n",
       "control plane refused (409): that exit is at capacity"},
      {409, std::nullopt, "That exit is at capacity", "control plane refused (409): request refused"},
      {404, std::nullopt, std::string(5000, 'a'), "control plane refused (404): request refused"},
  };
  for (const auto& c : cases) {
    account.set_knobs(FixtureAccountBackend::kProbeCatalog,
                      FixtureRouteKnobs::refuse(c.status, c.retry_after, c.body));
    auto result = fetch();
    ASSERT_FALSE(result.ok()) << c.status;
    EXPECT_EQ(result.error().message, c.text);
  }
}

TEST_F(ProbeCatalog, AnUnauthorizedReplyIsLoggedOnceAndStillCarriesItsReason) {
  const auto before = read_unauthorized_replies();
  account.set_knobs(FixtureAccountBackend::kProbeCatalog,
                    FixtureRouteKnobs::refuse(401, std::nullopt, "session exit changed"));
  auto refused = fetch();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "control plane refused (401): session exit changed");
  // The 403 carries the same body as the 401, so only the status can keep it out of the log; had
  // it been logged, the sequence would have risen by two.
  account.set_knobs(FixtureAccountBackend::kProbeCatalog,
                    FixtureRouteKnobs::refuse(403, std::nullopt, "session exit changed"));
  EXPECT_FALSE(fetch().ok());

  const auto after = read_unauthorized_replies();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().request, "GET /v1/physical-relays/probes");
  EXPECT_EQ(after.back().sequence, before.empty() ? 1u : before.back().sequence + 1);
  // A full log drops its oldest entry, so its size stops growing while the sequence still goes up
  // by one.
  EXPECT_EQ(after.size(), std::min(before.size() + 1, kUnauthorizedRepliesKept));
}

TEST(UnauthorizedReplies, TheLogKeepsTheLast64) {
  const auto first = read_unauthorized_replies();
  // Sequences continue from earlier tests in the same process, so the expectations are offsets
  // from this value.
  const std::uint64_t start = first.empty() ? 0 : first.back().sequence;
  // One entry more than the log holds: number 1 falls out, leaving 2 to 65, which is 64 entries
  // with sequences start + 2 to start + 65.
  for (int i = 1; i <= 65; ++i) log_unauthorized_reply("POST /v1/routes/" + std::to_string(i));
  const auto log = read_unauthorized_replies();
  ASSERT_EQ(log.size(), kUnauthorizedRepliesKept);
  EXPECT_EQ(log.front().request, "POST /v1/routes/2");
  EXPECT_EQ(log.front().sequence, start + 2);
  EXPECT_EQ(log.back().request, "POST /v1/routes/65");
  EXPECT_EQ(log.back().sequence, start + 65);
}

// The check's own error must come back unchanged, and the request count of zero proves it ran
// before anything was sent.
TEST_F(ProbeCatalog, ACancelledRequestSendsNothing) {
  auto result = run_coroutine(fetch_relay_probe_catalog(
      *client, "bearer-1", [] { return base::Status(base::fail("account session stopped")); }));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "account session stopped");
  EXPECT_EQ(account.requests(FixtureAccountBackend::kProbeCatalog), 0u);
}

// A reply that does not arrive has no status to report, so the error must be the deadline's own
// text.
TEST_F(ProbeCatalog, AStalledReplyEndsAtTheCatalogueDeadline) {
  account.set_knobs(FixtureAccountBackend::kProbeCatalog, FixtureRouteKnobs::stalled());
  auto result = fetch();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "probe catalog deadline exceeded");
}

TEST_F(ProbeCatalog, ABusyReplyClosesTheGateAndNothingIsSentWhileItIsClosed) {
  auto gate = std::make_shared<BusyGate>();
  account.set_knobs(FixtureAccountBackend::kProbeCatalog, FixtureRouteKnobs::refuse(429));
  auto first = run_coroutine(fetch_relay_probe_catalog(*client, "bearer-1", {}, gate));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "Quorvan routing busy; retry in 60 s (HTTP 429)");
  auto reading = gate->read();
  ASSERT_TRUE(reading);
  // The wait is 60 s by default; the range leaves up to 3 s on top, so the exact delay is not
  // pinned.
  EXPECT_GE(reading->delay.count(), 60);
  EXPECT_LE(reading->delay.count(), 63);
  // The route would now answer normally, so the second refusal can come only from the gate; the
  // count of one request confirms it.
  account.set_knobs(FixtureAccountBackend::kProbeCatalog, {});
  auto second = run_coroutine(fetch_relay_probe_catalog(*client, "bearer-1", {}, gate));
  ASSERT_FALSE(second.ok());
  // Only the first digit of the wait is compared, as it may read anywhere from 60 to 63.
  EXPECT_EQ(second.error().message.rfind("Quorvan routing busy; retry in 6", 0), 0u)
      << second.error().message;
  EXPECT_EQ(account.requests(FixtureAccountBackend::kProbeCatalog), 1u);
  // A 503 without Retry-After is an ordinary refusal and leaves a fresh gate open.
  auto fresh = std::make_shared<BusyGate>();
  // This needs its own gate, since the first one is still closed and would stop the request before
  // the 503 could be seen.
  account.set_knobs(FixtureAccountBackend::kProbeCatalog, FixtureRouteKnobs::refuse(503));
  (void)run_coroutine(fetch_relay_probe_catalog(*client, "bearer-1", {}, fresh));
  EXPECT_FALSE(fresh->read());
}

}  // namespace
}  // namespace quorvan::v1_client_service
