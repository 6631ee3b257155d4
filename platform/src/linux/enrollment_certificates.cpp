/*
 * Makes the key and certificate request of an installation and judges the certificates issued for
 * it. verify_issued_chain_at ties a chain to given authorities, a private key and a point in time,
 * while check_enrollment_leaf_binding compares the leaf's URI name and lifetime with expected
 * values. Both take the first certificate of the PEM text as the leaf, so its order matters. The
 * functions share no state, and OpenSSL objects sit in Owned so that early returns release them.
 */
#include "platform/enrollment_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "base/hex.hpp"

namespace quorvan::platform {

namespace {

// One deleter with an overload per OpenSSL type, so Owned picks the matching free function at
// compile time.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  // Frees the stack and also drops one reference on each certificate in it, so whatever is pushed
  // must bring a reference of its own.
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

constexpr std::size_t kPemLimit = 262'144;
constexpr std::size_t kKeyLimit = 65'536;
constexpr std::size_t kCertificateLimit = 16;

// The BIO reads the caller's text in place without copying it, so the text must outlive the BIO.
Owned<BIO> memory_bio(std::string_view text) {
  return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Reads until no further certificate comes, be it at the end of the text or at a block that does
// not parse. The bound lets one more than kCertificateLimit through: a caller that sees 17 knows
// there were too many, which a list cut at 16 would hide.
std::vector<Owned<X509>> read_certificates(std::string_view pem) {
  std::vector<Owned<X509>> out;
  auto bio = memory_bio(pem);
  if (!bio) return out;
  while (out.size() <= kCertificateLimit) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    out.emplace_back(cert);
  }
  return out;
}

// Counts the PEM objects of the key text and reads the private key when there is exactly one.
base::Result<Owned<EVP_PKEY>> read_single_key(std::string_view key_pem) {
  auto bio = memory_bio(key_pem);
  std::size_t objects = 0;
  bool private_key = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    ++objects;
    std::string_view kind(name);
    // Holds the kind of the last object read, which is enough because any count other than one is
    // refused below.
    private_key = kind == "PRIVATE KEY" || kind == "EC PRIVATE KEY" || kind == "RSA PRIVATE KEY";
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The decoded bytes may be the key itself, so they are cleared before the memory is returned.
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
  if (objects != 1) return base::fail("exactly one private key required");
  if (!private_key) return base::fail("private key PEM required");
  // Counting has consumed the first BIO, so parsing needs a new one over the same text.
  auto again = memory_bio(key_pem);
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(again.get(), nullptr, nullptr, nullptr));
  if (!key) return base::fail("private key PEM required");
  return key;
}

Sha256Digest der_digest(X509* cert) {
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  Sha256Digest digest =
      sha256(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length > 0 ? length : 0)));
  OPENSSL_free(der);
  return digest;
}

// The flag is cleared on failure and never set, so one flag can collect the outcome of several
// calls. A time before 1970 clears it too, since it has no unsigned value.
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
  // Covers the capacity and not just the length, so bytes left behind the end of the text are
  // wiped as well.
  secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(private_key_pem.data()),
                        private_key_pem.capacity()));
}

base::Result<TlsKeyRequest> generate_tls_key_request(
    const std::array<std::uint8_t, 16>& installation) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return base::fail("TLS key generation");
  Owned<X509_REQ> request(X509_REQ_new());
  std::string name = "quorvan-installation-" + base::hex_encode(installation);
  // The order counts: the signature covers the version, subject and public key, so signing comes
  // last. X509_REQ_sign returns the signature's size, hence the test for more than zero.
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
  out.csr_pem = bio_text(csr.get());
  out.private_key_pem = bio_text(pkcs8.get());
  // The memory BIO held the key text too.
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(pkcs8.get(), &mem);
  // The size used is the buffer's allocated size, which also covers room beyond the text.
  if (mem != nullptr) OPENSSL_cleanse(mem->data, mem->max);
  return out;
}

