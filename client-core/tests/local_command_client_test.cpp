/*
 * Checks the command request sent to the local service, against an HTTP server on the loopback
 * address. local_context holds the base address and the token, and post sends the status command
 * and returns the parsed reply. A reply counts by its body and not by its HTTP status, so the
 * failures seen here are of decoding or of connecting. The last test needs no server, as it covers
 * a request that is refused outright.
 */
#include "client_core/service/local_command_client.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "testing/fixtures/fixture_backend.hpp"
#include "testing/run_coroutine.hpp"

namespace quorvan::client_core {
namespace {

namespace at = api_types;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::fixture_reply;
using quorvan::testing::FixtureResponse;
using quorvan::testing::FixtureScheme;
using quorvan::testing::run_coroutine;

const std::string kToken(64, 'c');

RouteControlContext local_context(std::string base) {
  return new_route_control_context("https://api.example.test/", std::move(base), kToken, nullptr);
}

// Runs the coroutine to its end, so by the time it returns the server has handled the request and
// recorded it.
base::Result<at::V1ServiceStatus> post(const RouteControlContext& context) {
  return run_coroutine(send_local_command(context, at::V1ServiceCommand{at::V1ServiceCommand::Status{}}));
}

TEST(LocalCommandClient, PostsTheCommandWithItsTokenAndReadsTheStatusWhateverTheHttpStatus) {
  FixtureBackend local(FixtureScheme::http);
  std::mutex mutex;
  std::vector<FixtureRequest> seen;
  // A 500 with a well-formed status body, which must still be read as a success.
  FixtureResponse answer =
      fixture_reply(500, R"({"state":"idle","physical_path":[],"revision":3})");
  // Captures by reference, so replacing answer later changes the reply of routes already
  // registered. The lock guards both answer and seen, which the test body touches under the same
  // mutex.
  auto serve = [&](const FixtureRequest& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    return answer;
  };
  local.route("POST", "/v1/command", serve);
  // A base that ends in a slash keeps its whole path, so the command then goes to this second
  // route.
  local.route("POST", "/base/v1/command", serve);
  const std::string origin = "http://127.0.0.1:" + std::to_string(local.port());

  auto status = post(local_context(origin + "/base"));  // the last segment is replaced
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->state, "idle");
  EXPECT_EQ(status->revision, 3u);
  ASSERT_TRUE(post(local_context(origin + "/base/")).ok());
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/command");
    EXPECT_EQ(seen[1].target, "/base/v1/command");
    EXPECT_EQ(seen[0].headers.at("x-zilo-token"), kToken);
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"command":"status"})");
    // The body is no JSON, so the call fails in decoding; the 401 is not what makes it fail.
    answer = fixture_reply(401, "unauthorized");
  }
  auto refused = post(local_context(origin + "/"));
  ASSERT_FALSE(refused.ok());
  // Searching backwards from position 0 can match only at the very start, so this compares the
  // prefix and leaves the detail after it open.
  EXPECT_EQ(refused.error().message.rfind("error decoding response body: ", 0), 0u)
      << refused.error().message;
}

// A service newer or older than the client: keys the client does not know are skipped, and a
// status without the revision reads as revision 0.
TEST(LocalCommandClient, AReplyIsReadByTheClientsOwnRules) {
  FixtureBackend local(FixtureScheme::http);
  local.route("POST", "/v1/command", [](const FixtureRequest&) {
    return fixture_reply(200, R"({"state":"idle","physical_path":[],"added_later":{"x":[1]}})");
  });
  auto status = post(local_context("http://127.0.0.1:" + std::to_string(local.port()) + "/"));
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->state, "idle");
  EXPECT_EQ(status->revision, 0u);
}

// Nothing can be reached on port 0, so the failure comes while connecting and carries that prefix,
// which tells it apart from a reply that could not be read.
TEST(LocalCommandClient, TheIsolatedBaseFailsAtConnect) {
  auto status = post(local_context("http://127.0.0.1:0/"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message.rfind("error connecting to the local service: ", 0), 0u)
      << status.error().message;
}

// The prepared request is handed over by move and comes back only as an error; no context or base
// address is passed along with it.
TEST(LocalCommandClient, TheLegacyFailoverIsNeverSent) {
  backend_client::Request prepared;
  prepared.target = "/v1/sgp/failover";
  EXPECT_EQ(refuse_legacy_failover(std::move(prepared)).message,
            "this Quorvan build connects through the V1 route service only");
}

}  // namespace
}  // namespace quorvan::client_core
