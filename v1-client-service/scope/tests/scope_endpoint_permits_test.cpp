#include "scope_endpoint_permits.hpp"

#include <gtest/gtest.h>

#include "v1_client_service/host_port_double.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/rigs/gen2_permits.hpp"
#include "testing/run_coroutine.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"

namespace quorvan::v1_client_service {
namespace {

using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::run_coroutine;

std::array<std::uint8_t, 448> record_of(const driver::Epb1& endpoint) {
  std::array<std::uint8_t, 448> out{};
  const auto bytes = driver::encode(endpoint);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(ScopeEndpointPermits, OnlyARefusalsTextNamesAnHttpStatus) {
  const struct {
    const char* failure;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {"backend request refused (HTTP 409)", 409},
      {"backend request refused (HTTP 502)", 502},
      {"backend request refused (HTTP )", std::nullopt},
      {"backend request refused (HTTP 70000)", std::nullopt},
      {"backend request refused (HTTP 40x)", std::nullopt},
      {"permit response bound", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_permit_status(c.failure), c.status) << c.failure;
}

class ScopeBackendPermits : public ::testing::Test {
 protected:
  ScopeBackendPermits() : account(backend) {
    backend_session.session = HostPortDouble::open_session();
    backend_session.backend =
        HostPortDouble::backend_at(backend.host(), backend.port(), backend.ca_pem());
    auto& s = backend_session.session->session;
    s.account_id = endpoint.account;
    s.installation_id = endpoint.account_session;
    s.generation = endpoint.session_value;
    // The backend signs over the record it was sent.
    account.set_permit_edit([this](std::vector<std::uint8_t>& bytes) {
      auto fields = testing::good_permit_fields();
      auto sent = driver::validate_epb(std::span<const std::uint8_t>(bytes).first(448));
      if (sent) fields.endpoint = *sent;
      bytes = signer.sign(fields);
    });
  }
  base::Result<std::vector<std::uint8_t>, v1_gen2_tcp::PermitRefusal> request(
      const std::array<std::uint8_t, 448>& record) {
    auto permits = backend_endpoint_permits(backend_session);
    return run_coroutine(permits(record));
  }
  FixtureBackend backend;
  FixtureAccountBackend account;
  testing::PermitSigner signer;
  Gen2AccountBackend backend_session;
  driver::Epb1 endpoint = testing::good_endpoint_record();
};

TEST_F(ScopeBackendPermits, APermitForTheSessionsRecordPassesTheTransportsReader) {
  auto permit = request(record_of(endpoint));
  ASSERT_TRUE(permit.ok()) << permit.error().text;
  auto read = v1_gen2_tcp::check_relay_permit_shape(*permit);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(driver::encode(read->endpoint), driver::encode(endpoint));

  // The backend's own bytes without a window are the reader's refusal, not a permit.
  account.set_permit_edit({});
  auto unsigned_permit = request(record_of(endpoint));
  ASSERT_FALSE(unsigned_permit.ok());
  EXPECT_EQ(unsigned_permit.error().text, "EPB lease/sequence");
  EXPECT_EQ(unsigned_permit.error().http_status, 0);
}

TEST_F(ScopeBackendPermits, ARefusalKeepsItsStatusAndAForeignRecordSendsNothing) {
  account.set_knobs(FixtureAccountBackend::kEndpointPermit, FixtureRouteKnobs::refuse(409));
  auto refused = request(record_of(endpoint));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "backend request refused (HTTP 409)");
  EXPECT_EQ(refused.error().http_status, 409);

  const auto served = backend.requests_served();
  backend_session.session->session.account_id[0] ^= 1;
  auto mismatch = request(record_of(endpoint));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text, "native/backend account session mismatch");
  auto broken = request(std::array<std::uint8_t, 448>{});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(backend.requests_served(), served);
}

}  // namespace
}  // namespace quorvan::v1_client_service
