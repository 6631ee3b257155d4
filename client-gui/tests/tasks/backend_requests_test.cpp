/*
 * Drives the client's sign-in, token refresh and API requests against a fixture account backend,
 * and checks how replies turn into the client's typed failures. The sign-in tests share one client
 * context, whose tokens, generation and credential numbers change with each step, so the order of
 * calls within a test matters. Request counts on the fixture show whether a call reached the
 * network or was refused beforehand. The later tests call the reply check, the list of refused
 * credentials and the retry decision directly, without a signed-in context.
 */
#include "client_gui/tasks/backend_requests.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client_core/settings/credentials.hpp"
#include "client_gui/tasks/catalogue_fetch.hpp"
#include "route_rules/network_map.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_directory.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::run_coroutine;

// Member order matters. The account fixture is built on the backend, so the backend is declared
// before it, and the context comes last because its spawner posts to the pool through `this`.
// Destruction runs the other way, so the context goes while the pool and the backend still exist.
class SignIn : public ::testing::Test {
 protected:
  SignIn() : account(backend) {
    const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
    // The device identity runs on a blocking pool of its own, as on the runtime.
    auto spawner = [this](std::function<void()> job) {
      // The job is queued for the pool's single thread and not run here, so the caller goes on at
      // once; true reports that it was taken.
      boost::asio::post(pool, std::move(job));
      return true;
    };
    auto made = cc::new_client_context({base, base, backend.ca_pem(), spawner}, true);
    // GoogleTest's ASSERT macros return from the function, which a constructor does not allow, so
    // this one only records the failure.
    EXPECT_TRUE(made) << made.error().message;
    context = std::move(*made);
  }
  ApiResult<api_types::AccountResponse> sign_in() {
    return run_coroutine(run_sign_in(context, "a@b.c", "pw"));
  }
  ApiResult<void> ensure_fresh() { return run_coroutine(ensure_fresh_sign_in(context)); }
  // Moves only the expiry: the token itself stays in the context, so the next check finds one that
  // is present but has ended.
  void expire_token() { context.access_expires_at = std::chrono::steady_clock::now(); }

  test::TemporaryMachine machine;
  boost::asio::thread_pool pool{1};
  FixtureBackend backend;
  FixtureAccountBackend account;
  cc::ClientContext context;
};

// Reads in binary so that the bytes are searched as stored; a file that cannot be opened gives an
// empty string.
std::string whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// No device identity on this machine and a damaged device key: both device values go as null.
TEST_F(SignIn, SendsTheFormWithNullDeviceValuesStoresTheSignInAndFetchesTheAccount) {
  // The entry exists but is unusable, so this covers a key that cannot be read as well as the
  // missing device identity. Sign-in has to go through without either.
  ASSERT_TRUE(cc::write_credential(cc::kDeviceKeyEntry, "damaged"));
  auto result = sign_in();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->email, "a@b.c");
  auto login = account.last_request(FixtureAccountBackend::kClientLogin);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->body,
            R"({"email":"a@b.c","password":"pw","device_hash":null,"install_key_hash":null})");
  auto fetched = account.last_request(FixtureAccountBackend::kAccount);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->headers.at("authorization"), "Bearer " + account.access_token(1));
  // The entry reads back as the plain token, while the search below must not find that text in any
  // file: what is stored is not the token as it stands.
  EXPECT_EQ(cc::read_credential(cc::kRefreshEntry)->value(), "refresh-1");
  EXPECT_EQ(context.generation, 1u);
  // No token or password byte in clear anywhere under the machine root.
  for (const auto& e : std::filesystem::recursive_directory_iterator(machine.root())) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = whole(e.path());
    EXPECT_EQ(bytes.find("refresh-1"), std::string::npos) << e.path();
    EXPECT_EQ(bytes.find("access-1"), std::string::npos) << e.path();
  }
}

TEST_F(SignIn, ARefusedSignInLeavesTheClientSignedOutAndTheSavedEntryInPlace) {
  // An entry from before the attempt shows the difference between leaving it alone and clearing
  // it.
  ASSERT_TRUE(cc::write_credential(cc::kRefreshEntry, "earlier"));
  account.set_knobs(FixtureAccountBackend::kClientLogin, FixtureRouteKnobs::refuse(401));
  auto result = sign_in();
  ASSERT_FALSE(result);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with this prefix.
  EXPECT_EQ(result.error().display().rfind("HTTP status client error (401", 0), 0u)
      << result.error().display();
  EXPECT_FALSE(context.access_token);
  EXPECT_EQ(cc::read_credential(cc::kRefreshEntry)->value(), "earlier");
}

