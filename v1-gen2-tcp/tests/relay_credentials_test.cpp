// The running service's relay credentials over its transport client context: the context's own
// TLS configuration, its permit key, and the digest of the leaf it presents, which is the one
// the credentials built from the same chain and key carry.
#include "v1_gen2_tcp/relay_credentials.hpp"

#include <gtest/gtest.h>

#include "platform/security/crypto.hpp"
#include "platform/security/tls_identity.hpp"
#include "testing/required.hpp"
#include "testing/fixtures/test_ca.hpp"
#include "v1_data_plane/relays/transport_client_context.hpp"

namespace quorvan::v1_gen2_tcp {
namespace {

struct Transport {
  testing::TestCertificateAuthority ca;
  testing::TestCertificateAuthority relay_ca{"Quorvan Test Relay CA"};
  testing::IssuedIdentity leaf = ca.issue("route service", {}, {"service.quorvan.test"});
  std::shared_ptr<const v1_data_plane::TransportClientContext> context;

  Transport() {
    auto identity =
        v1_data_plane::parse_service_tls_identity(leaf.certificate_pem, leaf.private_key_pem);
    quorvan::testing::required(identity);
    auto read_roots = platform::read_pem_certificates(relay_ca.certificate_pem());
    quorvan::testing::required(read_roots);
    auto roots = std::make_shared<const platform::RelayPeerRoots>(
        platform::RelayPeerRoots{*read_roots});
    auto built =
        v1_data_plane::build_transport_client_context(roots, *identity, std::string(32, '\x33'));
    quorvan::testing::required(built);
    context = std::move(built).value();
  }
};

TEST(RelayCredentialsFromTransport, TheyShareTheContextsConfigurationAndNameItsLeaf) {
  Transport t;
  auto derived = relay_credentials_from_transport(*t.context);
  ASSERT_TRUE(derived.ok()) << derived.error().message;
  EXPECT_EQ(derived->tls->native_handle(), t.context->tls->native_handle());
  const auto chain = platform::read_pem_certificates(t.leaf.certificate_pem);
  ASSERT_TRUE(chain.ok());
  auto built =
      build_relay_credentials(*platform::read_pem_certificates(t.relay_ca.certificate_pem()),
                              *chain, t.leaf.private_key_pem, t.context->permit_key);
  ASSERT_TRUE(built.ok()) << built.error().message;
  EXPECT_EQ(derived->service_certificate, built->service_certificate);
  EXPECT_EQ(derived->service_certificate, platform::sha256(chain->front()));
  ASSERT_TRUE(derived->verifier);
  // The credentials hold their own reference: the context's configuration outlives them, and
  // credentials made again still work.
  derived = base::fail(std::string("dropped"));
  auto again = relay_credentials_from_transport(*t.context);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->tls->native_handle(), t.context->tls->native_handle());
}

TEST(RelayCredentialsFromTransport, Refusals) {
  Transport t;
  v1_data_plane::TransportClientContext without_tls = *t.context;
  without_tls.tls.reset();
  auto none = relay_credentials_from_transport(without_tls);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "service TLS configuration");
  // A configuration that presents no client certificate names no leaf.
  v1_data_plane::TransportClientContext without_leaf = *t.context;
  auto anonymous = v1_data_plane::cached_relay_tls_config(t.context->roots->certificates_der);
  ASSERT_TRUE(anonymous.ok()) << anonymous.error().message;
  without_leaf.tls = std::move(anonymous).value();
  auto no_leaf = relay_credentials_from_transport(without_leaf);
  ASSERT_FALSE(no_leaf.ok());
  EXPECT_EQ(no_leaf.error().message, "service TLS configuration");
  v1_data_plane::TransportClientContext zero_key = *t.context;
  zero_key.permit_key = {};
  auto zero = relay_credentials_from_transport(zero_key);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "empty public key");
}

}  // namespace
}  // namespace quorvan::v1_gen2_tcp
