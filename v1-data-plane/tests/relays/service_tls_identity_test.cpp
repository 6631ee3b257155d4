#include "v1_data_plane/relays/service_tls_identity.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/security/tls_identity.hpp"
#include "testing/fixtures/test_ca.hpp"
#include "v1_data_plane/relays/transport_client_context.hpp"

namespace quorvan::v1_data_plane {
namespace {

template <class T>
std::string outcome(const base::Result<T>& result) {
  return result.ok() ? std::string("ok") : result.error().message;
}

TEST(TransportClientContext, Refusals) {
  quorvan::testing::TestCertificateAuthority ca;
  auto leaf = ca.issue("service", {}, {"service.quorvan.test"});
  auto other = ca.issue("other", {}, {"other.quorvan.test"});
  auto roots = std::make_shared<const platform::RelayPeerRoots>(
      platform::RelayPeerRoots{*platform::read_pem_certificates(ca.certificate_pem())});
  const std::string permit(32, '\x33');
  struct Case {
    const char* name;
    std::string chain, key, permit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"good", leaf.certificate_pem, leaf.private_key_pem, permit, "ok"},
      {"zero permit key", leaf.certificate_pem, leaf.private_key_pem, std::string(32, '\0'),
       "empty public key"},
      {"short permit key", leaf.certificate_pem, leaf.private_key_pem, permit.substr(1),
       "permit key size"},
      {"key of another leaf", leaf.certificate_pem, other.private_key_pem, permit,
       "service TLS configuration"},
  };
  for (const auto& c : cases) {
    auto identity = parse_service_tls_identity(c.chain, c.key);
    ASSERT_TRUE(identity.ok()) << c.name;
    auto built = build_transport_client_context(roots, *identity, c.permit);
    const std::string got = built.ok() ? "ok" : built.error().message;
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
  ServiceTlsIdentity empty;
  auto none = build_transport_client_context(roots, empty, permit);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "service certificate");
}

TEST(ServiceTlsIdentity, ChainAndKeyShapes) {
  quorvan::testing::TestCertificateAuthority ca;
  auto leaf = ca.issue("service", {}, {"service.quorvan.test"});
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += leaf.certificate_pem;
  const std::string rsa_key =
      "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {leaf.certificate_pem, leaf.private_key_pem, "ok"},
      {leaf.certificate_pem, rsa_key, "ok"},
      {"", leaf.private_key_pem, "service certificate count"},
      {nine, leaf.private_key_pem, "service certificate count"},
      {leaf.certificate_pem, leaf.certificate_pem + leaf.private_key_pem,
       "one service TLS private key required"},
      {leaf.certificate_pem, leaf.certificate_pem, "service TLS private key required"},
  };
  for (const auto& [chain, key, expected] : cases) {
    EXPECT_EQ(outcome(parse_service_tls_identity(chain, key)), expected) << expected;
  }
  EXPECT_EQ(parse_service_tls_identity(leaf.certificate_pem, rsa_key)->kind, PrivateKeyKind::Pkcs1);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