// One refresh serves every caller: a caller whose token is fresh does not wait for it, and the
// caller that needs it waits for the same request.
TEST_F(SignIn, ATokenNearItsEndIsRefreshedOnceForAllCallers) {
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(account.requests(FixtureAccountBackend::kClientRefresh), 0u);
  // Half a minute left: within the minute before expiry, yet still fresh.
  context.access_expires_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both calls run in one coroutine, one after the other. The first returns while the refresh is
  // still pending, and the second meets that pending refresh; had each sent its own, the count
  // below would be 2.
  auto both = run_coroutine([&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
    auto first = co_await ensure_fresh_sign_in(context);
    auto second = co_await ensure_fresh_sign_in(context);
    co_return std::pair{first.ok(), second.ok()};
  }());
  EXPECT_TRUE(both.first && both.second);
  EXPECT_EQ(context.access_token, account.access_token(1));  // still the fresh old token
  ASSERT_TRUE(context.refresh_task);
  expire_token();
  // The token has now ended, so this call waits for the refresh already under way. It ends with
  // the second token, no pending task and still a single request.
  ASSERT_TRUE(ensure_fresh());
  EXPECT_EQ(context.access_token, account.access_token(2));
  EXPECT_FALSE(context.refresh_task);
  EXPECT_EQ(account.requests(FixtureAccountBackend::kClientRefresh), 1u);
  auto refresh = account.last_request(FixtureAccountBackend::kClientRefresh);
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->body.rfind(R"({"refresh_token":"refresh-1",)", 0), 0u) << refresh->body;
  EXPECT_TRUE(cc::access_token_fresh(context));
}

// While the account service asks to wait, a fresh token is kept without error and an ended one
// fails with the wait; neither sends anything.
TEST_F(SignIn, AClosedAccountGateKeepsAFreshTokenAndRefusesAnEndedOne) {
  ASSERT_TRUE(sign_in());
  // The busy reply is recorded on the gate directly, so no request is spent on closing it and the
  // refresh count can be expected to stay at 0.
  route_rules::record_busy_reply(
      *context.account_gate,
      cc::RateLimited(std::string(cc::kAccountService), 429, std::uint64_t{60}, false));
  // Thirty seconds is close enough to expiry that an open gate would let a refresh start, as the
  // test before this shows.
  context.access_expires_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  EXPECT_TRUE(ensure_fresh());
  expire_token();
  auto refused = ensure_fresh();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<cc::RateLimited>(*refused.error().kind()));
  EXPECT_EQ(account.requests(FixtureAccountBackend::kClientRefresh), 0u);
  EXPECT_FALSE(context.refresh_task);
}

// Unlike a refused sign-in, which leaves the saved entry alone, a 401 to the refresh token ends
// the login: both tokens leave the context and the saved entry is removed.
TEST_F(SignIn, A401OnTheRefreshSignsTheUserOut) {
  ASSERT_TRUE(sign_in());
  account.set_knobs(FixtureAccountBackend::kClientRefresh, FixtureRouteKnobs::refuse(401));
  expire_token();
  auto result = ensure_fresh();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_saved_login_expired(result.error()));
  EXPECT_FALSE(context.access_token);
  EXPECT_FALSE(context.refresh_token);
  EXPECT_FALSE(cc::read_credential(cc::kRefreshEntry)->has_value());
}

TEST_F(SignIn, ABusyAccountReplyClosesTheAccountGateBeforeAnythingIsSent) {
  account.set_knobs(FixtureAccountBackend::kAccount, FixtureRouteKnobs::refuse(429));
  auto result = sign_in();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "Quorvan account is busy (HTTP 429 Too Many Requests); Quorvan retries in 60 s");
  // The backend would answer normally from here on, so the second refusal can come only from the
  // gate. The count of 1 is the request that the sign-in itself made.
  account.set_knobs(FixtureAccountBackend::kAccount, {});
  auto again = run_coroutine(prepare_account_request(context));
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::holds_alternative<cc::RateLimited>(*again.error().kind()));
  EXPECT_EQ(account.requests(FixtureAccountBackend::kAccount), 1u);
}

