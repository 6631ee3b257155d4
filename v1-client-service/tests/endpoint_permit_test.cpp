#include "v1_client_service/endpoint_permit.hpp"

#include <gtest/gtest.h>

#include "support/gen2_backend.hpp"
#include "testing/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::run_coroutine;

// Stands in for the transport's parser: a permit of the fixed length carries its record first.
base::Result<ParsedEndpointPermit> parse_fixed_permit(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != FixtureAccountBackend::kPermitBytes) return base::fail("EPB permit length");
  ParsedEndpointPermit parsed;
  parsed.permit.assign(bytes.begin(), bytes.end());
  std::copy_n(bytes.begin(), parsed.endpoint_record.size(), parsed.endpoint_record.begin());
  return parsed;
}

class EndpointPermit : public ::testing::Test {
 protected:
  EndpointPermit() : account(backend) {
    permit.session = testing_support::live_session();
    permit.backend = testing_support::client_of(backend);
    auto& s = permit.session->session;
    s.installation_id[0] = 1;
    s.account_id[0] = 2;
    s.generation = 3;
    binding = {2, s.installation_id, s.account_id, 3};
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 7);
  }
  base::Result<ParsedEndpointPermit> request() {
    return run_coroutine(request_endpoint_permit(permit, record, binding, parse_fixed_permit));
  }
  FixtureBackend backend;
  FixtureAccountBackend account;
  Gen2AccountBackend permit;
  EndpointRecord record{};
  EndpointRecordBinding binding;
};

TEST_F(EndpointPermit, ThePermitMustNameTheRecordSent) {
  auto result = request();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->endpoint_record, record);
  auto sent = account.last_request(FixtureAccountBackend::kEndpointPermit);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->headers.at("authorization"), "Bearer bearer-1");
  // 448 bytes in URL-safe base64 without padding: 598 characters.
  EXPECT_EQ(sent->body.size(), std::string("{\"ticket\":\"\"}").size() + 598);

  account.set_permit_edit([](std::vector<std::uint8_t>& bytes) { bytes[447] ^= 1; });
  auto changed = request();
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message, "backend changed native ticket");
}

TEST_F(EndpointPermit, ARecordOfAnotherSessionSendsNothing) {
  binding.second_binding[0] = 9;
  auto result = request();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "native/backend account session mismatch");
  EXPECT_EQ(backend.requests_served(), 0u);
}

TEST_F(EndpointPermit, EncodingAndBodyBoundsAreExact) {
  const auto with_permit = [](std::string text) { return "{\"permit\":\"" + text + "\"}"; };
  struct Case {
    FixtureRouteKnobs knobs;
    const char* text;
  } cases[] = {
      {FixtureRouteKnobs::replaced(with_permit(std::string(1024, 'A'))), "EPB permit length"},
      {FixtureRouteKnobs::replaced(with_permit(std::string(1025, 'A'))), "permit encoding bound"},
      {FixtureRouteKnobs::padded(4097), "permit response bound"},
      {FixtureRouteKnobs::refuse(502), "backend request refused (HTTP 502)"},
  };
  for (const auto& c : cases) {
    account.set_knobs(FixtureAccountBackend::kEndpointPermit, c.knobs);
    auto result = request();
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().message, c.text);
  }
  account.set_knobs(FixtureAccountBackend::kEndpointPermit, FixtureRouteKnobs::padded(4096));
  EXPECT_TRUE(request().ok());
  account.set_knobs(FixtureAccountBackend::kEndpointPermit,
                    FixtureRouteKnobs::replaced(with_permit("AAAA==")));
  EXPECT_FALSE(request().ok());
}

TEST_F(EndpointPermit, TheProofDeadlineBoundsTheRequest) {
  permit.session->session.proof_deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  account.set_knobs(FixtureAccountBackend::kEndpointPermit, FixtureRouteKnobs::stalled());
  auto result = request();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "deadline has elapsed");
}

TEST(EndpointPermitParser, WithoutTheTransportItFailsClearly) {
  const std::uint8_t bytes[640] = {};
  auto parsed = unavailable_endpoint_permit_parser()(bytes);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message, "relay permit parser not available in this build");
}

}  // namespace
}  // namespace quorvan::v1_client_service
