#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/security/tls_identity.hpp"
#include "testing/fixtures/test_ca.hpp"

namespace quorvan::platform {
namespace {

std::string public_roots() {
  std::ifstream in(std::string(kPublicRootBundle), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string der_of(const std::string& pem) {
  auto certificates = read_pem_certificates(pem);
  EXPECT_TRUE(certificates.ok() && certificates->size() == 1u);
  return certificates.ok() && !certificates->empty() ? certificates->front() : std::string();
}

template <class T>
std::string outcome(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error().message;
}

TEST(RelayPeerRoots, RefusesEmptyUnparsableAndPublicSets) {
  const std::string publics = public_roots();
  auto public_ders = read_pem_certificates(publics);
  ASSERT_TRUE(public_ders.ok() && !public_ders->empty());
  quorvan::testing::TestCertificateAuthority ca("Relay CA");
  quorvan::testing::TestCertificateAuthority other("Other Relay CA");
  const std::string first = der_of(ca.certificate_pem());
  const std::string second = der_of(other.certificate_pem());
  const struct {
    const char* name;
    std::vector<std::string> certificates;
    const char* expected;
  } cases[] = {
      {"empty", {}, "relay peer CA is empty"},
      {"second truncated", {first, second.substr(0, second.size() / 2)},
       "invalid relay peer CA certificate"},
      {"public root among them", {first, public_ders->front()},
       "QUORVAN_V1_PEER_CA contains a public WebPKI root; relay peers must use a private CA"},
      {"private roots", {first, second}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(build_relay_peer_roots(c.certificates, publics)), c.expected) << c.name;
  }
  auto roots = build_relay_peer_roots({second, first}, publics);
  ASSERT_TRUE(roots.ok());
  EXPECT_EQ((*roots)->certificates_der, (std::vector<std::string>{second, first}));
}

TEST(RelayPeerRoots, ComparesKeysNotNames) {
  // A private root that borrows a public root's common name keeps its own key: accepted.
  quorvan::testing::TestCertificateAuthority lookalike("ISRG Root X1");
  EXPECT_EQ(outcome(build_relay_peer_roots({der_of(lookalike.certificate_pem())}, public_roots())),
            "ok");
}

}  // namespace
}  // namespace quorvan::platform
