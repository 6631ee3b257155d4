// The enrollment's backend requests against a fixture backend of our own on 127.0.0.1.
#include "quorvan_enrollment/enrollment_backend.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/fixture_backend.hpp"
#include "testing/run_coroutine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using Variant = MigrationError::Variant;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;
using quorvan::testing::run_coroutine;

constexpr const char* kInstallationPath = "/v1/gen2/enrollment/installation";
const std::string kNone = R"({"installation":null})";

FixtureResponse answer(unsigned status, std::string body, bool chunked = false) {
  FixtureResponse r;
  r.status = status;
  r.body = std::move(body);
  r.chunked = chunked;
  return r;
}

backend_client::Endpoint endpoint_of(const FixtureBackend& backend) {
  return {backend.host(), backend.port(), backend.ca_pem()};
}

base::Result<RegisteredInstallation, MigrationError> post_installation(
    const FixtureBackend& backend, std::string operation = "installation",
    std::string bearer = "token") {
  return run_coroutine(post_enrollment_operation<RegisteredInstallation>(
      endpoint_of(backend), std::move(operation), std::move(bearer), kInstallationBody));
}

std::optional<Variant> outcome_of(const base::Result<RegisteredInstallation, MigrationError>& r) {
  if (r.ok()) return std::nullopt;
  return r.error().variant();
}

TEST(EnrollmentBackend, APostSendsItsBodyAndHeadersAndReadsTheReply) {
  FixtureBackend backend;
  std::optional<FixtureRequest> seen;
  backend.route("POST", kInstallationPath, [&](const FixtureRequest& request) {
    seen = request;
    return answer(200, R"({"installation":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})" "\n");
  });
  auto reply = post_installation(backend);
  ASSERT_TRUE(reply.ok()) << reply.error().debug();
  ASSERT_TRUE(reply->installation.has_value());
  EXPECT_EQ((*reply->installation)[15], 16);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->body, "{}");
  EXPECT_EQ(seen->headers["authorization"], "Bearer token");
  EXPECT_EQ(seen->headers["content-type"], "application/json");
  EXPECT_EQ(seen->headers["accept"], "*/*");
  EXPECT_EQ(seen->headers.count("cache-control"), 0u);
}

TEST(EnrollmentBackend, RepliesAreJudgedByStatusLimitAndForm) {
  struct Case {
    const char* what;
    FixtureResponse response;
    std::optional<Variant> expected;
  };
  FixtureResponse announced = answer(200, "");
  announced.declared_length_only = 65'537;
  FixtureResponse redirect = answer(302, kNone);
  redirect.headers["location"] = "/elsewhere";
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
  backend.route("POST", kInstallationPath,
                [](const FixtureRequest&) { return answer(200, kNone); });
  struct Case {
    const char* what;
    std::string operation, bearer;
    std::optional<Variant> expected;
  };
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
  EXPECT_EQ(backend.requests_served(), 0u);
  // The largest bearer credential is sent (the fixture's own header limit may then end the
  // exchange, but the client does not refuse it).
  EXPECT_NE(outcome_of(post_installation(backend, "installation", std::string(8'192, 'a'))),
            Variant::Untrusted);
  EXPECT_EQ(outcome_of(post_installation(backend, "installation", std::string(4'096, 'a'))),
            std::nullopt);
  EXPECT_EQ(backend.requests_served(), 1u);
}

TEST(EnrollmentBackend, TheRegisteredDeviceLookupIsBoundedByItsDeadlineAndLimit) {
  FixtureBackend backend;
  const std::string reply = R"({"registered_device_id":"01234567-89ab-cdef-0123-456789abcdef"})";
  std::string body;
  std::optional<FixtureRequest> seen;
  backend.route("GET", std::string(kRegisteredDevicePath), [&](const FixtureRequest& request) {
    seen = request;
    return answer(200, body, true);  // no announced length: the running count must bound it
  });
  auto client = build_enrollment_client(endpoint_of(backend));
  ASSERT_TRUE(client.ok());
  auto get = [&] {
    return run_coroutine(get_backend_json<Registered>(
        *client, std::string(kRegisteredDevicePath), "token",
        std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  };
  body = reply + std::string(4'096 - reply.size(), ' ');
  auto at_limit = get();
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().debug();
  EXPECT_EQ(at_limit->registered_device_id, "01234567-89ab-cdef-0123-456789abcdef");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->headers["cache-control"], "no-store");
  EXPECT_EQ(seen->headers["authorization"], "Bearer token");

  body += " ";
  auto over = get();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), MigrationError::Evidence);

  const auto served = backend.requests_served();
  auto late = run_coroutine(get_backend_json<Registered>(
      *client, std::string(kRegisteredDevicePath), "token", std::chrono::steady_clock::now()));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), MigrationError::Evidence);
  EXPECT_EQ(backend.requests_served(), served);
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