// The views' refresh lets go of the context while its request runs: a sign-in made meanwhile
// keeps the context, and the old request's 401 signs nobody out.
TEST_F(SignIn, AnAccountRefreshLetsGoOfTheContextWhileItsRequestRuns) {
  ASSERT_TRUE(sign_in());
  // The fixture's context is moved from here, so the rest of the test goes through `shared`.
  auto shared = std::make_shared<SharedContext>(std::move(context));
  // Two signals fix the order: the handler reports that the refresh's request has arrived, then
  // holds its reply until the other thread has signed in again.
  std::promise<void> arrived, signed_in_again;
  auto again = signed_in_again.get_future();
  // Registered after the sign-in, which fetches the account itself. A promise can be set only
  // once, so the handler has to be reached by the refresh's request alone.
  backend.route("GET", FixtureAccountBackend::kAccount, [&](const quorvan::testing::FixtureRequest&) {
    arrived.set_value();
    // Bounded, so that a refresh that kept the context fails the test instead of holding it.
    EXPECT_EQ(again.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    quorvan::testing::FixtureResponse refused;
    refused.status = 401;
    return refused;
  });
  // Another sign-in, once the refresh's request has reached the backend.
  std::thread other([&, request = arrived.get_future()]() mutable {
    request.wait();
    run_coroutine([&]() -> boost::asio::awaitable<void> {
      // This wait ends only if the refresh has released the context. Otherwise the handler gives
      // up after its 30 seconds and records a failure.
      auto locking = shared->lock();
      auto held = co_await std::move(locking);
      // Moves the context to a new generation, which marks the request still in flight as
      // belonging to an earlier sign-in.
      cc::begin_sign_in_generation(*held);
      held->access_token = "access-again";
    }());
    signed_in_again.set_value();
  });
  auto refreshed = run_coroutine(refresh_account(shared));
  // Joined before the first ASSERT, since a failed one returns from the test and destroying a
  // thread that is still joinable terminates the process.
  other.join();
  ASSERT_FALSE(refreshed);
  // The 401 is reported as a plain denial, not as an ended login; the new token and the saved
  // entry below are both untouched.
  EXPECT_FALSE(is_saved_login_expired(refreshed.error()));
  const auto* denied = std::get_if<cc::AccessDenied>(refreshed.error().kind());
  ASSERT_NE(denied, nullptr) << refreshed.error().display();
  EXPECT_EQ(denied->status(), 401);
  EXPECT_EQ(shared->unlocked().access_token, "access-again");
  EXPECT_EQ(cc::read_credential(cc::kRefreshEntry)->value(), "refresh-1");
}

TEST_F(SignIn, AHandleOfAnEndedSignInIsRefused) {
  ASSERT_TRUE(sign_in());
  auto handle = prepare_api_request(context);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(check_current(*handle));
  // The sign-in emptied the network map store once; each sign-out moves it on again.
  EXPECT_EQ(handle->cache_generation, 1u);
  EXPECT_EQ(handle->network_map_cache, context.account_cache);
  auto get = build_api_get(*handle, "v1/games");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->target, "/v1/games");
  // The second call finds nobody signed in and still succeeds and moves the generation on: 1 after
  // the sign-in, then 2, then 3. The network map store keeps in step.
  ASSERT_TRUE(cc::sign_out(context));
  ASSERT_TRUE(cc::sign_out(context));
  EXPECT_EQ(context.generation, 3u);
  EXPECT_EQ(route_rules::read_network_map_generation(*context.account_cache), 3u);
  auto refused = check_current(*handle);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<cc::CredentialRetired>(*refused.error().kind()));
  // With no sign-in left, a new handle cannot be made either.
  EXPECT_FALSE(prepare_api_request(context));
}

