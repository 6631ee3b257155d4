/*
 * Tests the cache of TLS client configurations for relays, keyed by an ordered list of root
 * certificates, and then the configurations it hands out. Cache tests compare shared pointers: the
 * same pointer means a hit, a different one means a new build. The cache outlives a single test,
 * so each test makes its own certificate authorities and fills the cache with its own entries. The
 * last test runs real handshakes in memory to show that the roots and the expected host name are
 * both enforced.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "platform/security/tls_identity.hpp"
#include "testing/fixtures/test_ca.hpp"
#include "v1_data_plane/route_sets/route_set_relay_tls.hpp"

namespace quorvan::v1_data_plane {
namespace {

// Makes a new authority and returns the first certificate read from its PEM text. A failure is
// recorded in the test and yields an empty string.
std::string fresh_root(const std::string& name) {
  quorvan::testing::TestCertificateAuthority authority(name);
  auto der = platform::read_pem_certificates(authority.certificate_pem());
  EXPECT_TRUE(der.ok());
  return der.ok() && !der->empty() ? der->front() : std::string();
}

// Returns null after recording a failure, so callers that dereference the result assert on it
// first.
std::shared_ptr<const RelayTlsConfig> config_for(const std::vector<std::string>& roots) {
  auto config = cached_relay_tls_config(roots);
  EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().message);
  return config.ok() ? *config : nullptr;
}

TEST(RelayTlsCache, SameRootsShareOneConfigurationAndOrderMatters) {
  auto a = fresh_root("Root A");
  auto b = fresh_root("Root B");
  auto first = config_for({a, b});
  // Without this check two failed lookups would both be null and compare equal.
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(config_for({a, b}), first);
  EXPECT_NE(config_for({b, a}), first);
  EXPECT_EQ(config_for({a, b}), first);
}

// The cache holds four root sets and evicts in order of insertion. Roots 0 to 3 fill it, and root
// 4 pushes out root 0 although root 0 was looked up just before.
TEST(RelayTlsCache, FifthRootSetEvictsTheOldestEvenIfUsed) {
  std::vector<std::string> roots;
  for (int i = 0; i < 5; ++i) roots.push_back(fresh_root("Root " + std::to_string(i)));
  auto oldest = config_for({roots[0]});
  auto second = config_for({roots[1]});
  config_for({roots[2]});
  config_for({roots[3]});
  EXPECT_EQ(config_for({roots[0]}), oldest);  // a hit does not move the entry
  config_for({roots[4]});
  // Root 1 has to be checked before root 0: looking up the evicted root 0 inserts it again, which
  // pushes out root 1 as the next oldest.
  EXPECT_EQ(config_for({roots[1]}), second);
  // The test still owns the old configuration, so a rebuilt one cannot land at the same address
  // and pass for a hit.
  EXPECT_NE(config_for({roots[0]}), oldest);
}

TEST(RelayTlsCache, UnparsableRootFailsAndCachesNothing) {
  std::vector<std::string> roots;
  for (int i = 0; i < 4; ++i) roots.push_back(fresh_root("Kept " + std::to_string(i)));
  std::vector<std::shared_ptr<const RelayTlsConfig>> kept;
  // Four entries fill the cache. Had the failing call below stored anything, the first of them
  // would be gone and its lookup would return a new pointer.
  for (const auto& root : roots) kept.push_back(config_for({root}));
  auto broken = cached_relay_tls_config({roots[0], std::string("not a certificate")});
  EXPECT_FALSE(broken.ok());
  for (std::size_t i = 0; i < roots.size(); ++i) EXPECT_EQ(config_for({roots[i]}), kept[i]) << i;
}

TEST(RelayTlsCache, OffersTheRelaySuitesInOrderAndCachesSessions) {
  auto config = config_for({fresh_root("Suites")});
  ASSERT_NE(config, nullptr);
  const std::vector<std::string> expected = {
      "TLS_AES_256_GCM_SHA384",
      "TLS_AES_128_GCM_SHA256",
      "TLS_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"};
  std::vector<std::string> offered;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(config->native_handle());
  // OpenSSL lists the TLS 1.3 suites ahead of the TLS 1.2 ones, and the standard names make the
  // list comparable with the expected one.
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    offered.emplace_back(SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  EXPECT_EQ(offered, expected);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(config->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(config->native_handle()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(config->native_handle()), SSL_SESS_CACHE_CLIENT);
  EXPECT_EQ(SSL_CTX_sess_get_cache_size(config->native_handle()), 256);
}

// Runs a handshake in memory between a server holding `identity` and a client using `config`
// that expects the server name "relay.test"; true when both ends complete it.
bool handshake(const quorvan::testing::IssuedIdentity& identity, const RelayTlsConfig& config) {
  SSL_CTX* server_context = SSL_CTX_new(TLS_server_method());
  // The memory BIOs read straight from the identity's strings without copying, so the identity
  // must outlive them.
  BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(),
                                  static_cast<int>(identity.certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity.private_key_pem.data(),
                                 static_cast<int>(identity.private_key_pem.size()));
  X509* certificate = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The context takes its own references to the certificate and the key, which is why both are
  // still freed at the end.
  SSL_CTX_use_certificate(server_context, certificate);
  SSL_CTX_use_PrivateKey(server_context, key);
  SSL* server = SSL_new(server_context);
  SSL* client = SSL_new(config.native_handle());
  // Makes certificate verification fail when the certificate does not carry this name.
  SSL_set1_host(client, "relay.test");
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  // A size of 0 selects the default buffer size. What one end writes becomes readable at the
  // other, so no sockets are needed.
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  // The SSL object takes over the BIO, passed here for both reading and writing, and SSL_free
  // releases it. Freeing client_end or server_end separately would be a double free.
  SSL_set_bio(client, client_end, client_end);
  SSL_set_bio(server, server_end, server_end);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool client_done = false;
  bool server_done = false;
  // The two ends take turns, because each stops with WANT_READ until the other has written. Any
  // other error ends the loop, and the round limit stops a handshake that makes no progress.
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    if (!client_done) {
      int r = SSL_do_handshake(client);
      if (r == 1) client_done = true;
      else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) break;
    }
    if (!server_done) {
      int r = SSL_do_handshake(server);
      if (r == 1) server_done = true;
      else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) break;
    }
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(server_context);
  X509_free(certificate);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  // A failed handshake leaves entries in the thread's error queue, where a later SSL_get_error
  // could mistake them for its own.
  ERR_clear_error();
  return client_done && server_done;
}

TEST(RelayTlsCache, VerifiesAgainstExactlyTheGivenRoots) {
  quorvan::testing::TestCertificateAuthority relay_ca("Relay CA");
  quorvan::testing::TestCertificateAuthority other_ca("Other CA");
  auto identity = relay_ca.issue("relay.test", {}, {"relay.test"});
  auto relay_root = platform::read_pem_certificates(relay_ca.certificate_pem());
  auto other_root = platform::read_pem_certificates(other_ca.certificate_pem());
  ASSERT_TRUE(relay_root.ok() && other_root.ok());
  auto trusting = config_for({relay_root->front()});
  auto stranger = config_for({other_root->front()});
  ASSERT_NE(trusting, nullptr);
  ASSERT_NE(stranger, nullptr);
  EXPECT_TRUE(handshake(identity, *trusting));
  EXPECT_FALSE(handshake(identity, *stranger));
  // The issuer is trusted here, so the wrong host name alone makes the handshake fail.
  EXPECT_FALSE(handshake(relay_ca.issue("elsewhere.test", {}, {"elsewhere.test"}), *trusting));
}

}  // namespace
}  // namespace quorvan::v1_data_plane
