#include "v1_client_service/account_session.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "support/session_fixture.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
using testing_support::make_session;
using testing_support::ManualClock;

class AccountSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<AccountSession> session = make_session(clock);
  SessionPrincipal principal{"local-cred", 4};

  void expect_stopped() {
    EXPECT_TRUE(session->stopped);
    EXPECT_FALSE(session->running->load());
    EXPECT_TRUE(session->stop_signal.borrow());
    EXPECT_TRUE(session->bearer_credential.empty());
  }
  AuthorityReply reply(std::chrono::seconds ahead) {
    return {session->credential_sequence, session->backend_binding, "bearer-new",
            clock->now + ahead};
  }
};

TEST_F(AccountSessionTest, GraceLastsUpToButNotIncludingTwoMinutes) {
  const MonotonicInstant deadline = session->proof_deadline();
  struct Case {
    std::chrono::milliseconds after_deadline;
    AccountProofState state;
  };
  for (const Case& c :
       {Case{-1ms, AccountProofState::valid}, Case{0ms, AccountProofState::grace},
        Case{119s, AccountProofState::grace}, Case{119999ms, AccountProofState::grace}}) {
    clock->now = deadline + c.after_deadline;
    EXPECT_EQ(account_session_proof_state(*session), c.state) << c.after_deadline.count();
    EXPECT_FALSE(session->stopped);
  }
  clock->now = deadline + 119s;
  auto in_grace = check_account_session_expiry(*session);
  ASSERT_TRUE(in_grace.ok());
  EXPECT_FALSE(in_grace->has_value());
  clock->now = deadline + 120s;
  auto over = check_account_session_expiry(*session);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "account session stopped");
  expect_stopped();
  // Stopped is final, whatever the clock says.
  clock->now = deadline - 5s;
  EXPECT_EQ(account_session_proof_state(*session), AccountProofState::stopped);
}

TEST_F(AccountSessionTest, ProofRemainingNeedsACurrentProof) {
  auto remaining = account_session_proof_remaining(*session);
  ASSERT_TRUE(remaining.ok());
  EXPECT_EQ(*remaining, 10s);
  clock->now = session->proof_deadline();
  EXPECT_EQ(account_session_proof_remaining(*session).error().message, "backend refresh required");
  EXPECT_FALSE(session->stopped);
  session->running->store(false);
  EXPECT_EQ(account_session_proof_remaining(*session).error().message, "account session stopped");
}

TEST_F(AccountSessionTest, PrepareChecksPrincipalExpiryAndCredentialShape) {
  struct Case {
    const char* name;
    SessionPrincipal principal;
    std::string bearer;
    std::chrono::seconds after_deadline;
    std::string message;  // empty: prepared
    bool stops;
  };
  const Case cases[] = {
      {"current", {"local-cred", 4}, "b", -1s, "", false},
      {"in grace", {"local-cred", 4}, std::string(kMaxBearerCredential, 'b'), 60s, "", false},
      {"other credential", {"other", 4}, "b", -1s, "session principal changed/stopped", false},
      {"other generation", {"local-cred", 5}, "b", -1s, "session principal changed/stopped", false},
      {"grace over", {"local-cred", 4}, "b", 120s, "account session stopped", true},
      {"empty bearer", {"local-cred", 4}, "", -1s, "credential shape", true},
      {"long bearer",
       {"local-cred", 4},
       std::string(kMaxBearerCredential + 1, 'b'),
       -1s,
       "credential shape",
       true},
      {"header break in bearer",
       {"local-cred", 4},
       "b\r\nX-Injected: 1",
       -1s,
       "authority request header",
       true},
  };
  for (const Case& c : cases) {
    clock = std::make_shared<ManualClock>();
    session = make_session(clock);
    session->credential_sequence = 3;
    const MonotonicInstant deadline = session->proof_deadline();
    clock->now = deadline + c.after_deadline;
    auto request = prepare_authority_refresh(*session, c.principal, c.bearer);
    if (c.message.empty()) {
      ASSERT_TRUE(request.ok()) << c.name << ": " << request.error().message;
      EXPECT_EQ(request->path, "/v1/gen2/authority-status");
      EXPECT_EQ(request->bearer_credential, c.bearer);
      EXPECT_EQ(request->sequence_at_prepare, 3u);
      EXPECT_EQ(request->deadline_at_prepare.has_value(), c.after_deadline < 0s) << c.name;
    } else {
      ASSERT_FALSE(request.ok()) << c.name;
      EXPECT_EQ(request.error().message, c.message) << c.name;
    }
    EXPECT_EQ(session->stopped, c.stops) << c.name;
  }
}