// Two tasks may hold the same request context: once the routing server refused its credential,
// neither that credential nor one acquired before it is sent again, and the next sign-in refresh
// renews the credential.
TEST_F(SignIn, ARefusedRoutingCredentialIsRetiredBeforeItIsSentAgain) {
  quorvan::testing::TemporaryDirectory files;
  quorvan::testing::ScopedEnvironment env;
  env.set("LOCALAPPDATA", (files.path() / "local").string());  // where the catalogue is kept
  ASSERT_TRUE(sign_in());
  auto earlier = prepare_api_request(context);
  ASSERT_TRUE(earlier);
  // Ending the token forces a refresh between the two handles, so they carry different credentials
  // and the later one has the higher acquisition number.
  expire_token();
  ASSERT_TRUE(ensure_fresh());
  auto held = prepare_api_request(context);
  ASSERT_TRUE(held);
  const auto credential = std::get<cc::CredentialId>(held->credential);
  EXPECT_LT(std::get<cc::CredentialId>(earlier->credential).acquisition, credential.acquisition);

  constexpr const char* kGames = FixtureAccountBackend::kGames;
  // The padded body shows that the server's text is trimmed before it goes into the message: the
  // error below reads "(token revoked)".
  account.set_knobs(kGames, FixtureRouteKnobs::refuse(401, std::nullopt, " token revoked\n"));
  auto refused = run_coroutine(fetch_game_catalogue(*held));
  ASSERT_FALSE(refused);
  const auto* rejected = std::get_if<cc::V1AccessRejected>(refused.error().kind());
  ASSERT_NE(rejected, nullptr) << refused.error().display();
  EXPECT_EQ(refused.error().display(), "Quorvan routing access needs renewing (token revoked)");
  EXPECT_EQ(rejected->credential(), credential);
  // The mark lies one past the refused acquisition, so everything numbered below it is retired. If
  // the refused credential were number 2, the mark would be 3 and would cover number 1 as well.
  EXPECT_EQ(context.generation_floor->retired_mark(), credential.acquisition + 1);
  EXPECT_EQ(account.requests(kGames), 1u);

  // The handle is held by reference, so `held` and `earlier` must outlive the table.
  struct Case {
    const ApiRequestHandle& handle;
    bool rejected;
    std::string text;
  };
  // The two handles fail differently: the first carries the very credential the server refused,
  // the second an older one that falls below the mark without having been refused itself.
  const std::vector<Case> cases = {
      {*held, true, "Quorvan routing access needs renewing (this V1 credential was already refused)"},
      {*earlier, false, "this request belongs to an Quorvan sign-in or routing access that has ended"},
  };
  for (const auto& c : cases) {
    auto outcome = run_coroutine(fetch_game_catalogue(c.handle));
    ASSERT_FALSE(outcome) << c.text;
    EXPECT_EQ(std::holds_alternative<cc::V1AccessRejected>(*outcome.error().kind()), c.rejected);
    EXPECT_EQ(std::holds_alternative<cc::CredentialRetired>(*outcome.error().kind()), !c.rejected);
    EXPECT_EQ(outcome.error().display(), c.text);
  }
  EXPECT_EQ(account.requests(kGames), 1u);  // neither was sent

  // The token is still far from its end, yet its credential is retired: it is renewed.
  account.set_knobs(kGames, {});
  ASSERT_TRUE(ensure_fresh());
  // The first refresh came from the ended token earlier in the test, the second from the retired
  // credential.
  EXPECT_EQ(account.requests(FixtureAccountBackend::kClientRefresh), 2u);
  auto renewed = prepare_api_request(context);
  ASSERT_TRUE(renewed);
  auto fetched = run_coroutine(fetch_game_catalogue(*renewed));
  EXPECT_TRUE(fetched) << fetched.error().display();
  // One refused fetch and this one; the two attempts in the loop added nothing.
  EXPECT_EQ(account.requests(kGames), 2u);
}

// The account server's 401 ends the sign-in, not a routing credential.
TEST_F(SignIn, TheAccountServersRefusalStaysAccessDenied) {
  ASSERT_TRUE(sign_in());
  account.set_knobs(FixtureAccountBackend::kAccount, FixtureRouteKnobs::refuse(401));
  auto prepared = run_coroutine(prepare_account_request(context));
  ASSERT_TRUE(prepared) << prepared.error().display();
  auto sent = run_coroutine(send_account_request(std::move(*prepared)));
  ASSERT_FALSE(sent);
  const auto* denied = std::get_if<cc::AccessDenied>(sent.error().kind());
  ASSERT_NE(denied, nullptr) << sent.error().display();
  EXPECT_EQ(denied->status(), 401);
  // A mark of 0 means that no acquisition has been retired, so the routing credential remains
  // usable after this 401.
  EXPECT_EQ(context.generation_floor->retired_mark(), 0u);
}