// Returns the SHA-256 of the leaf's DER form once bounds, times, key and chain have all passed.
// The cheap size checks come first, so oversized text is never parsed.
base::Result<Sha256Digest> verify_issued_chain_at(std::string_view ca_pem,
                                                  std::string_view certificate_pem,
                                                  std::string_view key_pem,
                                                  std::uint64_t unix_time) {
  if (ca_pem.empty() || ca_pem.size() > kPemLimit || certificate_pem.empty() ||
      certificate_pem.size() > kPemLimit || key_pem.empty() || key_pem.size() > kKeyLimit ||
      unix_time > static_cast<std::uint64_t>(INT64_MAX)) {
    return base::fail("issued identity input bounds");
  }
  auto authorities = read_certificates(ca_pem);
  auto chain = read_certificates(certificate_pem);
  if (authorities.empty() || authorities.size() > kCertificateLimit || chain.empty() ||
      chain.size() > 8) {
    return base::fail("issued identity input bounds");
  }
  auto key = read_single_key(key_pem);
  if (!key) return base::fail(key.error());
  auto at = static_cast<time_t>(unix_time);
  for (const auto* list : {&authorities, &chain}) {
    for (const auto& cert : *list) {
      // X509_cmp_time gives -1 for a time earlier than or equal to the one asked about. With at =
      // 1000, a notBefore of 1000 is accepted and a notAfter of 1000 is refused. Each supplied
      // certificate is tested, so one expired authority refuses the input even if the chain does
      // not need it.
      if (X509_cmp_time(X509_get0_notBefore(cert.get()), &at) > 0 ||
          X509_cmp_time(X509_get0_notAfter(cert.get()), &at) < 0) {
        return base::fail("issued identity CA/chain time");
      }
    }
  }
  if (X509_check_private_key(chain.front().get(), key->get()) != 1) {
    return base::fail("issued identity key mismatch");
  }
  // The context only points at the store and the stack. It is declared after them and is therefore
  // destroyed before them.
  Owned<X509_STORE> store(X509_STORE_new());
  Owned<STACK_OF(X509)> intermediates(sk_X509_new_null());
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!store || !intermediates || !ctx) return base::fail("issued identity chain");
  for (const auto& cert : authorities) X509_STORE_add_cert(store.get(), cert.get());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // Both the chain list and the stack release this certificate, so the stack needs its own
    // reference. X509_STORE_add_cert above takes one by itself.
    X509_up_ref(chain[i].get());
    sk_X509_push(intermediates.get(), chain[i].get());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), chain.front().get(), intermediates.get()) != 1) {
    return base::fail("issued identity chain");
  }
  // Validity is judged at the caller's time instead of the system clock.
  X509_STORE_CTX_set_time(ctx.get(), 0, at);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(ctx.get()) != 1) return base::fail("issued identity chain");
  return der_digest(chain.front().get());
}

base::Status check_enrollment_leaf_binding(std::string_view certificate_pem, std::string_view uri,
                                           std::uint64_t not_before, std::uint64_t not_after) {
  auto certificates = read_certificates(certificate_pem);
  if (certificates.empty()) return base::fail("enrollment leaf DER");
  X509* leaf = certificates.front().get();
  int critical = 0;
  Owned<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf, NID_subject_alt_name, &critical, nullptr)));
  if (!names) {
    // OpenSSL sets critical to -2 when the extension occurs more than once and to -1 when it is
    // absent, so a repeated name counts as a wrong binding and not as a missing one.
    return base::fail(critical == -2 ? "enrollment SAN binding" : "enrollment SAN");
  }
  if (sk_GENERAL_NAME_num(names.get()) != 1) return base::fail("enrollment SAN binding");
  const GENERAL_NAME* only = sk_GENERAL_NAME_value(names.get(), 0);
  if (only->type != GEN_URI) return base::fail("enrollment SAN binding");
  const ASN1_IA5STRING* text = only->d.uniformResourceIdentifier;
  // The length comes from the ASN.1 string and not from a terminator, so a zero byte inside the
  // name cannot make a longer name equal to the expected one.
  std::string_view actual(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                          static_cast<std::size_t>(ASN1_STRING_length(text)));
  if (actual != uri) return base::fail("enrollment SAN binding");
  bool ok = true;
  std::uint64_t nb = seconds_of(X509_get0_notBefore(leaf), ok);
  std::uint64_t na = seconds_of(X509_get0_notAfter(leaf), ok);
  // Both ends must match to the second; a shorter lifetime within the expected one is refused as
  // well.
  if (!ok || nb != not_before || na != not_after) return base::fail("enrollment lifetime binding");
  return {};
}

}  // namespace quorvan::platform