TEST_F(AccountSessionTest, SuccessfulRefreshInstallsProofAndResetsCounters) {
  session->clock_disagreements = 2;
  session->authority_not_before = clock->now + 30s;
  auto proof_changes = session->proof_watch.subscribe();
  auto applied = apply_authority_status_result(*session, 0, reply(10s), session->proof_deadline(),
                                               /*replace_credentials=*/true);
  ASSERT_TRUE(applied.ok()) << applied.error().reported;
  EXPECT_EQ(session->proof_deadline(), clock->now + 10s);
  EXPECT_TRUE(proof_changes.has_changed());
  EXPECT_EQ(proof_changes.borrow_and_update().deadline, clock->now + 10s);
  EXPECT_EQ(session->bearer_credential, "bearer-new");
  EXPECT_EQ(session->credential_sequence, 1u);
  EXPECT_EQ(session->clock_disagreements, 0);
  EXPECT_FALSE(session->authority_not_before.has_value());

  // The background refresh keeps the credentials.
  ASSERT_TRUE(apply_authority_status_result(*session, 1, reply(20s), std::nullopt, false).ok());
  EXPECT_EQ(session->credential_sequence, 1u);
  EXPECT_EQ(session->bearer_credential, "bearer-new");
}

TEST_F(AccountSessionTest, RefreshFailuresAtTheirBoundaries) {
  const MonotonicInstant deadline = session->proof_deadline();
  // Prepared while current, applied at the old deadline: too late, even with a fresh deadline.
  clock->now = deadline;
  auto late = apply_authority_status_result(*session, 0, reply(10s), deadline, false);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, AuthorityRefreshFailure::OldProofExpired);
  EXPECT_EQ(late.error().reported, "old backend proof expired during refresh");
  EXPECT_EQ(session->proof_deadline(), deadline);
  EXPECT_FALSE(session->stopped);

  // A reply whose new deadline is already here.
  clock->now = deadline - 1s;
  auto stale = apply_authority_status_result(*session, 0, reply(0s), deadline, false);
  EXPECT_EQ(stale.error().kind, AuthorityRefreshFailure::OldProofExpired);

  // An answer for an older credential sequence changes nothing.
  session->credential_sequence = 5;
  auto changed = apply_authority_status_result(*session, 4, reply(10s), deadline, true);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().kind, AuthorityRefreshFailure::CredentialsChanged);
  EXPECT_EQ(changed.error().reported, "credentials changed during the authority check");
  EXPECT_EQ(session->proof_deadline(), deadline);
  EXPECT_EQ(session->bearer_credential, "bearer-0");

  // A failed apply after the grace has run out stops the session, the kind is kept.
  clock->now = deadline + 120s;
  auto expired = apply_authority_status_result(*session, 5, reply(10s), deadline, false);
  EXPECT_EQ(expired.error().kind, AuthorityRefreshFailure::OldProofExpired);
  expect_stopped();
  auto after = apply_authority_status_result(*session, 5, reply(10s), std::nullopt, false);
  EXPECT_EQ(after.error().kind, AuthorityRefreshFailure::SessionStopped);
}

TEST_F(AccountSessionTest, ThirdClockDisagreementInARowStops) {
  auto disagree = [&] {
    return apply_authority_status_result(*session, session->credential_sequence,
                                         base::fail(BackendFailure(AuthorityClockDisagreement{})),
                                         std::nullopt, false);
  };
  EXPECT_EQ(disagree().error().kind, AuthorityRefreshFailure::ClockDisagreement);
  EXPECT_EQ(disagree().error().kind, AuthorityRefreshFailure::ClockDisagreement);
  EXPECT_FALSE(session->stopped);
  ASSERT_TRUE(apply_authority_status_result(*session, 0, reply(10s), std::nullopt, false).ok());
  EXPECT_EQ(disagree().error().kind, AuthorityRefreshFailure::ClockDisagreement);
  EXPECT_EQ(disagree().error().kind, AuthorityRefreshFailure::ClockDisagreement);
  auto third = disagree();
  EXPECT_EQ(third.error().kind, AuthorityRefreshFailure::SessionStopped);
  EXPECT_EQ(third.error().reported,
            "control-plane time inconsistent with the previous authority reply");
  expect_stopped();
}

