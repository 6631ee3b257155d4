#include "testing/publisher_signing.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quorvan::testing {

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test publisher: %s failed\n", what);
    std::abort();
  }
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, std::string_view common_name, X509* issuer, EVP_PKEY* issuer_key,
               long serial, bool ca, std::chrono::seconds lifetime) {
  X509* cert = X509_new();
  require(cert != nullptr, "certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(lifetime.count()));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  add_extension(cert, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_extension(cert, signer, NID_key_usage,
                ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  require(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem_of(int (*write)(BIO*, void*), void* item) {
  BIO* bio = BIO_new(BIO_s_mem());
  require(bio != nullptr && write(bio, item) == 1, "PEM writing");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

int write_certificate(BIO* bio, void* cert) {
  return PEM_write_bio_X509(bio, static_cast<X509*>(cert));
}

int write_private_key(BIO* bio, void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                  nullptr);
}

}  // namespace

struct TestPublisher::State {
  EVP_PKEY* root_key = nullptr;
  X509* root = nullptr;
  EVP_PKEY* leaf_key = nullptr;
  X509* leaf = nullptr;
  ~State() {
    X509_free(leaf);
    EVP_PKEY_free(leaf_key);
    X509_free(root);
    EVP_PKEY_free(root_key);
  }
};

TestPublisher::TestPublisher(std::string_view common_name, std::chrono::seconds lifetime)
    : state_(std::make_unique<State>()) {
  state_->root_key = new_key();
  // Each root has its own name so that several publishers can share one roots file.
  static std::atomic<long> made{0};
  const long n = ++made;
  const std::string root_name =
      "Test Publisher Root " + std::to_string(::getpid()) + "-" + std::to_string(n);
  state_->root = new_cert(state_->root_key, root_name, nullptr, nullptr, 2 * n, true, lifetime);
  state_->leaf_key = new_key();
  state_->leaf = new_cert(state_->leaf_key, common_name, state_->root, state_->root_key, 2 * n + 1,
                          false, lifetime);
}

TestPublisher::TestPublisher(std::unique_ptr<State> state) : state_(std::move(state)) {}

base::Result<TestPublisher> TestPublisher::from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::fail("the publisher file cannot be read");
  auto state = std::make_unique<State>();
  state->root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  state->root_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  state->leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  state->leaf_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (state->root == nullptr || state->root_key == nullptr || state->leaf == nullptr ||
      state->leaf_key == nullptr) {
    return base::fail(
        "the publisher file does not hold a root certificate, its key, a signing certificate and "
        "its key");
  }
  if (X509_check_private_key(state->root, state->root_key) != 1 ||
      X509_check_private_key(state->leaf, state->leaf_key) != 1 ||
      X509_check_issued(state->root, state->leaf) != X509_V_OK) {
    ERR_clear_error();
    return base::fail("the publisher file's keys or certificates do not belong together");
  }
  return TestPublisher(std::move(state));
}

std::string TestPublisher::to_pem() const {
  return pem_of(write_certificate, state_->root) + pem_of(write_private_key, state_->root_key) +
         pem_of(write_certificate, state_->leaf) + pem_of(write_private_key, state_->leaf_key);
}

TestPublisher::~TestPublisher() = default;
TestPublisher::TestPublisher(TestPublisher&&) noexcept = default;
TestPublisher& TestPublisher::operator=(TestPublisher&&) noexcept = default;

std::string TestPublisher::root_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, state_->root);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string TestPublisher::sign_detached(std::string_view content) const {
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  CMS_ContentInfo* cms =
      CMS_sign(state_->leaf, state_->leaf_key, nullptr, in, CMS_DETACHED | CMS_BINARY);
  BIO_free(in);
  require(cms != nullptr, "signature");
  BIO* out = BIO_new(BIO_s_mem());
  i2d_CMS_bio(out, cms);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string der(data, static_cast<std::size_t>(len));
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  return der;
}

std::string TestPublisher::leaf_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, state_->leaf);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string TestPublisher::sign_detached_timestamped(std::string_view content) const {
  return sign_timestamped(content, true);
}

std::string TestPublisher::sign_catalog(std::string_view members, bool timestamped) const {
  return sign_timestamped(members, false, timestamped);
}

std::string TestPublisher::sign_timestamped(std::string_view content, bool detached,
                                            bool timestamped) const {
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  CMS_ContentInfo* cms = CMS_sign(state_->leaf, state_->leaf_key, nullptr, in,
                                  (detached ? CMS_DETACHED : 0) | CMS_BINARY);
  BIO_free(in);
  require(cms != nullptr, "signature");
  if (!timestamped) {
    BIO* plain = BIO_new(BIO_s_mem());
    i2d_CMS_bio(plain, cms);
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(plain, &bytes);
    std::string der(bytes, static_cast<std::size_t>(size));
    BIO_free(plain);
    CMS_ContentInfo_free(cms);
    return der;
  }
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
  unsigned char imprint[SHA256_DIGEST_LENGTH];
  SHA256(ASN1_STRING_get0_data(signature), static_cast<std::size_t>(ASN1_STRING_length(signature)),
         imprint);

  TS_TST_INFO* info = TS_TST_INFO_new();
  ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
  TS_MSG_IMPRINT* message = TS_MSG_IMPRINT_new();
  X509_ALGOR* algorithm = X509_ALGOR_new();
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  ASN1_INTEGER_set(serial, 1);
  ASN1_GENERALIZEDTIME* when = ASN1_GENERALIZEDTIME_set(nullptr, ::time(nullptr));
  require(info != nullptr && TS_TST_INFO_set_version(info, 1) == 1 &&
              TS_TST_INFO_set_policy_id(info, policy) == 1 &&
              TS_MSG_IMPRINT_set_algo(message, algorithm) == 1 &&
              TS_MSG_IMPRINT_set_msg(message, imprint, sizeof imprint) == 1 &&
              TS_TST_INFO_set_msg_imprint(info, message) == 1 &&
              TS_TST_INFO_set_serial(info, serial) == 1 && TS_TST_INFO_set_time(info, when) == 1,
          "timestamp info");
  ASN1_OBJECT_free(policy);
  TS_MSG_IMPRINT_free(message);
  X509_ALGOR_free(algorithm);
  ASN1_INTEGER_free(serial);
  ASN1_GENERALIZEDTIME_free(when);
  unsigned char* info_der = nullptr;
  const int info_len = i2d_TS_TST_INFO(info, &info_der);
  TS_TST_INFO_free(info);
  require(info_len > 0, "timestamp info encoding");

  BIO* info_bio = BIO_new_mem_buf(info_der, info_len);
  CMS_ContentInfo* token = CMS_sign(state_->leaf, state_->leaf_key, nullptr, nullptr,
                                    CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP);
  require(token != nullptr &&
              CMS_set1_eContentType(token, OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) == 1 &&
              CMS_final(token, info_bio, nullptr, CMS_BINARY) == 1,
          "timestamp token");
  BIO_free(info_bio);
  OPENSSL_free(info_der);
  unsigned char* token_der = nullptr;
  const int token_len = i2d_CMS_ContentInfo(token, &token_der);
  CMS_ContentInfo_free(token);
  require(
      token_len > 0 && CMS_unsigned_add1_attr_by_NID(signer, NID_id_smime_aa_timeStampToken,
                                                     V_ASN1_SEQUENCE, token_der, token_len) == 1,
      "timestamp attribute");
  OPENSSL_free(token_der);

  BIO* out = BIO_new(BIO_s_mem());
  i2d_CMS_bio(out, cms);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string der(data, static_cast<std::size_t>(len));
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  return der;
}

}  // namespace quorvan::testing
