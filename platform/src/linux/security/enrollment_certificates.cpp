#include "platform/security/enrollment_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "platform/security/tls_identity.hpp"

namespace quorvan::platform {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The PEM text of a memory BIO with CR LF line ends: the writer gives 64-column lines ending in
// LF, and the request's digest is taken over the text as it is stored and sent.
std::string crlf_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string out;
  if (length <= 0) return out;
  const std::string_view in(data, static_cast<std::size_t>(length));
  // Room for every byte doubled, so the key text is never copied by a regrowth and left behind.
  out.reserve(2 * in.size());
  for (char c : in) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::uint64_t seconds_of(const ASN1_TIME* time, bool& ok) {
  struct tm parts {};
  if (ASN1_TIME_to_tm(time, &parts) != 1) {
    ok = false;
    return 0;
  }
  std::int64_t value = static_cast<std::int64_t>(timegm(&parts));
  if (value < 0) ok = false;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

TlsKeyRequest::~TlsKeyRequest() {
  secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(private_key_pem.data()),
                        private_key_pem.capacity()));
}

base::Result<TlsKeyRequest> generate_tls_key_request() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return base::fail("TLS key generation");
  Owned<X509_REQ> request(X509_REQ_new());
  // A fixed subject: nothing in the request names the device or the installation.
  const std::string name(kEnrollmentRequestSubject);
  bool ok = request && X509_REQ_set_version(request.get(), 0) == 1 &&
            X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request.get()), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                       0) == 1 &&
            X509_REQ_set_pubkey(request.get(), key.get()) == 1 &&
            X509_REQ_sign(request.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return base::fail("certificate request");
  Owned<BIO> csr(BIO_new(BIO_s_mem()));
  Owned<BIO> pkcs8(BIO_new(BIO_s_mem()));
  if (!csr || !pkcs8 || PEM_write_bio_X509_REQ(csr.get(), request.get()) != 1 ||
      PEM_write_bio_PrivateKey(pkcs8.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return base::fail("certificate request");
  }
  TlsKeyRequest out;
  out.csr_pem = crlf_text(csr.get());
  out.private_key_pem = crlf_text(pkcs8.get());
  // The memory BIO held the key text too.
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(pkcs8.get(), &mem);
  if (mem != nullptr) OPENSSL_cleanse(mem->data, mem->max);
  return out;
}

base::Status check_enrollment_leaf_binding(std::string_view certificate_pem, std::string_view uri,
                                           std::uint64_t not_before, std::uint64_t not_after) {
  auto certificates = parse_certificate_pem(certificate_pem, 8);
  if (!certificates) return base::fail(certificates.error());
  // Only the first is examined; bytes after its encoding are not.
  const auto* p = reinterpret_cast<const unsigned char*>(certificates->front().data());
  Owned<X509> parsed(d2i_X509(nullptr, &p, static_cast<long>(certificates->front().size())));
  if (!parsed) return base::fail("enrollment leaf DER");
  X509* leaf = parsed.get();
  int critical = 0;
  Owned<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf, NID_subject_alt_name, &critical, nullptr)));
  if (!names) {
    return base::fail(critical == -2 ? "enrollment SAN binding" : "enrollment SAN");
  }
  if (sk_GENERAL_NAME_num(names.get()) != 1) return base::fail("enrollment SAN binding");
  const GENERAL_NAME* only = sk_GENERAL_NAME_value(names.get(), 0);
  if (only->type != GEN_URI) return base::fail("enrollment SAN binding");
  const ASN1_IA5STRING* text = only->d.uniformResourceIdentifier;
  std::string_view actual(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                          static_cast<std::size_t>(ASN1_STRING_length(text)));
  if (actual != uri) return base::fail("enrollment SAN binding");
  bool ok = true;
  std::uint64_t nb = seconds_of(X509_get0_notBefore(leaf), ok);
  std::uint64_t na = seconds_of(X509_get0_notAfter(leaf), ok);
  if (!ok || nb != not_before || na != not_after) return base::fail("enrollment lifetime binding");
  return {};
}

}  // namespace quorvan::platform