TEST_F(AccountSessionTest, UnavailableKeepsTheSessionAndOtherFailuresStopIt) {
  auto unavailable = apply_authority_status_result(
      *session, 0, base::fail(BackendFailure(BackendUnavailable{"x (HTTP 503)", 60s, {}})),
      std::nullopt, false);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().kind, AuthorityRefreshFailure::Unavailable);
  EXPECT_EQ(unavailable.error().reported, "authority temporarily unavailable");
  EXPECT_EQ(session->authority_not_before, clock->now + 60s);
  EXPECT_FALSE(session->stopped);

  auto plain = apply_authority_status_result(
      *session, 0, base::fail(BackendFailure(base::Error{"backend session refused"})), std::nullopt,
      false);
  EXPECT_EQ(plain.error().kind, AuthorityRefreshFailure::SessionStopped);
  EXPECT_EQ(plain.error().reported, "backend session refused");
  expect_stopped();
}

TEST(AuthorityAttemptTimeLimit, FollowsItsFormula) {
  const MonotonicInstant now = MonotonicInstant{} + 1h;
  struct Case {
    std::optional<std::chrono::milliseconds> left;
    unsigned attempt;
    std::chrono::milliseconds limit;
  };
  const Case cases[] =
      {
          {100s, 0, 5s},       {6350ms, 0, 3500ms}, {1s, 0, 5s},     {std::nullopt, 0, 5s},
          {0ms, 0, 5s},        {-1s, 0, 5s},        {6350ms, 4, 5s}, {350ms, 0, 5s},
          {3350ms, 0, 1500ms},  // r = 3 s: r/2 = 1.5 s beats r - 2.5 s
          {6350ms, 3, 3500ms},  // b = 2.5 s, r/2 = 3 s > 2.85 s
          {5350ms, 3, 5s},      // r/2 = 2.5 s is within b + 350 ms
      };
  for (const Case& c : cases) {
    const auto deadline = c.left ? std::optional<MonotonicInstant>(now + *c.left) : std::nullopt;
    EXPECT_EQ(authority_attempt_time_limit(now, deadline, c.attempt), c.limit)
        << (c.left ? c.left->count() : -999) << " attempt " << c.attempt;
  }
}

TEST(AuthorityOutcomeCode, FollowsTheKind) {
  const BackendFailure timeout =
      BackendUnavailable{"t", std::nullopt, TransportFailureKind::timeout};
  const BackendFailure connect =
      BackendUnavailable{"c", std::nullopt, TransportFailureKind::connect};
  const BackendFailure body = BackendUnavailable{"b", std::nullopt, TransportFailureKind::body};
  const BackendFailure status = BackendUnavailable{"s (HTTP 503)", std::nullopt, std::nullopt};
  using K = AuthorityRefreshFailure;
  struct Case {
    K kind;
    std::optional<std::chrono::seconds> retry;
    const BackendFailure* received;
    std::uint8_t code;
  };
  const Case cases[] = {
      {K::Unavailable, 5s, &status, 4},
      {K::Unavailable, std::nullopt, &timeout, 2},
      {K::Unavailable, std::nullopt, &connect, 2},
      {K::Unavailable, std::nullopt, &body, 3},
      {K::Unavailable, std::nullopt, &status, 3},
      {K::ClockDisagreement, std::nullopt, nullptr, 5},
      {K::OldProofExpired, std::nullopt, nullptr, 6},
      {K::CredentialsChanged, std::nullopt, nullptr, 7},
      {K::SessionStopped, std::nullopt, nullptr, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authority_outcome_code({c.kind, c.retry, ""}, c.received), c.code);
  }
}

