// The issued client identity is checked as a whole before anything relies on it: each rule is
// broken in turn on one good identity (a CA, its client leaf and the leaf's key).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "base/hex.hpp"
#include "platform/security/tls_identity.hpp"
#include "testing/fixtures/test_ca.hpp"

namespace quorvan::platform {
namespace {

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// `der` as one PEM object of `label`, in lines of 64 characters.
std::string pem_object(const std::string& label, const std::string& der) {
  const std::string body = base::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
  std::string out = "-----BEGIN " + label + "-----\n";
  for (std::size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

// Text outside every PEM section, which the reader skips: `text` grown to exactly `size` bytes.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, '#');
  text.back() = '\n';
  return text;
}

struct Identity {
  std::string ca, chain, key;
  std::optional<std::uint64_t> at;  // the current time when none
};

std::string outcome(const Identity& i) {
  auto digest = i.at ? load_relay_client_identity_at(i.ca, i.chain, i.key, *i.at)
                     : load_relay_client_identity(i.ca, i.chain, i.key);
  return digest.ok() ? "ok" : digest.error().message;
}

TEST(IssuedIdentityCheck, EachRuleRefusesWithItsOwnText) {
  quorvan::testing::TestCertificateAuthority ca("Service CA");
  quorvan::testing::TestCertificateAuthority other("Other CA");
  const auto leaf = ca.issue("service", {}, {"service.quorvan.test"});
  const auto expired = ca.issue("service", {}, {}, -10);
  const auto foreign = other.issue("service", {}, {});
  const Identity good{ca.certificate_pem(), leaf.certificate_pem, leaf.private_key_pem, {}};
  const std::string leaf_der = read_pem_certificates(leaf.certificate_pem)->front();

  const struct {
    const char* name;
    std::function<void(Identity&)> change;
    const char* expected;
  } cases[] = {
      {"the good identity", [](Identity&) {}, "ok"},
      {"sixteen CA certificates", [&](Identity& i) { i.ca = repeat(i.ca, 16); }, "ok"},
      {"inputs at their bounds",
       [&](Identity& i) {
         i.ca = padded(i.ca, 262'144);
         i.chain = padded(i.chain, 262'144);
         i.key = padded(i.key, 65'536);
       },
       "ok"},
      {"an empty CA", [](Identity& i) { i.ca.clear(); }, "issued identity input bounds"},
      {"a chain one byte long", [](Identity& i) { i.chain = padded(i.chain, 262'145); },
       "issued identity input bounds"},
      {"a key one byte long", [](Identity& i) { i.key = padded(i.key, 65'537); },
       "issued identity input bounds"},
      {"seventeen CA certificates", [&](Identity& i) { i.ca = repeat(i.ca, 17); },
       "issued certificate count"},
      {"nine chain certificates", [&](Identity& i) { i.chain = repeat(i.chain, 9); },
       "issued certificate count"},
      {"a CA text of no certificate", [](Identity& i) { i.ca = "no certificate here\n"; },
       "issued certificate count"},
      {"a chain holding its key", [&](Identity& i) { i.chain += i.key; },
       "certificate input contains another PEM object"},
      {"a certificate that does not parse",
       [](Identity& i) { i.chain = pem_object("CERTIFICATE", "not a certificate"); },
       "issued identity certificate DER"},
      {"a stray byte after the certificate",
       [&](Identity& i) { i.chain = pem_object("CERTIFICATE", leaf_der + '\0'); },
       "issued identity CA/chain time"},
      {"an expired leaf", [&](Identity& i) { i.chain = expired.certificate_pem; },
       "issued identity CA/chain time"},
      {"a check time past the CA's end", [](Identity& i) { i.at = 253'402'300'799; },
       "issued identity CA/chain time"},
      {"a check time no certificate can express",
       [](Identity& i) { i.at = std::numeric_limits<std::uint64_t>::max(); },
       "issued identity check time"},
      {"the key twice", [](Identity& i) { i.key += i.key; }, "exactly one private key required"},
      {"a key file of one unknown section",
       [](Identity& i) { i.key = pem_object("SOMETHING ELSE", "x"); },
       "exactly one private key required"},
      {"a key file holding a certificate", [](Identity& i) { i.key = i.chain; },
       "private key PEM required"},
      {"another leaf's key", [&](Identity& i) { i.key = expired.private_key_pem; },
       "issued identity key mismatch"},
      {"a leaf of another CA",
       [&](Identity& i) {
         i.chain = foreign.certificate_pem;
         i.key = foreign.private_key_pem;
       },
       "issued identity chain"},
  };
  for (const auto& c : cases) {
    Identity identity = good;
    c.change(identity);
    EXPECT_EQ(outcome(identity), c.expected) << c.name;
  }

  auto digest = load_relay_client_identity(good.ca, good.chain, good.key);
  ASSERT_TRUE(digest.ok()) << digest.error().message;
  EXPECT_EQ(*digest, sha256(leaf_der));
}

}  // namespace
}  // namespace quorvan::platform
