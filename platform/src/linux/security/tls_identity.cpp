/*
 * Turns PEM text into DER, checks an issued TLS client identity, and builds the set of private
 * roots for relay peers. read_pem_sections does the parsing; the other readers filter its result,
 * and parse_certificate_pem also limits the count and refuses other objects. Both public identity
 * loaders end in load_identity and differ only in where the check time comes from. OpenSSL's
 * per-thread error queue is shared by these steps, so many failing paths clear it before they
 * return.
 */
#include "platform/security/tls_identity.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <span>

namespace quorvan::platform {
namespace {

using base::fail;

// The stack overload frees the certificates along with the stack, so each certificate pushed onto
// one must bring its own reference.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

constexpr std::size_t kPemInputLimit = 262'144;

// The BIO reads the text in place and does not copy it, so the text must outlive the BIO.
Owned<BIO> memory_bio(std::string_view text) {
  return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

// Returns the sections in text order, whatever their label. One malformed section fails the whole
// text.
base::Result<std::vector<PemSection>> read_pem_sections(std::string_view pem) {
  auto bio = memory_bio(pem);
  std::vector<PemSection> out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // The reader fails both at the end of the text and on damage, and only the queued reason
      // tells them apart. No further start line is the normal end, so text without any section
      // gives an empty list.
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
      return fail("malformed PEM text");
    }
    out.push_back(
        {name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

namespace {

// An "ENCRYPTED PRIVATE KEY" is not among these labels. read_pem_objects therefore drops it, and a
// key text holding nothing else fails as not having exactly one key.
bool is_private_key_section(const std::string& name) {
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY";
}

// Succeeds when a certificate starts at the first byte; certificate_valid_at is the one that also
// demands that nothing follows it.
Owned<X509> certificate_from_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Owned<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

// Skips sections with other labels, where parse_certificate_pem would fail on a known one. Text
// without certificates gives an empty list, so callers test for that themselves.
base::Result<std::vector<std::string>> read_pem_certificates(std::string_view pem) {
  auto sections = read_pem_sections(pem);
  if (!sections) return fail(sections.error());
  std::vector<std::string> out;
  for (auto& section : *sections) {
    if (section.label != "CERTIFICATE") continue;
    if (!certificate_from_der(section.der)) return fail("malformed PEM certificate");
    out.push_back(std::move(section.der));
  }
  return out;
}

namespace {

constexpr std::size_t kIdentityKeyLimit = 65'536;
constexpr std::size_t kMostAuthorityCertificates = 16;
constexpr std::size_t kMostChainCertificates = 8;

// The PEM kinds a certificate or key text is read as; sections of any other label are skipped.
bool known_pem_kind(const std::string& label) {
  return label == "CERTIFICATE" || label == "PUBLIC KEY" || label == "X509 CRL" ||
         label == "CERTIFICATE REQUEST" || is_private_key_section(label);
}

base::Result<std::vector<PemSection>> read_pem_objects(std::string_view pem) {
  auto sections = read_pem_sections(pem);
  if (!sections) return fail(sections.error());
  std::erase_if(*sections, [](const PemSection& s) { return !known_pem_kind(s.label); });
  return sections;
}

// Overwrites the bytes in place and keeps the string's length.
void wipe(std::string& secret) {
  secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()));
}

// The certificate the whole of `der` encodes; "issued identity certificate DER" when it does not
// parse, "issued identity CA/chain time" when bytes follow it or `at` lies outside its window
// (both bounds inclusive).
base::Result<Owned<X509>> certificate_valid_at(const std::string& der, time_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    ERR_clear_error();
    return fail("issued identity certificate DER");
  }
  // Decoding has moved `p` past the certificate, so it stands at the end only when no bytes
  // follow.
  const bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  // The comparison gives -1, 0 or 1 for a certificate time before, equal to or after `at`, and -2
  // on error. With a window of 100 to 200, a check at 99 gives started = 1 and one at 201 gives
  // ends = -1; both are refused, while 100 and 200 pass.
  const int started = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), at);
  const int ends = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), at);
  if (!whole || started == -2 || started > 0 || ends == -2 || ends < 0) {
    return fail("issued identity CA/chain time");
  }
  return cert;
}

