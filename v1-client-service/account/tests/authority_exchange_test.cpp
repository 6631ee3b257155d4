#include "v1_client_service/authority_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>

#include "support/session_fixture.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/required.hpp"
#include "testing/machine/step_faults.hpp"
#include "testing/fixtures/test_ca.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;
using testing_support::make_session;
using testing_support::ManualClock;

enum class Mode { reply, stall, cut_body, close_early };
FixtureResponse reply(unsigned status, std::map<std::string, std::string> headers, std::string body,
                      Mode mode = Mode::reply) {
  FixtureResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.stall = mode == Mode::stall;
  r.cut_body = mode == Mode::cut_body;
  r.close_early = mode == Mode::close_early;
  return r;
}

std::string authority_body(const InstallationBinding& binding, std::string_view extra = "") {
  return R"({"sub":")" + binding.account + R"(","dev":")" + binding.device + R"(","generation":)" +
         std::to_string(binding.generation) + std::string(extra) + "}";
}

std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

class AuthorityExchange : public ::testing::Test {
 protected:
  AuthorityExchange() {
    backend.route("GET", "/v1/gen2/authority-status", [this](const FixtureRequest& request) {
      std::lock_guard lock(mutex);
      seen.push_back(request);
      return scripted;
    });
  }
  void script(FixtureResponse response) {
    std::lock_guard lock(mutex);
    scripted = std::move(response);
  }

  FixtureBackend backend;
  std::mutex mutex;
  FixtureResponse scripted;
  std::vector<FixtureRequest> seen;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<AccountSession> session = make_session(clock);
  backend_client::Endpoint endpoint{"127.0.0.1", backend.port(), backend.ca_pem()};
  backend_client::TransportWrap wrap;

  // One refresh the way its callers run it: prepare under the lock, send without it (the clock
  // may move meanwhile), apply under the lock again.
  struct Outcome {
    base::Result<void, ReportedRefreshFailure> applied;
    std::optional<BackendFailure> received;
  };
  Outcome refresh(std::chrono::milliseconds move_clock_during_send = 0ms,
                  std::chrono::nanoseconds limit = 5s) {
    auto request = prepare_authority_refresh(*session, {"local-cred", 4}, "bearer-1");
    quorvan::testing::required(request);
    const auto context = authority_exchange_context(*session);
    auto result = send_authority_status_request(backend_client::Client(endpoint, wrap), context,
                                                *request, limit);
    clock->now += move_clock_during_send;
    std::optional<BackendFailure> received;
    if (!result.ok()) received = result.error();
    return {apply_authority_status_result(*session, request->sequence_at_prepare, std::move(result),
                                          request->deadline_at_prepare, true),
            received};
  }
};

TEST_F(AuthorityExchange, SuccessRenewsTheProofFromTheStartOfTheExchange) {
  script(reply(200, {}, authority_body(session->backend_binding, R"(,"extra":[1])")));
  const MonotonicInstant started = clock->now;
  auto outcome = refresh();
  ASSERT_TRUE(outcome.applied.ok()) << outcome.applied.error().reported;
  EXPECT_EQ(session->proof_deadline(), started + kAuthorityProofLifetime);
  EXPECT_EQ(session->bearer_credential, "bearer-1");
  EXPECT_EQ(session->credential_sequence, 1u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/gen2/authority-status");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer bearer-1");
  EXPECT_EQ(seen[0].headers["cache-control"], "no-store");
}

TEST_F(AuthorityExchange, RefreshInGraceRenewsAndOneThatOutlivesTheOldProofDoesNot) {
  script(reply(200, {}, authority_body(session->backend_binding)));
  // In grace: no prepare-time deadline, the reply alone decides.
  clock->now = session->proof_deadline() + 119s;
  auto in_grace = refresh();
  ASSERT_TRUE(in_grace.applied.ok()) << in_grace.applied.error().reported;
  EXPECT_EQ(session->proof_deadline(), clock->now + 10s);

  // Prepared with 1 s left, answered after the old proof ran out.
  clock->now = session->proof_deadline() - 1s;
  auto late = refresh(1s);
  ASSERT_FALSE(late.applied.ok());
  EXPECT_EQ(late.applied.error().kind, AuthorityRefreshFailure::OldProofExpired);
  EXPECT_FALSE(session->stopped);
}

