// The proxy the environment names, and exchanges tunnelled through a CONNECT proxy fixture to
// the fixture backend, both on 127.0.0.1.
#include "backend_client/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "backend_client/backend_client.hpp"
#include "testing/fixtures/connect_proxy.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/machine/scoped_environment.hpp"

namespace quorvan::backend_client {
namespace {

using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureConnectProxy;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;
using quorvan::testing::ScopedEnvironment;
using Variables = std::map<std::string, std::string>;

EnvironmentLookup lookup_in(const Variables& variables) {
  return [&variables](const char* name) -> std::optional<std::string> {
    auto at = variables.find(name);
    if (at == variables.end()) return std::nullopt;
    return at->second;
  };
}

// Every proxy variable cleared, then the given ones set, for the test's scope.
void use_proxy_variables(ScopedEnvironment& environment, const Variables& variables) {
  for (const char* name : kProxyVariables) environment.unset(name);
  for (const auto& [name, value] : variables) environment.set(name, value);
}

TEST(BackendClientProxy, TheEnvironmentNamesTheProxyAndTheHostsThatGoAroundIt) {
  struct Case {
    const char* what;
    Variables variables;
    std::string host;
    std::optional<Proxy> expected;  // nullopt: direct
  };
  const Proxy squid{"proxy.lan", 3128, {}};
  const std::vector<Case> cases = {
      {"nothing set", {}, "api.example.com", std::nullopt},
      {"upper case", {{"HTTPS_PROXY", "http://proxy.lan:3128"}}, "api.example.com", squid},
      {"lower case", {{"https_proxy", "http://proxy.lan:3128/"}}, "api.example.com", squid},
      {"upper case first",
       {{"HTTPS_PROXY", "http://proxy.lan:3128"}, {"https_proxy", "http://other:1"}},
       "api.example.com",
       squid},
      {"all-protocol proxy when no HTTPS one",
       {{"all_proxy", "http://proxy.lan:3128"}},
       "api.example.com",
       squid},
      {"the HTTPS proxy before the all-protocol one",
       {{"ALL_PROXY", "http://other:1"}, {"https_proxy", "http://proxy.lan:3128"}},
       "api.example.com",
       squid},
      {"an empty value counts as unset",
       {{"HTTPS_PROXY", ""}, {"ALL_PROXY", "http://proxy.lan:3128"}},
       "api.example.com",
       squid},
      {"no scheme, no port", {{"HTTPS_PROXY", "proxy.lan"}}, "api.example.com",
       Proxy{"proxy.lan", 80, {}}},
      {"scheme in capitals", {{"HTTPS_PROXY", "HTTP://proxy.lan:3128"}}, "api.example.com",
       squid},
      {"IPv6 literal", {{"HTTPS_PROXY", "http://[fd00::1]:8080"}}, "api.example.com",
       Proxy{"fd00::1", 8080, {}}},
      {"user and password, percent-encoded",
       {{"HTTPS_PROXY", "http://user:p%40ss@proxy.lan:3128"}},
       "api.example.com",
       Proxy{"proxy.lan", 3128, "Basic dXNlcjpwQHNz"}},
      {"exact host bypassed",
       {{"HTTPS_PROXY", "http://proxy.lan:3128"}, {"NO_PROXY", "other.com, api.example.com"}},
       "api.example.com",
       std::nullopt},
      {"domain with a leading dot bypasses its names",
       {{"HTTPS_PROXY", "http://proxy.lan:3128"}, {"no_proxy", ".example.com"}},
       "api.example.com",
       std::nullopt},
      {"domain without a dot bypasses its names, in any case",
       {{"HTTPS_PROXY", "http://proxy.lan:3128"}, {"NO_PROXY", "EXAMPLE.com"}},
       "api.example.com",
       std::nullopt},
      {"a star bypasses every host",
       {{"HTTPS_PROXY", "http://proxy.lan:3128"}, {"NO_PROXY", "*"}},
       "api.example.com",
       std::nullopt},
      {"only at a name boundary",
       {{"HTTPS_PROXY", "http://proxy.lan:3128"}, {"NO_PROXY", "ample.com,api.example"}},
       "api.example.com",
       squid},
      {"upper-case bypass list first",
       {{"HTTPS_PROXY", "http://proxy.lan:3128"},
        {"NO_PROXY", "other.com"},
        {"no_proxy", "api.example.com"}},
       "api.example.com",
       squid},
      {"an unusable proxy is not read when the host is bypassed",
       {{"HTTPS_PROXY", "socks5://proxy.lan:1080"}, {"NO_PROXY", "127.0.0.1"}},
       "127.0.0.1",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = proxy_from_environment(c.host, lookup_in(c.variables));
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_EQ(got->has_value(), c.expected.has_value());
    if (!c.expected) continue;
    EXPECT_EQ((*got)->host, c.expected->host);
    EXPECT_EQ((*got)->port, c.expected->port);
    EXPECT_EQ((*got)->authorization, c.expected->authorization);
  }
}

TEST(BackendClientProxy, AProxyVariableThatIsNotAnHttpProxyIsRefusedWithoutItsValue) {
  const std::string malformed = "HTTPS_PROXY is not an http://host:port proxy";
  const struct {
    const char* variable;
    const char* value;
    std::string reason;
  } cases[] = {
      {"HTTPS_PROXY", "http://user:secret@proxy.lan:port", malformed},
      {"HTTPS_PROXY", "http://user:secret@proxy.lan:0", malformed},
      {"HTTPS_PROXY", "http://proxy.lan:65536", malformed},
      {"HTTPS_PROXY", "http://proxy.lan:", malformed},
      {"HTTPS_PROXY", "http://", malformed},
      {"HTTPS_PROXY", "http://proxy.lan:3128/path", malformed},
      {"HTTPS_PROXY", "http://proxy.lan:3128?x=1", malformed},
      {"HTTPS_PROXY", "http://proxy lan:3128", malformed},
      {"HTTPS_PROXY", "http://proxy.lan\r\nX: 1:3128", malformed},
      {"HTTPS_PROXY", "http://user:%zz@proxy.lan:3128", malformed},
      {"HTTPS_PROXY", "http://[fd00::1:3128", malformed},
      {"HTTPS_PROXY", "https://user:secret@proxy.lan:3128",
       "HTTPS_PROXY names a proxy scheme not available in this build (only http)"},
      {"all_proxy", "socks5://proxy.lan:1080",
       "all_proxy names a proxy scheme not available in this build (only http)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Variables variables{{c.variable, c.value}};
    auto got = proxy_from_environment("api.example.com", lookup_in(variables));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.reason);
  }
}

Endpoint endpoint_of(const FixtureBackend& backend, std::string host) {
  return {std::move(host), backend.port(), backend.ca_pem()};
}

Request get(const char* target) {
  Request request;
  request.target = target;
  return request;
}

class BackendClientThroughAProxy : public ::testing::Test {
 protected:
  BackendClientThroughAProxy() {
    backend.route("GET", "/ok", [this](const FixtureRequest& request) {
      std::lock_guard lock(mutex);
      seen_host = request.headers.at("host");
      FixtureResponse r;
      r.body = "ok";
      return r;
    });
  }

  Client environment_client(std::string host, ClientBounds bounds = {}) const {
    return Client(endpoint_of(backend, std::move(host)), {}, bounds, ProxySource::environment);
  }

  FixtureBackend backend;
  FixtureConnectProxy proxy;
  ScopedEnvironment environment;
  std::mutex mutex;
  std::string seen_host;
};

// The tunnel is asked for the real host, the request reaches the backend through it, and the
// certificate is checked against that host: a name the backend's certificate does not carry
// fails the handshake although the proxy itself is at an address the certificate names.
TEST_F(BackendClientThroughAProxy, AnExchangeTunnelsToTheRealHostAndChecksItsCertificate) {
  use_proxy_variables(environment, {{"HTTPS_PROXY", "http://user:p%40ss@127.0.0.1:" +
                                                        std::to_string(proxy.port())}});
  auto got = environment_client("localhost").exchange(get("/ok"), {std::chrono::seconds(10), 10});
  ASSERT_TRUE(got.ok()) << got.error().detail;
  EXPECT_EQ(got->body, "ok");
  const std::string port = std::to_string(backend.port());
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"localhost:" + port});
  EXPECT_EQ(proxy.authorizations(), std::vector<std::string>{"Basic dXNlcjpwQHNz"});
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen_host, "localhost");
  }

  auto unnamed =
      environment_client("backend.invalid").exchange(get("/ok"), {std::chrono::seconds(10), 10});
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().step, Step::handshake);
  EXPECT_EQ(proxy.targets().back(), "backend.invalid:" + port);
  EXPECT_EQ(backend.requests_served(), 1u);
}

