// The enrollment's backend requests against a fixture backend of our own on 127.0.0.1.
#include "quorvan_enrollment/enrollment/enrollment_backend.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend_client/proxy.hpp"
#include "testing/fixtures/connect_proxy.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/scoped_environment.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using Variant = MigrationError::Variant;
using namespace std::chrono_literals;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureConnectProxy;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;
using quorvan::testing::run_coroutine;
using quorvan::testing::ScopedEnvironment;

// The client is given the operation "installation", not this path; a request that arrives here
// shows that the operation became the last path segment.
constexpr const char* kInstallationPath = "/v1/gen2/enrollment/installation";
// The smallest reply these tests accept, meaning that no installation is registered. Its size is
// also the base for padding replies to an exact length.
const std::string kNone = R"({"installation":null})";

// A chunked answer carries no announced length, so the client learns the size of the body only
// while receiving it.
FixtureResponse answer(unsigned status, std::string body, bool chunked = false) {
  FixtureResponse r;
  r.status = status;
  r.body = std::move(body);
  r.chunked = chunked;
  return r;
}

// Points the client at the fixture and hands it the fixture's own CA, without which the TLS
// connection would not verify. Tests that leave out the time-out run with the production one.
EnrollmentApi api_of(const FixtureBackend& backend,
                     std::chrono::nanoseconds connect_timeout = kEnrollmentConnectTimeout) {
  return {{backend.host(), backend.port(), backend.ca_pem()}, connect_timeout};
}

// Runs the coroutine to its end, so the tests can treat a request as a plain call. The defaults
// are values the client accepts; a test replaces just the one it is about.
base::Result<RegisteredInstallation, MigrationError> post_installation(
    const EnrollmentApi& api, std::string operation = "installation",
    std::string bearer = "token") {
  return run_coroutine(post_enrollment_operation<RegisteredInstallation>(
      api, std::move(operation), std::move(bearer), kInstallationBody));
}

base::Result<RegisteredInstallation, MigrationError> post_installation(
    const FixtureBackend& backend, std::string operation = "installation",
    std::string bearer = "token") {
  return post_installation(api_of(backend), std::move(operation), std::move(bearer));
}

// The deadline is a point in time, not a duration, so whatever the caller does after computing it
// already uses it up.
base::Result<Registered, MigrationError> get_registered(
    const backend_client::Client& client, std::chrono::steady_clock::time_point deadline) {
  return run_coroutine(get_backend_json<Registered>(client, std::string(kRegisteredDevicePath),
                                                    "token", deadline));
}

// Folds success into nullopt, so that one column of a table can state either a success or the kind
// of error expected.
std::optional<Variant> outcome_of(const base::Result<RegisteredInstallation, MigrationError>& r) {
  if (r.ok()) return std::nullopt;
  return r.error().variant();
}

TEST(EnrollmentBackend, APostSendsItsBodyAndHeadersAndReadsTheReply) {
  FixtureBackend backend;
  std::optional<FixtureRequest> seen;
  // The request is copied out of the handler and judged after the call, where `seen` also shows
  // whether anything arrived at all.
  backend.route("POST", kInstallationPath, [&](const FixtureRequest& request) {
    seen = request;
    // The "\n" stands outside the raw string and is therefore a real line feed after the JSON,
    // which the client has to tolerate.
    return answer(200, R"({"installation":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})" "\n");
  });
  auto reply = post_installation(backend);
  ASSERT_TRUE(reply.ok()) << reply.error().debug();
  ASSERT_TRUE(reply->installation.has_value());
  // The 16 numbers become the bytes of the identifier in order, so index 15 holds the last one,
  // 16.
  EXPECT_EQ((*reply->installation)[15], 16);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->body, "{}");
  EXPECT_EQ(seen->headers["authorization"], "Bearer token");
  EXPECT_EQ(seen->headers["content-type"], "application/json");
  EXPECT_EQ(seen->headers["accept"], "*/*");
  // The absence is deliberate: the GET requests further down do send cache-control, a POST does
  // not.
  EXPECT_EQ(seen->headers.count("cache-control"), 0u);
}