// Three outcomes in turn: success leaves everything as it was, a 403 takes the session away from
// the route client but keeps the sign-in, and a 401 ends the sign-in as well. The order matters,
// since the last step clears the token that the earlier ones check.
TEST_F(SignIn, ARefusedCredentialRenewalEndsTheRouteClientsCredential) {
  ASSERT_TRUE(sign_in());
  EXPECT_TRUE(settle_route_credential_outcome(context, ApiResult<void>{}));
  auto handed = cc::snapshot_api_session(context.route_client);
  ASSERT_TRUE(handed);
  // The route client holds the token as the sign-in's routing credential.
  ASSERT_TRUE(handed->credential);
  EXPECT_EQ(handed->credential->acquisition, context.credential_acquisition);
  // The credential names its token by an identity computed from it, so the comparison goes through
  // the same function.
  EXPECT_EQ(handed->credential->token, cc::token_identity(*context.access_token));
  auto forbidden = settle_route_credential_outcome(
      context, base::fail(ApiError{{cc::AccessDenied::from_reply(403, "no")}}));
  ASSERT_FALSE(forbidden);
  EXPECT_FALSE(cc::snapshot_api_session(context.route_client));
  EXPECT_TRUE(context.access_token);  // still signed in
  auto expired = settle_route_credential_outcome(
      context, base::fail(ApiError{{cc::AccessDenied::from_reply(401, "no")}}));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(is_saved_login_expired(expired.error()));
  EXPECT_FALSE(context.access_token);
}

TEST(ReplyCheck, StatusesBecomeTheClientsFailures) {
  auto reply = [](unsigned status, std::string body = {},
                  std::optional<std::string> retry = std::nullopt) {
    backend_client::Response r;
    r.status = status;
    r.body = std::move(body);
    if (retry) r.headers.push_back({"Retry-After", *retry});
    return r;
  };
  // The newlines around the body are trimmed first and the remaining 500 characters are cut to
  // 160. Cutting first would leave two newlines and 158 letters.
  auto denied = check_api_reply(reply(403, "\n\n" + std::string(500, 'x') + "\n"),
                                cc::AccountSignInSlot{}, "u");
  ASSERT_FALSE(denied);
  const auto& access = std::get<cc::AccessDenied>(*denied.error().kind());
  EXPECT_EQ(access.status(), 403);
  EXPECT_EQ(access.message(), std::string(160, 'x'));
  // The same 503 is read in two ways: with a Retry-After header it is a busy reply that carries
  // the wait, without one it is an ordinary server error that names the URL.
  auto busy = check_api_reply(reply(503, {}, "30"), cc::CredentialSlot{}, "u");
  ASSERT_FALSE(busy);
  EXPECT_EQ(std::get<cc::RateLimited>(*busy.error().kind()).retry_after(),
            std::chrono::seconds(30));
  auto unavailable = check_api_reply(reply(503), cc::CredentialSlot{}, "https://h/v1/x");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().display(),
            "HTTP status server error (503 Service Unavailable) for url (https://h/v1/x)");
  // A redirect status is no failure to this check and goes back to the caller.
  EXPECT_TRUE(check_api_reply(reply(302), cc::CredentialSlot{}, "u"));
}

// The slot says what the request was sent with, and that decides what a 401 means: a denial for
// the account sign-in, a rejected routing access for a credential slot, even an empty one. 402 and
// 403 are denials also with a named credential.
TEST(ReplyCheck, A401ToARoutingRequestIsARejectedRoutingAccess) {
  backend_client::Response reply;
  reply.status = 401;
  reply.body = "expired";
  // The fields are the token's identity, acquisition 7 and login 1.
  const cc::CredentialId named{cc::token_identity("access-x"), 7, 1};
  struct Case {
    cc::CredentialSlot slot;
    unsigned status;
    bool rejected;  // else AccessDenied
  };
  const std::vector<Case> cases = {
      {cc::AccountSignInSlot{}, 401, false}, {cc::CredentialSlot{}, 401, true},
      {named, 401, true},                    {named, 402, false},
      {named, 403, false},
  };
  for (const auto& c : cases) {
    reply.status = c.status;
    auto checked = check_api_reply(reply, c.slot, "u");
    ASSERT_FALSE(checked);
    const auto* kind = checked.error().kind();
    EXPECT_EQ(std::holds_alternative<cc::V1AccessRejected>(*kind), c.rejected)
        << c.slot.index() << " " << c.status << ": " << checked.error().display();
    EXPECT_EQ(std::holds_alternative<cc::AccessDenied>(*kind), !c.rejected);
  }
  // Only a named credential joins the refused ones.
  EXPECT_TRUE(cc::credential_was_refused(named));
  // The loop ends with 403 in the shared reply, so the status is put back to 401 first.
  reply.status = 401;
  auto anonymous = check_api_reply(reply, cc::CredentialSlot{}, "u");
  // With no credential named there is nothing to remember, and the failure carries none.
  EXPECT_FALSE(std::get<cc::V1AccessRejected>(*anonymous.error().kind()).credential());
  EXPECT_EQ(std::get<cc::V1AccessRejected>(*anonymous.error().kind()).debug(),
            R"(V1AccessRejected { message: "expired", token: None, credential: None })");
}