// A client not made to follow the environment, and a host the bypass list names, go straight
// to the backend; the proxy, which would refuse, sees neither.
TEST_F(BackendClientThroughAProxy, OnlyAClientMadeToFollowTheEnvironmentTakesItsProxy) {
  proxy.answer(FixtureConnectProxy::Answer::refuse);
  use_proxy_variables(environment, {{"HTTPS_PROXY", proxy.url()}});
  const Limits limits{std::chrono::seconds(10), 10};
  auto direct = Client(endpoint_of(backend, "127.0.0.1")).exchange(get("/ok"), limits);
  ASSERT_TRUE(direct.ok()) << direct.error().detail;
  for (const char* bypass : {"127.0.0.1", "*"}) {
    environment.set("NO_PROXY", bypass);
    auto bypassed = environment_client("127.0.0.1").exchange(get("/ok"), limits);
    ASSERT_TRUE(bypassed.ok()) << bypass << ": " << bypassed.error().detail;
  }
  EXPECT_TRUE(proxy.targets().empty());
  EXPECT_EQ(backend.requests_served(), 3u);
}

TEST_F(BackendClientThroughAProxy, ARefusedTunnelOrAnUnusableVariableFailsTheConnectStep) {
  const Limits limits{std::chrono::seconds(10), 10};
  proxy.answer(FixtureConnectProxy::Answer::refuse, 407);
  use_proxy_variables(environment, {{"https_proxy", proxy.url()}});
  auto refused = environment_client("127.0.0.1").exchange(get("/ok"), limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().step, Step::connect);
  EXPECT_FALSE(refused.error().timed_out);
  EXPECT_EQ(refused.error().detail, "proxy refused the tunnel with status 407");
  EXPECT_EQ(proxy.targets().size(), 1u);

  use_proxy_variables(environment, {{"HTTPS_PROXY", "http://user:secret@127.0.0.1:port"}});
  auto unusable = environment_client("127.0.0.1").exchange(get("/ok"), limits);
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error().step, Step::connect);
  EXPECT_EQ(unusable.error().detail, "HTTPS_PROXY is not an http://host:port proxy");
  EXPECT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(backend.requests_served(), 0u);
}

// Through a proxy the connection stands once the tunnel is open, so a proxy that takes the
// connection but never answers is cut by the connect bound, not by the exchange's hour.
TEST_F(BackendClientThroughAProxy, AProxyThatNeverAnswersIsCutByTheConnectBound) {
  proxy.answer(FixtureConnectProxy::Answer::never);
  use_proxy_variables(environment, {{"HTTPS_PROXY", proxy.url()}});
  auto got = environment_client("127.0.0.1", {std::chrono::milliseconds(200), std::nullopt})
                 .exchange(get("/ok"), {std::chrono::hours(1), 10});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().step, Step::connect);
  EXPECT_TRUE(got.error().timed_out);
  EXPECT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(backend.requests_served(), 0u);
}

}  // namespace
}  // namespace quorvan::backend_client