TEST(BackendStatusFailure, RetryAfterIsSecondsCappedAtOneMinute) {
  struct Case {
    unsigned status;
    std::optional<std::string> header;
    bool unavailable;
    std::optional<std::chrono::seconds> retry;
  };
  const Case cases[] = {
      {503, "600", true, 60s},
      {503, " +5 ", true, 5s},
      {429, "7", true, 7s},
      {500, "Wed, 21 Oct 2026 07:28:00 GMT", true, std::nullopt},
      {599, "99999999999999999999999", true, 60s},
      {502, "5s", true, std::nullopt},
      {503, "+", true, std::nullopt},
      {503,
       "\x7f"
       "5",
       true, std::nullopt},
      {503, std::nullopt, true, std::nullopt},
      {404, "5", false, std::nullopt},
      {499, std::nullopt, false, std::nullopt},
      {600, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const BackendFailure failure =
        classify_backend_status_failure({c.status, c.header}, "backend session refused");
    const auto* unavailable = std::get_if<BackendUnavailable>(&failure);
    ASSERT_EQ(unavailable != nullptr, c.unavailable) << c.status;
    if (unavailable != nullptr) {
      EXPECT_EQ(unavailable->source,
                "backend session refused (HTTP " + std::to_string(c.status) + ")");
      EXPECT_EQ(unavailable->retry_after, c.retry) << c.header.value_or("none");
      EXPECT_EQ(backend_failure_text(failure), "authority temporarily unavailable");
    } else {
      EXPECT_EQ(backend_failure_text(failure), "backend session refused");
    }
  }
}

TEST(AccountKey, ParsesSixteenBytes) {
  auto good = parse_account_key("acct_000102030405060708090a0b0c0d0e0F");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ((*good)[15], 0x0f);
  EXPECT_EQ(parse_account_key("acct_" + std::string(31, 'a')).error().message,
            base::hex_decode(std::string(31, 'a')).error().message);
  EXPECT_EQ(parse_account_key("acct_" + std::string(30, 'a')).error().message,
            "hex text decodes to the wrong length");
  EXPECT_EQ(parse_account_key("acct_" + std::string(31, 'a') + "g").error().message,
            base::hex_decode(std::string(31, 'a') + "g").error().message);
  for (const char* key : {"acct", "", "user_00", "ACCT_00"}) {
    EXPECT_EQ(parse_account_key(key).error().message, "account shape") << key;
  }
}

TEST(SessionEntropy, DrawsSixteenBytesThatAreNotAllZero) {
  struct Case {
    const char* what;
    RandomFill fill;
    bool drawn;
  };
  const Case cases[] = {
      {"the generator's bytes",
       [](std::span<std::uint8_t> out) -> base::Status {
         for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
         return {};
       },
       true},
      {"one byte set",
       [](std::span<std::uint8_t> out) -> base::Status {
         out[15] = 1;
         return {};
       },
       true},
      {"all zero", [](std::span<std::uint8_t>) -> base::Status { return {}; }, false},
      {"the generator failed",
       [](std::span<std::uint8_t> out) -> base::Status {
         out[0] = 7;
         return base::fail("random generator failed");
       },
       false},
      {"no generator", RandomFill{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto drawn = draw_session_entropy(c.fill);
    ASSERT_EQ(drawn.ok(), c.drawn);
    if (!c.drawn) {
      EXPECT_EQ(drawn.error().message, "session entropy");
      continue;
    }
    Bytes16 expected{};
    ASSERT_TRUE(c.fill(expected).ok());
    EXPECT_EQ(*drawn, expected);
  }
}

TEST_F(AccountSessionTest, IssuedInstallationBindings) {
  const Bytes32 first{1};
  const Bytes32 second{2};
  EXPECT_EQ(bind_issued_installation_session(*session, first, second, 9).error().message,
            "issued installation required");
  Issued issued;
  issued.schema = 1;
  issued.binding = session->backend_binding;
  issued.not_before = 0;
  issued.expires_at = 4000000000;
  session->issued_installation = std::make_shared<const Issued>(issued);
  EXPECT_EQ(bind_issued_installation_session(*session, first, second, 9).error().message,
            "control-plane time unavailable");
  session->ticket_clock = [] {
    return v1_data_plane::TicketClockEstimate{
        v1_data_plane::ClockReference::control_plane, 0, 0, 0, 1700000000000, 1700000000000};
  };
  auto bound = bind_issued_installation_session(*session, first, second, 9);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  Bytes32 device;
  device.fill(0xbb);
  EXPECT_EQ(*bound, (IssuedRequestBinding{device, first, second, session->installation_id, 7, 9}));
  auto plain = issued_installation_binding_of(*session);
  ASSERT_TRUE(plain.ok());
  Bytes32 ones;
  ones.fill(0xff);
  EXPECT_EQ(plain->first, ones);
  EXPECT_EQ(base::hex_encode(plain->second),  // SHA-256 of the principal text "S-1-5-21-1"
            "d7dc06764bd183e25c83a3d362e68cf65e8bd9816dc75d80bc1ff215b83439ee");
  EXPECT_EQ(plain->value, 0u);

  clock->now = session->proof_deadline();
  EXPECT_EQ(bind_issued_installation_session(*session, first, second, 9).error().message,
            "backend refresh required");
}

TEST_F(AccountSessionTest, EndpointRecordMustBelongToTheSession) {
  const EndpointRecordBinding good{2, session->account_id, session->installation_id, 7};
  EXPECT_TRUE(check_endpoint_record_session(*session, good).ok());
  auto kind = good;
  kind.account_binding_kind = 1;
  auto swapped = good;
  std::swap(swapped.first_binding, swapped.second_binding);
  auto generation = good;
  generation.generation = 8;
  for (const auto& bad : {kind, swapped, generation}) {
    EXPECT_EQ(check_endpoint_record_session(*session, bad).error().message,
              "native/backend account session mismatch");
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