// Every certificate in both inputs must be valid at `at`, even one the final path does not use.
// The chain text must begin with the leaf; the rest serve as intermediates. The result is the
// SHA-256 of the leaf's DER.
base::Result<Sha256Digest> load_identity(std::string_view ca_pem, std::string_view chain_pem,
                                         std::string_view key_pem, time_t at) {
  if (ca_pem.empty() || ca_pem.size() > kPemInputLimit || chain_pem.empty() ||
      chain_pem.size() > kPemInputLimit || key_pem.empty() || key_pem.size() > kIdentityKeyLimit) {
    return fail("issued identity input bounds");
  }
  auto ca = parse_certificate_pem(ca_pem, kMostAuthorityCertificates);
  if (!ca) return fail(ca.error());
  auto chain = parse_certificate_pem(chain_pem, kMostChainCertificates);
  if (!chain) return fail(chain.error());
  std::vector<Owned<X509>> authorities;
  for (const auto& der : *ca) {
    auto cert = certificate_valid_at(der, at);
    if (!cert) return fail(cert.error());
    authorities.push_back(std::move(cert).value());
  }
  std::vector<Owned<X509>> certificates;
  for (const auto& der : *chain) {
    auto cert = certificate_valid_at(der, at);
    if (!cert) return fail(cert.error());
    certificates.push_back(std::move(cert).value());
  }

  auto key_objects = read_pem_objects(key_pem);
  if (!key_objects) return fail(key_objects.error());
  // Only the count and the label are needed from here on, so the decoded key bytes are wiped
  // before any of the returns below. The key itself is read again from `key_pem`.
  for (auto& object : *key_objects) wipe(object.der);
  if (key_objects->size() != 1) return fail("exactly one private key required");
  if (!is_private_key_section(key_objects->front().label)) {
    return fail("private key PEM required");
  }
  auto key_bio = memory_bio(key_pem);
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return fail("private key PEM required");
  }
  // There is a first certificate because parse_certificate_pem refuses an empty result.
  X509* leaf = certificates.front().get();
  if (X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    return fail("issued identity key mismatch");
  }

  // The leaf as a TLS client certificate: a path to one of the authorities at `at`.
  Owned<X509_STORE> store(X509_STORE_new());
  Owned<STACK_OF(X509)> intermediates(sk_X509_new_null());
  // Declared after the store and the intermediates so that it is destroyed before them; it refers
  // to both without owning them.
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!store || !intermediates || !ctx) return fail("issued identity chain");
  for (const auto& cert : authorities) {
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      ERR_clear_error();
      return fail("issued identity chain");
    }
  }
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    if (sk_X509_push(intermediates.get(), certificates[i].get()) == 0) {
      return fail("issued identity chain");
    }
    // Pushing does not take a reference, yet the stack's deleter frees its certificates. Without
    // this one each intermediate would be freed twice, by the stack and by `certificates`.
    X509_up_ref(certificates[i].get());
  }
  // Intermediates only help to build the path; trust comes from the store alone.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, intermediates.get()) != 1) {
    ERR_clear_error();
    return fail("issued identity chain");
  }
  // Without a set time OpenSSL would judge the path by the current clock, and a check for another
  // moment would give the wrong answer.
  X509_STORE_CTX_set_time(ctx.get(), 0, at);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(ctx.get()) != 1) {
    ERR_clear_error();
    return fail("issued identity chain");
  }
  return sha256(chain->front());
}

}  // namespace

// `most` is inclusive and counts known objects of every kind, so the count error comes before the
// one for a wrong kind. Unknown labels are dropped first and do not count.
base::Result<std::vector<std::string>> parse_certificate_pem(std::string_view pem,
                                                             std::size_t most) {
  auto objects = read_pem_objects(pem);
  if (!objects) return fail(objects.error());
  if (objects->empty() || objects->size() > most) return fail("issued certificate count");
  std::vector<std::string> out;
  for (auto& object : *objects) {
    if (object.label != "CERTIFICATE") {
      // The stray object may be a private key, so the decoded bytes still held are wiped before
      // failing.
      for (auto& other : *objects) wipe(other.der);
      return fail("certificate input contains another PEM object");
    }
    out.push_back(std::move(object.der));
  }
  return out;
}

base::Result<Sha256Digest> load_relay_client_identity(std::string_view ca_pem,
                                                      std::string_view chain_pem,
                                                      std::string_view key_pem) {
  return load_identity(ca_pem, chain_pem, key_pem, std::time(nullptr));
}

base::Result<Sha256Digest> load_relay_client_identity_at(std::string_view ca_pem,
                                                         std::string_view chain_pem,
                                                         std::string_view key_pem,
                                                         std::uint64_t unix_time) {
  // Larger values would turn negative in the signed time type and be checked as a moment before
  // 1970.
  if (unix_time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("issued identity check time");
  }
  const auto at = static_cast<time_t>(unix_time);
  // A check time the certificate clock cannot express.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> expressed(ASN1_TIME_set(nullptr, at),
                                                                  &ASN1_TIME_free);
  if (!expressed) {
    ERR_clear_error();
    return fail("issued identity check time");
  }
  return load_identity(ca_pem, chain_pem, key_pem, at);
}

namespace {

// The DER of the algorithm and public key, without the rest of the certificate. It is empty when
// encoding fails.
std::string spki_of(X509* cert) {
  unsigned char* out = nullptr;
  int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
  if (length <= 0) return {};
  std::string spki(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return spki;
}

}  // namespace

// Accepts a set of peer roots only if none shares its public key with a public root. One match or
// one unreadable certificate refuses the whole set.
base::Result<std::shared_ptr<const RelayPeerRoots>> build_relay_peer_roots(
    const std::vector<std::string>& certificates_der, std::string_view public_roots_pem) {
  std::vector<std::string> keys;
  for (const auto& der : certificates_der) {
    auto cert = certificate_from_der(der);
    if (!cert) {
      ERR_clear_error();
      return fail("invalid relay peer CA certificate");
    }
    keys.push_back(spki_of(cert.get()));
  }
  if (keys.empty()) return fail("relay peer CA is empty");
  auto public_roots = read_pem_certificates(public_roots_pem);
  // An unreadable or empty public set is an error, since the comparison below would otherwise pass
  // without having compared anything.
  if (!public_roots || public_roots->empty()) return fail("public root set unavailable");
  std::vector<std::string> public_keys;
  for (const auto& der : *public_roots) {
    if (auto cert = certificate_from_der(der)) public_keys.push_back(spki_of(cert.get()));
  }
  for (const auto& key : keys) {
    // Keys are compared instead of certificates, so a public root reissued with new dates or
    // another signature still matches.
    if (std::find(public_keys.begin(), public_keys.end(), key) != public_keys.end()) {
      return fail(
          "QUORVAN_V1_PEER_CA contains a public WebPKI root; relay peers must use a "
          "private CA");
    }
  }
  return std::make_shared<const RelayPeerRoots>(RelayPeerRoots{certificates_der});
}

}  // namespace quorvan::platform