TEST(RefusedCredentials, TheLast64AreKept) {
  auto credential = [](std::uint64_t acquisition) {
    return cc::CredentialId{cc::token_identity("kept"), acquisition, 1};
  };
  // The list is reached without a context, so earlier tests may have left entries in it. Adding 65
  // pushes those out together with number 1 and leaves 2 to 65.
  for (std::uint64_t i = 1; i <= 65; ++i) cc::remember_refused_credential(credential(i));
  EXPECT_FALSE(cc::credential_was_refused(credential(1)));
  EXPECT_TRUE(cc::credential_was_refused(credential(2)));
  EXPECT_TRUE(cc::credential_was_refused(credential(65)));
  // Token and acquisition match a remembered entry and only the login differs, so an entry matches
  // on all three together.
  EXPECT_FALSE(cc::credential_was_refused(cc::CredentialId{cc::token_identity("kept"), 2, 2}));
  EXPECT_EQ(credential(2).debug().rfind("CredentialId { acquisition: 2, login: 1, token: TokenId(", 0),
            0u);
}

// An error is a chain of parts, outermost first, with plain text as added context. The decision
// has to look past that text to the typed part behind it, or to the wording itself in the case of
// the service conflict.
TEST(RetryableFailure, BusyAndPassingFailuresRetryRefusalsAndOldServiceConflictsShow) {
  using std::chrono::seconds;
  struct Case {
    ApiError error;
    bool retryable;
  };
  backend_client::Failure refused{backend_client::Step::connect, false, "connection refused"};
  // The first two differ only in the last flag of the busy failure, which turns the retry off. The
  // 503 held as a denial is not retried, while the plain 404 status is.
  const std::vector<Case> cases = {
      {{{cc::RateLimited("Quorvan routing", 429, seconds(30), false)}}, true},
      {{{cc::RateLimited("Quorvan routing", 429, seconds(30), true)}}, false},
      {{{cc::SavedLoginExpired{}}}, false},
      {{{std::string("loading the account"), cc::AccessDenied::from_reply(503, "down")}}, false},
      {{{cc::ApiUnreachable("connection refused"), refused}}, true},
      {{{std::string("starting the route"),
         std::string("V0.3 (QuorvanRoute) is not stopped; stop it first")}},
       false},
      {{{cc::HttpStatusError(404, "https://h/v1/games")}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index goes into the message because the cases share one assertion and would otherwise be
    // hard to tell apart.
    EXPECT_EQ(is_retryable_failure(cases[i].error), cases[i].retryable)
        << i << ": " << cases[i].error.display();
  }
}

TEST(ReplyCheck, AnUnreachableBackendNamesNoUrl) {
  test::TemporaryMachine machine;
  // Port 1 on the loopback address is expected to have no listener, so the failure comes from
  // connecting and no status is involved.
  backend_client::Client closed({"127.0.0.1", 1, ""});
  backend_client::Request request;
  request.target = "/v1/account";
  auto sent = run_coroutine(
      send_api_request(closed, request, {std::chrono::seconds(5), 1024}, cc::AccountSignInSlot{}));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(std::holds_alternative<cc::ApiUnreachable>(*sent.error().kind()));
  // The request's path must not appear in the text shown to the user; the fixed prefix checked
  // next is followed by the reason alone.
  EXPECT_EQ(sent.error().display().find("/v1/account"), std::string::npos);
  EXPECT_EQ(sent.error().display().rfind("Quorvan API unreachable: ", 0), 0u);
}

}  // namespace
}  // namespace quorvan::client_gui