TEST(EnrollmentBackend, RepliesAreJudgedByStatusLimitAndForm) {
  struct Case {
    const char* what;
    FixtureResponse response;
    std::optional<Variant> expected;
  };
  FixtureResponse announced = answer(200, "");
  // Announces one byte more than the limit while the body is empty, so the announcement alone has
  // to cause the refusal.
  announced.declared_length_only = 65'537;
  // The body would be a valid reply, which leaves the status as the only reason to refuse.
  FixtureResponse redirect = answer(302, kNone);
  redirect.headers["location"] = "/elsewhere";
  // Trailing spaces are harmless in JSON, so they set the length without changing the meaning.
  // kNone has 21 bytes: 65,515 spaces bring it to 65,536, which is accepted, and one more is
  // refused. Both are sent chunked, so the client has to count what it receives. A wrong status
  // gives Authorization or Transport, a bad body with status 200 gives Evidence.
  const std::vector<Case> cases = {
      {"403 whatever its body", answer(403, kNone), Variant::Authorization},
      {"401", answer(401, ""), Variant::Authorization},
      {"a redirect is not followed", redirect, Variant::Transport},
      {"500", answer(500, kNone), Variant::Transport},
      {"announced over the limit", announced, Variant::Evidence},
      {"received over the limit",
       answer(200, kNone + std::string(65'537 - kNone.size(), ' '), true), Variant::Evidence},
      {"at the limit", answer(200, kNone + std::string(65'536 - kNone.size(), ' '), true),
       std::nullopt},
      {"empty", answer(200, ""), Variant::Evidence},
      {"followed by a line feed", answer(200, kNone + "\n"), std::nullopt},
      {"followed by another character", answer(200, kNone + "x"), Variant::Evidence},
      {"one member more", answer(200, R"({"installation":null,"x":1})"), Variant::Evidence},
  };
  FixtureBackend backend;
  // The route is set up once and reads this pointer at each request, so it must point at the
  // current case before the post. The responses live in `cases`, which outlasts the loop.
  const FixtureResponse* current = nullptr;
  backend.route("POST", kInstallationPath, [&](const FixtureRequest&) { return *current; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    current = &c.response;
    EXPECT_EQ(outcome_of(post_installation(backend)), c.expected);
  }
}

TEST(EnrollmentBackend, RefusalsBeforeAnythingIsSent) {
  FixtureBackend backend;
  // The backend would answer every one of these with success, so any error has to come from the
  // client itself.
  backend.route("POST", kInstallationPath,
                [](const FixtureRequest&) { return answer(200, kNone); });
  struct Case {
    const char* what;
    std::string operation, bearer;
    std::optional<Variant> expected;
  };
  // A malformed operation or a bearer of the wrong length is Untrusted, a byte that may not stand
  // in a header is Transport. The literal "tok\x01" "en" is split because a hex escape takes every
  // hex digit that follows and would swallow the "e".
  const std::vector<Case> cases = {
      {"operation in capitals", "Installation", "token", Variant::Untrusted},
      {"operation with a space", "installation ", "token", Variant::Untrusted},
      {"empty bearer", "installation", "", Variant::Untrusted},
      {"bearer of 8,193 bytes", "installation", std::string(8'193, 'a'), Variant::Untrusted},
      {"bearer with a control byte", "installation", "tok\x01" "en", Variant::Transport},
      {"bearer with DEL", "installation", "tok\x7f", Variant::Transport},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome_of(post_installation(backend, c.operation, c.bearer)), c.expected);
  }
  // Checked before the next posts, since those do reach the backend.
  EXPECT_EQ(backend.requests_served(), 0u);
  // The largest bearer credential is sent (the fixture's own header limit may then end the
  // exchange, but the client does not refuse it).
  EXPECT_NE(outcome_of(post_installation(backend, "installation", std::string(8'192, 'a'))),
            Variant::Untrusted);
  // Well below any limit met here, this length proves a full success with a long bearer.
  EXPECT_EQ(outcome_of(post_installation(backend, "installation", std::string(4'096, 'a'))),
            std::nullopt);
  // Just this last exchange counts as served: the refused cases sent nothing, and the one with
  // 8,192 bytes did not get that far.
  EXPECT_EQ(backend.requests_served(), 1u);
}

TEST(EnrollmentBackend, TheRegisteredDeviceLookupIsBoundedByItsDeadlineAndLimit) {
  FixtureBackend backend;
  const std::string reply = R"({"registered_device_id":"01234567-89ab-cdef-0123-456789abcdef"})";
  // The handler reads `body` by reference at each request, so changing it between calls changes
  // the next reply.
  std::string body;
  std::optional<FixtureRequest> seen;
  backend.route("GET", std::string(kRegisteredDevicePath), [&](const FixtureRequest& request) {
    seen = request;
    return answer(200, body, true);  // no announced length: the running count must bound it
  });
  auto client = build_enrollment_client(api_of(backend));
  ASSERT_TRUE(client.ok());
  // Computes a new deadline on every call; a shared one would leave the second request with less
  // time.
  auto get = [&] {
    return run_coroutine(get_backend_json<Registered>(
        *client, std::string(kRegisteredDevicePath), "token",
        std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  };
  // The JSON has 63 bytes, so 4,033 spaces fill it up to 4,096, the limit for this lookup and far
  // below the 65,536 of a post.
  body = reply + std::string(4'096 - reply.size(), ' ');
  auto at_limit = get();
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().debug();
  EXPECT_EQ(at_limit->registered_device_id, "01234567-89ab-cdef-0123-456789abcdef");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->headers["cache-control"], "no-store");
  EXPECT_EQ(seen->headers["authorization"], "Bearer token");

  // One space more, 4,097 bytes in all, is refused, though the JSON itself is unchanged and
  // complete.
  body += " ";
  auto over = get();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), MigrationError::Evidence);

  // Remembered so that the check below can show that the late request never reached the backend.
  const auto served = backend.requests_served();
  // The deadline has passed by the time it is looked at. That gives Evidence, unlike the connect
  // time-out further down, which gives Transport.
  auto late = run_coroutine(get_backend_json<Registered>(
      *client, std::string(kRegisteredDevicePath), "token", std::chrono::steady_clock::now()));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), MigrationError::Evidence);
  EXPECT_EQ(backend.requests_served(), served);
}

// The account's generation is the authority status of exactly this account on this device, and
// only a generation a binding may carry; the reply is judged as every GET's.
TEST(EnrollmentBackend, TheAccountGenerationIsTheAuthorityStatusOfThisAccountOnThisDevice) {
  const std::string account = "acct_0123456789abcdef0123456789abcdef";
  const std::string device(64, 'a');
  // The opening of a matching reply, ending in a comma and not yet closed: each case adds its
  // remaining members and the brace, as in "generation":7}.
  const std::string sub = R"({"sub":")" + account + R"(","dev":")" + device + R"(",)";
  // A case with a generation expects success, one without expects the error in `refused`. The
  // default, Binding, is for replies that are well formed but do not fit.
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::optional<std::uint64_t> generation;
    Variant refused = Variant::Binding;
  };
  // 9223372036854775807 is the largest signed 64-bit number and is accepted; one more still fits
  // the unsigned type, so it is read and then refused as Binding, as is 0. A missing member is
  // Evidence, because the reply cannot be read at all. The extra "exp" does no harm here, while
  // the installation reply may not have any additional member.
  const std::vector<Case> cases = {
      {"current", 200, sub + R"("generation":7,"exp":12})", 7},
      {"largest", 200, sub + R"("generation":9223372036854775807})", 9223372036854775807ull},
      {"another account", 200,
       R"({"sub":"acct_ffffffffffffffffffffffffffffffff","dev":")" + device +
           R"(","generation":7})",
       std::nullopt},
      {"another device", 200,
       R"({"sub":")" + account + R"(","dev":")" + std::string(64, 'b') + R"(","generation":7})",
       std::nullopt},
      {"no generation yet", 200, sub + R"("generation":0})", std::nullopt},
      {"beyond a signed count", 200, sub + R"("generation":9223372036854775808})", std::nullopt},
      {"no generation member", 200, R"({"sub":")" + account + R"(","dev":")" + device + R"("})",
       std::nullopt, Variant::Evidence},
      {"refused", 401, "", std::nullopt, Variant::Authorization},
      {"failing", 503, "", std::nullopt, Variant::Transport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A backend of its own for each case, so that `seen` and the route cannot carry over from the
    // one before.
    FixtureBackend backend;
    std::optional<FixtureRequest> seen;
    backend.route("GET", "/v1/gen2/authority-status", [&](const FixtureRequest& request) {
      seen = request;
      return answer(c.status, c.body);
    });
    auto client = build_enrollment_client(api_of(backend));
    ASSERT_TRUE(client.ok());
    auto generation = run_coroutine(get_account_generation(
        *client, "token", account, device, std::chrono::steady_clock::now() + 5s));
    // Asked for in the failing cases too: each refusal must come from judging a reply, not from
    // failing to send the request.
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->headers["authorization"], "Bearer token");
    EXPECT_EQ(seen->headers["cache-control"], "no-store");
    if (c.generation) {
      ASSERT_TRUE(generation.ok()) << generation.error().debug();
      EXPECT_EQ(generation.value(), *c.generation);
    } else {
      ASSERT_FALSE(generation.ok());
      EXPECT_EQ(generation.error().variant(), c.refused);
    }
  }
}


// The tests below name a proxy of their own; any other proxy variable is cleared for them.
class EnrollmentThroughAProxy : public ::testing::Test {
 protected:
  // The members are complete before this body runs, so the variables are cleared before a test
  // builds its first client. A proxy set on the machine running the tests would otherwise take the
  // requests. Both routes answer with success, so a failure in these tests comes from the way
  // there.
  EnrollmentThroughAProxy() {
    for (const char* name : backend_client::kProxyVariables) environment.unset(name);
    backend.route("POST", kInstallationPath,
                  [](const FixtureRequest&) { return answer(200, kNone); });
    backend.route("GET", std::string(kRegisteredDevicePath), [](const FixtureRequest&) {
      return answer(200, R"({"registered_device_id":"01234567-89ab-cdef-0123-456789abcdef"})");
    });
  }
  // The backend as a tunnel request names it, host and port without a path, for comparison with
  // what the proxy recorded.
  std::string target() const { return "127.0.0.1:" + std::to_string(backend.port()); }

  FixtureBackend backend;
  FixtureConnectProxy proxy;
  // Declared last and so destroyed first, while the proxy and the backend its variables refer to
  // still exist.
  ScopedEnvironment environment;
};

// Both kinds of request take the proxy the environment names; a host its bypass list names is
// reached directly.
TEST_F(EnrollmentThroughAProxy, RequestsReachTheBackendThroughTheProxyUnlessItsHostIsBypassed) {
  environment.set("HTTPS_PROXY", proxy.url());
  EXPECT_EQ(outcome_of(post_installation(backend)), std::nullopt);
  auto client = build_enrollment_client(api_of(backend));
  ASSERT_TRUE(client.ok());
  auto registered = get_registered(*client, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(registered.ok()) << registered.error().debug();
  // One tunnel for the POST and one for the GET; the proxy learns the backend's host and port from
  // each.
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{target(), target()}));

  // HTTPS_PROXY stays set, so a direct connection can only be due to this list. Its entry is found
  // despite the space after the comma and the lower-case variable name.
  environment.set("no_proxy", "localhost, 127.0.0.1");
  EXPECT_EQ(outcome_of(post_installation(backend)), std::nullopt);
  EXPECT_EQ(proxy.targets().size(), 2u);
  // Three requests were served but two went through the proxy: the third, after the bypass was
  // set, came directly.
  EXPECT_EQ(backend.requests_served(), 3u);
}

// A proxy's own refusal is a transport failure even when its status is one the backend would
// mean as Authorization; so is a proxy variable the client cannot use. Nothing reaches the
// backend.
TEST_F(EnrollmentThroughAProxy, AProxyThatRefusesOrCannotBeUsedIsTransport) {
  // A refusal of 0 marks a proxy setting the client cannot use, for which the proxy is never
  // contacted.
  struct Case {
    const char* what;
    std::string variable, value;
    unsigned refusal;
  };
  // The cases also vary the variable, upper and lower case, HTTPS and ALL, so each of these names
  // is shown to take effect.
  const std::vector<Case> cases = {
      {"refused with 403", "HTTPS_PROXY", proxy.url(), 403},
      {"refused with 407", "https_proxy", proxy.url(), 407},
      {"refused with 502", "ALL_PROXY", proxy.url(), 502},
      {"not a port", "HTTPS_PROXY", "http://127.0.0.1:port", 0},
      {"not an http proxy", "all_proxy", "socks5://127.0.0.1:1080", 0},
  };
  proxy.answer(FixtureConnectProxy::Answer::refuse);
  std::size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one pass of the loop, so a case's variable is gone before the next sets another;
    // two at once would leave open which one was used.
    ScopedEnvironment scope;
    scope.set(c.variable, c.value);
    if (c.refusal != 0) {
      proxy.answer(FixtureConnectProxy::Answer::refuse, c.refusal);
      // Counts the tunnels the proxy should have been asked for so far: 1, 2, 3, and still 3 after
      // the two unusable settings.
      ++refusals;
    }
    EXPECT_EQ(outcome_of(post_installation(backend)), Variant::Transport);
    EXPECT_EQ(proxy.targets().size(), refusals);
  }
  EXPECT_EQ(backend.requests_served(), 0u);
}

// Establishing a connection is held to the connect time-out (3 s unless a test shortens it),
// for a POST and for a GET whose own deadline lies well beyond it: here a proxy that takes the
// connection but never opens the tunnel.
TEST_F(EnrollmentThroughAProxy, AConnectionNotEstablishedInTheConnectTimeOutIsTransport) {
  // Built without arguments, as in production, and inspected without sending anything. It has no
  // bound on the whole request, so a GET depends on the deadline it is given.
  auto production = build_enrollment_client();
  ASSERT_TRUE(production.ok());
  EXPECT_EQ(production->bounds().connect, std::chrono::seconds(3));
  EXPECT_EQ(production->bounds().request, std::nullopt);
  EXPECT_EQ(production->proxy(), backend_client::ProxySource::environment);

  proxy.answer(FixtureConnectProxy::Answer::never);
  environment.set("HTTPS_PROXY", proxy.url());
  // 200 ms keeps the test short and lies far below the 30 second deadline, so the two cannot be
  // confused.
  const auto api = api_of(backend, std::chrono::milliseconds(200));
  EXPECT_EQ(outcome_of(post_installation(api)), Variant::Transport);

  auto client = build_enrollment_client(api);
  ASSERT_TRUE(client.ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto registered = get_registered(*client, deadline);
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().variant(), Variant::Transport);
  // Cut by the connect time-out, not by the GET's own deadline.
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  // Both requests got as far as asking for a tunnel, so the time ran out while waiting for the
  // proxy's answer; the time-out covers that step as well as reaching the proxy.
  EXPECT_EQ(proxy.targets().size(), 2u);
  EXPECT_EQ(backend.requests_served(), 0u);
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