TEST_F(AuthorityExchange, FailureClassesOfTheBackend) {
  using K = AuthorityRefreshFailure;
  struct Case {
    const char* name;
    FixtureResponse response;
    K kind;
    std::optional<std::chrono::seconds> retry;
    std::uint8_t code;
    bool stops;
    std::string reported;  // empty: any
  };
  const std::string body = authority_body(session->backend_binding);
  InstallationBinding other = session->backend_binding;
  other.generation = 8;
  const Case cases[] = {
      {"503 retry 600", reply(503, {{"Retry-After", "600"}}, ""), K::Unavailable, 60s, 4, false,
       "authority temporarily unavailable"},
      {"429 retry +5", reply(429, {{"Retry-After", "+5"}}, ""), K::Unavailable, 5s, 4, false, ""},
      {"503 retry 30, body over the bound",
       reply(503, {{"Retry-After", "30"}}, std::string(4 * kAuthorityResponseLimit, '<')),
       K::Unavailable, 30s, 4, false, ""},
      {"500 retry date", reply(500, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, ""),
       K::Unavailable, std::nullopt, 3, false, ""},
      {"cut body", reply(200, {}, body, Mode::cut_body), K::Unavailable, std::nullopt, 3, false,
       ""},
      {"closed before reply", reply(200, {}, body, Mode::close_early), K::Unavailable, std::nullopt,
       3, false, ""},
      {"403", reply(403, {}, ""), K::SessionStopped, std::nullopt, 8, true,
       "backend session refused"},
      {"other generation", reply(200, {}, authority_body(other)), K::SessionStopped, std::nullopt,
       8, true, "backend Connect generation/session is not current"},
      {"oversized", reply(200, {}, std::string(kAuthorityResponseLimit + 1, ' ')),
       K::SessionStopped, std::nullopt, 8, true, "authority response bound"},
      {"far over the bound", reply(200, {}, std::string(4 * kAuthorityResponseLimit, ' ')),
       K::SessionStopped, std::nullopt, 8, true, "authority response bound"},
      {"cached", reply(200, {{"Age", "3"}}, body), K::SessionStopped, std::nullopt, 8, true,
       "authority response was cached"},
      {"not json", reply(200, {}, "{"), K::SessionStopped, std::nullopt, 8, true, ""},
  };
  for (const Case& c : cases) {
    clock = std::make_shared<ManualClock>();
    session = make_session(clock);
    script(c.response);
    auto outcome = refresh();
    ASSERT_FALSE(outcome.applied.ok()) << c.name;
    const ReportedRefreshFailure& failure = outcome.applied.error();
    EXPECT_EQ(failure.kind, c.kind) << c.name << ": " << failure.reported;
    EXPECT_EQ(failure.retry_after, c.retry) << c.name;
    EXPECT_EQ(authority_outcome_code(failure, outcome.received ? &*outcome.received : nullptr),
              c.code)
        << c.name;
    EXPECT_EQ(session->stopped, c.stops) << c.name;
    if (c.retry) {
      EXPECT_EQ(session->authority_not_before, clock->now + *c.retry) << c.name;
    } else {
      EXPECT_FALSE(session->authority_not_before.has_value()) << c.name;
    }
    if (!c.reported.empty()) {
      EXPECT_EQ(failure.reported, c.reported) << c.name;
    }
  }
}

TEST_F(AuthorityExchange, TransportFailuresOfTheConnection) {
  struct Case {
    const char* name;
    backend_client::Endpoint endpoint;
    std::optional<FixtureResponse> response;
    std::uint8_t code;
    bool stops;
    std::chrono::milliseconds limit;  // short only where the backend stalls on purpose
  };
  const Case cases[] = {
      {"refused connection",
       {"127.0.0.1", closed_port(), backend.ca_pem()},
       std::nullopt,
       2,
       false,
       5s},
      {"stalled backend", endpoint, reply(200, {}, "", Mode::stall), 2, false, 300ms},
      {"untrusted backend",
       {"127.0.0.1", backend.port(),
        quorvan::testing::TestCertificateAuthority().certificate_pem()},
       std::nullopt,
       8,
       true,
       5s},
  };
  for (const Case& c : cases) {
    clock = std::make_shared<ManualClock>();
    session = make_session(clock);
    endpoint = c.endpoint;
    script(c.response.value_or(FixtureResponse{}));
    auto outcome = refresh(0ms, c.limit);
    ASSERT_FALSE(outcome.applied.ok()) << c.name;
    EXPECT_EQ(authority_outcome_code(outcome.applied.error(),
                                     outcome.received ? &*outcome.received : nullptr),
              c.code)
        << c.name << ": " << outcome.applied.error().reported;
    EXPECT_EQ(session->stopped, c.stops) << c.name;
  }
}

TEST_F(AuthorityExchange, EachFailedStepOfTheExchangeCountsAsItsKind) {
  using quorvan::testing::StepKind;
  struct Case {
    StepKind kind;
    std::uint8_t code;  // 2: stalled or unreachable, 3: broken exchange, 8: untrusted, stops
    bool stops;
  };
  const Case cases[] = {
      {StepKind::connect, 2, false}, {StepKind::handshake, 8, true}, {StepKind::write, 3, false},
      {StepKind::read, 3, false},    {StepKind::timer, 2, false},
  };
  const auto broken = make_error_code(boost::asio::error::connection_reset);
  for (const Case& c : cases) {
    for (std::size_t n = 1;; ++n) {
      clock = std::make_shared<ManualClock>();
      session = make_session(clock);
      script(reply(200, {}, authority_body(session->backend_binding)));
      auto log = std::make_shared<quorvan::testing::StepLog>();
      wrap = quorvan::testing::fail_step({c.kind, n, broken}, log);
      auto outcome = refresh();
      if (!log->fault_met) {
        EXPECT_GT(n, 1u);
        EXPECT_TRUE(outcome.applied.ok()) << static_cast<int>(c.kind) << " n=" << n;
        break;
      }
      ASSERT_FALSE(outcome.applied.ok()) << static_cast<int>(c.kind) << " n=" << n;
      EXPECT_EQ(authority_outcome_code(outcome.applied.error(),
                                       outcome.received ? &*outcome.received : nullptr),
                c.code)
          << static_cast<int>(c.kind) << " n=" << n << ": " << outcome.applied.error().reported;
      EXPECT_EQ(session->stopped, c.stops) << static_cast<int>(c.kind) << " n=" << n;
    }
  }
}

TEST_F(AuthorityExchange, RetryableFailureAfterTheGraceStillStops) {
  script(reply(503, {}, ""));
  clock->now = session->proof_deadline() + 119s;
  auto outcome = refresh(1s);
  ASSERT_FALSE(outcome.applied.ok());
  EXPECT_EQ(outcome.applied.error().kind, AuthorityRefreshFailure::Unavailable);
  EXPECT_TRUE(session->stopped);
  EXPECT_TRUE(session->bearer_credential.empty());
}

}  // namespace
}  // namespace quorvan::v1_client_service
