/*
 * Creates a certificate authority in memory with OpenSSL and issues leaf certificates from it,
 * either with a new key or for a certificate request. make_certificate prepares the parts common
 * to all; the caller then sets the issuer, adds extensions and signs last, because the signature
 * covers everything before it. Steps checked through require abort the process on failure, so
 * callers get no error to handle.
 */
#include "testing/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace quorvan::testing {
namespace {

// One deleter with an overload per OpenSSL type, so every unique_ptr here can share it.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test certificate authority: %s failed\n", what);
    std::abort();
  }
}

std::unique_ptr<EVP_PKEY, Free> make_key() {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's subject key identifier. The certificate takes a
// copy of the extension, so the local one is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  require(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

// Returns a certificate that has no issuer, extensions or signature yet.
std::unique_ptr<X509, Free> make_certificate(EVP_PKEY* key, const std::string& common_name,
                                             long valid_seconds) {
  std::unique_ptr<X509, Free> cert(X509_new());
  require(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 16 bytes of DER; a first byte of 0xff becomes 0x7f,
  // where otherwise a leading zero byte would be added to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts an hour in the past, so a peer whose clock is slightly behind still accepts
  // the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3'600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_seconds);
  // The certificate takes its own reference to the key; the caller keeps its own and can still
  // sign or export with it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The data belongs to the BIO, so it is copied into the string before the BIO is freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the private key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

// The PEM text is stored beside the certificate so that certificate_pem can return a reference,
// valid as long as this state is.
struct TestCertificateAuthority::State {
  std::unique_ptr<EVP_PKEY, Free> key;
  std::unique_ptr<X509, Free> cert;
  std::string pem;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name)
    : state_(std::make_unique<State>()) {
  state_->key = make_key();
  // Valid for one day, 86,400 seconds.
  state_->cert = make_certificate(state_->key.get(), common_name, 86'400);
  X509* cert = state_->cert.get();
  // Self-signed: the certificate's own subject is its issuer, and it is passed as both sides to
  // add_extension.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Leaves refer to this identifier through "keyid", so it has to be present before any are
  // issued.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  require(X509_sign(cert, state_->key.get(), EVP_sha256()) > 0, "CA signature");
  state_->pem = pem_of(cert);
}

// The new authority first generates a key and certificate of its own, which the parsed pair then
// replaces. Text that does not parse, or a key that does not belong to the certificate, aborts.
TestCertificateAuthority TestCertificateAuthority::from_pem(const std::string& certificate_pem,
                                                            const std::string& private_key_pem) {
  TestCertificateAuthority ca;
  std::unique_ptr<BIO, Free> cert_in(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  std::unique_ptr<BIO, Free> key_in(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  ca.state_->cert.reset(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr));
  ca.state_->key.reset(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
  require(ca.state_->cert && ca.state_->key &&
              X509_check_private_key(ca.state_->cert.get(), ca.state_->key.get()) == 1,
          "kept CA");
  // Keeps the caller's text as given instead of encoding the certificate again.
  ca.state_->pem = certificate_pem;
  return ca;
}

// The destructor and moves are defined here because the unique_ptr needs the complete State type
// to delete it.
TestCertificateAuthority::~TestCertificateAuthority() = default;
TestCertificateAuthority::TestCertificateAuthority(TestCertificateAuthority&&) noexcept = default;
TestCertificateAuthority& TestCertificateAuthority::operator=(TestCertificateAuthority&&) noexcept =
    default;

const std::string& TestCertificateAuthority::certificate_pem() const {
  return state_->pem;
}

// Makes a new key pair for each call and returns its private key with the certificate; the
// authority keeps neither.
IssuedIdentity TestCertificateAuthority::issue(const std::string& common_name,
                                               const std::vector<std::string>& ip_names,
                                               const std::vector<std::string>& dns_names,
                                               long valid_seconds) const {
  auto key = make_key();
  auto cert = make_certificate(key.get(), common_name, valid_seconds);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(state_->cert.get()));
  add_extension(cert.get(), state_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), state_->cert.get(), NID_authority_key_identifier, "keyid");
  std::string names;
  for (const auto& ip : ip_names) names += (names.empty() ? "IP:" : ",IP:") + ip;
  for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  if (!names.empty()) add_extension(cert.get(), state_->cert.get(), NID_subject_alt_name, names);
  require(X509_sign(cert.get(), state_->key.get(), EVP_sha256()) > 0, "leaf signature");
  return {pem_of(cert.get()), pem_of(key.get())};
}

// Takes only the public key from the request; the subject is fixed and the names the request asks
// for are not copied. The times are seconds since the Unix epoch.
std::string TestCertificateAuthority::issue_for_request(const std::string& csr_pem,
                                                        const std::string& uri,
                                                        long long not_before,
                                                        long long not_after) const {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  X509_REQ* request = PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr);
  require(request != nullptr, "certificate request");
  std::unique_ptr<EVP_PKEY, Free> key(X509_REQ_get_pubkey(request));
  // The request must be signed by the key it contains, which shows that the requester holds the
  // private half.
  bool signed_ok = key != nullptr && X509_REQ_verify(request, key.get()) == 1;
  X509_REQ_free(request);
  require(signed_ok, "certificate request signature");
  // The zero validity is a placeholder; the next two statements overwrite both times.
  auto cert = make_certificate(key.get(), "quorvan-installation", 0);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(state_->cert.get()));
  add_extension(cert.get(), state_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), state_->cert.get(), NID_authority_key_identifier, "keyid");
  // Limits the certificate to TLS client authentication.
  add_extension(cert.get(), state_->cert.get(), NID_ext_key_usage, "clientAuth");
  add_extension(cert.get(), state_->cert.get(), NID_subject_alt_name, "URI:" + uri);
  require(X509_sign(cert.get(), state_->key.get(), EVP_sha256()) > 0, "leaf signature");
  return pem_of(cert.get());
}

}  // namespace quorvan::testing
