// The enrollment request and key as they are stored and sent: PEM with 64-column lines ending in
// CR LF, a PKCS#10 request under the fixed subject with an empty attribute set, signed by a fresh
// P-256 key.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/enrollment_certificates.hpp"
#include "testing/fixtures/test_ca.hpp"

namespace quorvan::platform {
namespace {

// The lines of a PEM text, each of which must end in CR LF.
std::vector<std::string> crlf_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    EXPECT_NE(end, std::string_view::npos) << "a last line without a line end";
    if (end == std::string_view::npos) break;
    EXPECT_TRUE(end > 0 && text[end - 1] == '\r') << "a line ending in LF alone";
    lines.emplace_back(text.substr(0, end > 0 ? end - 1 : 0));
    text.remove_prefix(end + 1);
  }
  return lines;
}

void expect_pem_form(std::string_view text, const std::string& label) {
  const auto lines = crlf_lines(text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----");
  EXPECT_EQ(lines.back(), "-----END " + label + "-----");
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find('\r'), std::string::npos);
    // Every base64 line but the last is full.
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    } else {
      EXPECT_LE(lines[i].size(), 64u);
      EXPECT_GT(lines[i].size(), 0u);
    }
  }
}

struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

TEST(EnrollmentRequest, RequestAndKeyArePemWithCrLfLinesOf64Columns) {
  auto made = generate_tls_key_request();
  ASSERT_TRUE(made.ok()) << made.error().message;
  expect_pem_form(made->csr_pem, "CERTIFICATE REQUEST");
  expect_pem_form(made->private_key_pem, "PRIVATE KEY");

  std::unique_ptr<BIO, Free> in(
      BIO_new_mem_buf(made->csr_pem.data(), static_cast<int>(made->csr_pem.size())));
  std::unique_ptr<X509_REQ, Free> request(
      PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(request);
  EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
  EXPECT_EQ(X509_REQ_get_attr_count(request.get()), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_ecdsa_with_SHA256);
  // The subject is one common name, the fixed text.
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  char common_name[128] = {};
  ASSERT_GT(X509_NAME_get_text_by_NID(subject, NID_commonName, common_name, sizeof common_name), 0);
  EXPECT_EQ(std::string_view(common_name), kEnrollmentRequestSubject);
  std::unique_ptr<EVP_PKEY, Free> key(X509_REQ_get_pubkey(request.get()));
  ASSERT_TRUE(key);
  char group[64] = {};
  std::size_t group_length = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_length), 1);
  EXPECT_EQ(std::string_view(group, group_length), "prime256v1");
  EXPECT_EQ(X509_REQ_verify(request.get(), key.get()), 1);

  // The key text holds the private half of that same key.
  std::unique_ptr<BIO, Free> key_in(BIO_new_mem_buf(
      made->private_key_pem.data(), static_cast<int>(made->private_key_pem.size())));
  std::unique_ptr<EVP_PKEY, Free> private_key(
      PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(private_key);
  EXPECT_EQ(EVP_PKEY_eq(private_key.get(), key.get()), 1);

  auto again = generate_tls_key_request();
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->csr_pem, made->csr_pem);
  EXPECT_NE(again->private_key_pem, made->private_key_pem);
}

// An issued leaf is bound to its request only by its one URI name and its exact window.
TEST(EnrollmentLeafBinding, OnlyTheOneUriNameAndTheExactWindowPass) {
  quorvan::testing::TestCertificateAuthority ca("Enrollment CA");
  auto request = generate_tls_key_request();
  ASSERT_TRUE(request.ok());
  const std::string urn = "urn:quorvan:gen2:identity:1:0f";
  constexpr long long kFrom = 1'900'000'000;
  constexpr long long kTo = 1'900'086'400;
  // The authority takes the alternative names as extension text, so a list names several.
  const struct {
    const char* what;
    std::string names;
    long long from;
    long long to;
    const char* expected;
  } cases[] = {
      {"the bound leaf", urn, kFrom, kTo, "ok"},
      {"a second URI", urn + ",URI:urn:quorvan:gen2:identity:1:aa", kFrom, kTo,
       "enrollment SAN binding"},
      {"a DNS name beside it", urn + ",DNS:installation.quorvan.test", kFrom, kTo,
       "enrollment SAN binding"},
      {"another URI", "urn:quorvan:gen2:identity:1:aa", kFrom, kTo, "enrollment SAN binding"},
      {"a window begun a second late", urn, kFrom + 1, kTo, "enrollment lifetime binding"},
      {"a window ended a second early", urn, kFrom, kTo - 1, "enrollment lifetime binding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string leaf = ca.issue_for_request(request->csr_pem, c.names, c.from, c.to);
    auto bound = check_enrollment_leaf_binding(leaf, urn, kFrom, kTo);
    EXPECT_EQ(bound.ok() ? std::string("ok") : bound.error().message, c.expected);
  }
  auto none = check_enrollment_leaf_binding("", urn, kFrom, kTo);
  EXPECT_FALSE(none.ok());
}

}  // namespace
}  // namespace quorvan::platform
