#include "v1_client_service/endpoint_permit.hpp"

#include <gtest/gtest.h>

#include "support/gen2_backend.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/rigs/gen2_permits.hpp"
#include "testing/run_coroutine.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::run_coroutine;

EndpointRecord record_of(const driver::Epb1& endpoint) {
  EndpointRecord out{};
  const auto bytes = driver::encode(endpoint);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(EndpointPermitReader, TheTransportsReaderTakesTheEmbeddedRecord) {
  testing::PermitSigner signer;
  auto fields = testing::good_permit_fields();
  auto parsed = parse_endpoint_permit(signer.sign(fields));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->permit.size(), v1_gen2_tcp::kRelayPermitBytes);
  EXPECT_EQ(parsed->endpoint_record, record_of(fields.endpoint));

  auto bytes = signer.sign(fields);
  bytes.pop_back();
  auto short_permit = parse_endpoint_permit(bytes);
  ASSERT_FALSE(short_permit.ok());
  EXPECT_EQ(short_permit.error().message, "EPB permit length");
  fields.exit_incarnation = {};
  auto no_identity = parse_endpoint_permit(signer.sign(fields));
  ASSERT_FALSE(no_identity.ok());
  EXPECT_EQ(no_identity.error().message, "EPB TLS identity");
}

class EndpointPermit : public ::testing::Test {
 protected:
  EndpointPermit() : account(backend) {
    permit.session = testing_support::live_session();
    permit.backend = testing_support::client_of(backend);
    auto& s = permit.session->session;
    // The driver's record names the session's account, then its installation.
    s.account_id = endpoint.account;
    s.installation_id = endpoint.account_session;
    s.generation = endpoint.session_value;
    binding = {endpoint.authority, endpoint.account, endpoint.account_session,
               endpoint.session_value};
    record = record_of(endpoint);
    // The backend signs a permit over the record it was sent.
    account.set_permit_edit([this](std::vector<std::uint8_t>& bytes) { sign_sent(bytes); });
  }
  void sign_sent(std::vector<std::uint8_t>& bytes) const {
    auto fields = testing::good_permit_fields();
    auto sent = driver::validate_epb(std::span<const std::uint8_t>(bytes).first(448));
    if (sent) fields.endpoint = *sent;
    bytes = signer.sign(fields);
  }
  base::Result<ParsedEndpointPermit> request() {
    return run_coroutine(request_endpoint_permit(permit, record, binding));
  }
  FixtureBackend backend;
  FixtureAccountBackend account;
  testing::PermitSigner signer;
  Gen2AccountBackend permit;
  driver::Epb1 endpoint = testing::good_endpoint_record();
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

  // A well-formed permit, signed, over another valid endpoint record.
  account.set_permit_edit([this](std::vector<std::uint8_t>& bytes) {
    auto fields = testing::good_permit_fields();
    fields.endpoint.flow += 1;
    bytes = signer.sign(fields);
  });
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
  auto at_bound = request();
  EXPECT_TRUE(at_bound.ok()) << at_bound.error().message;
  account.set_knobs(FixtureAccountBackend::kEndpointPermit,
                    FixtureRouteKnobs::replaced(with_permit("AAAA==")));
  EXPECT_FALSE(request().ok());
}

TEST_F(EndpointPermit, TheProofDeadlineBoundsTheRequest) {
  permit.session->session.set_proof_deadline(std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(500));
  account.set_knobs(FixtureAccountBackend::kEndpointPermit, FixtureRouteKnobs::stalled());
  auto result = request();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "deadline has elapsed");
}

}  // namespace
}  // namespace quorvan::v1_client_service
