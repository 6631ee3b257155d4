#pragma once

// A certificate authority made at test time: a fresh P-256 key and a self-signed certificate,
// issuing server or client certificates. Nothing of it is ever written into the repository.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvan::testing {

struct IssuedIdentity {
  std::string certificate_pem;  // leaf only
  std::string private_key_pem;  // PKCS#8
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& common_name = "Quorvan Test CA");
  // An authority made earlier and kept as its certificate and private key PEM (a build's own CA).
  static TestCertificateAuthority from_pem(const std::string& certificate_pem,
                                           const std::string& private_key_pem);
  ~TestCertificateAuthority();
  TestCertificateAuthority(TestCertificateAuthority&&) noexcept;
  TestCertificateAuthority& operator=(TestCertificateAuthority&&) noexcept;

  const std::string& certificate_pem() const;
  // A leaf for `common_name` with the given IP address and DNS name alternatives, valid from an
  // hour ago for `valid_seconds` (negative: already expired).
  IssuedIdentity issue(const std::string& common_name, const std::vector<std::string>& ip_names,
                       const std::vector<std::string>& dns_names,
                       long valid_seconds = 86'400) const;
  // A client leaf for the key of a certificate signing request, whose one alternative name is
  // the URI `uri`, valid exactly from `not_before` to `not_after` (seconds since 1970).
  std::string issue_for_request(const std::string& csr_pem, const std::string& uri,
                                long long not_before, long long not_after) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvan::testing
