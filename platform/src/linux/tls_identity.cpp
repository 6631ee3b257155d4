/*
 * Reads PEM text and checks the certificates and keys used for relay connections, with OpenSSL
 * doing the parsing and verification. read_pem_sections splits the text into labelled DER blocks,
 * and read_pem_certificates keeps the certificates among them. load_relay_client_identity builds
 * on both to prove that a chain leads to the given CA and that the key belongs to its leaf.
 * build_relay_peer_roots accepts a set of peer CAs only if none shares a key with a public root.
 */
#include "platform/tls_identity.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>

namespace quorvan::platform {
namespace {

using base::fail;

// One deleter for all the OpenSSL types held here. Freeing a stack also frees the certificates in
// it, so a stack must own what it holds.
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

// The BIO reads the caller's bytes in place without copying them, so the text must outlive it.
Owned<BIO> memory_bio(std::string_view text) {
  return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

base::Result<std::vector<PemSection>> read_pem_sections(std::string_view pem) {
  auto bio = memory_bio(pem);
  std::vector<PemSection> out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // Running out of BEGIN lines is how the reader reports the normal end of input, so only
      // other reasons count as malformed. The queue is cleared so that this error does not show up
      // in a later OpenSSL call.
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
      return fail("malformed PEM text");
    }
    out.push_back(
        {name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length))});
    // PEM_read_bio allocates these three for each section and leaves them to the caller; the
    // section above holds its own copies.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

namespace {

bool is_private_key_section(const std::string& name) {
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY";
}

Owned<X509> certificate_from_der(const std::string& der) {
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Owned<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

base::Result<std::vector<std::string>> read_pem_certificates(std::string_view pem) {
  auto sections = read_pem_sections(pem);
  if (!sections) return fail(sections.error());
  std::vector<std::string> out;
  for (auto& section : *sections) {
    if (section.label != "CERTIFICATE") continue;
    // Parsed only to check it; callers receive the DER bytes and parse them again when they need
    // the certificate.
    if (!certificate_from_der(section.der)) return fail("malformed PEM certificate");
    out.push_back(std::move(section.der));
  }
  return out;
}

base::Result<Sha256Digest> load_relay_client_identity(std::string_view ca_pem,
                                                      std::string_view chain_pem,
                                                      std::string_view key_pem) {
  if (ca_pem.empty() || chain_pem.empty() || key_pem.empty() || ca_pem.size() > kPemInputLimit ||
      chain_pem.size() > kPemInputLimit || key_pem.size() > kPemInputLimit) {
    return fail("issued identity input bounds");
  }
  auto key_sections = read_pem_sections(key_pem);
  if (!key_sections) return fail(key_sections.error());
  const PemSection* key_section = nullptr;
  // Keys are counted before any is loaded, because PEM_read_bio_PrivateKey further down stops at
  // the first key it finds and would not notice a second.
  std::size_t keys = 0;
  for (const auto& section : *key_sections) {
    if (is_private_key_section(section.label)) {
      key_section = &section;
      ++keys;
    }
  }
  if (keys == 0) return fail("private key PEM required");
  if (keys > 1) return fail("exactly one private key required");

  auto ca = read_pem_certificates(ca_pem);
  if (!ca) return fail(ca.error());
  auto chain = read_pem_certificates(chain_pem);
  if (!chain) return fail(chain.error());
  // Text with valid sections but no CERTIFICATE label gets this far as an empty list.
  if (ca->empty() || chain->empty()) return fail("issued identity input bounds");

  // Only the CA certificates become trust anchors. The store takes its own reference to each, so
  // cert may be freed at the end of each pass.
  Owned<X509_STORE> store(X509_STORE_new());
  for (const auto& der : *ca) {
    auto cert = certificate_from_der(der);
    if (!cert || X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      return fail("issued identity CA/chain time");
    }
  }
  auto leaf = certificate_from_der(chain->front());
  Owned<STACK_OF(X509)> intermediates(sk_X509_new_null());
  // The first certificate is the leaf and the rest only help to build the path: in a chain of
  // three, entries 1 and 2 are intermediates and gain no trust from being listed.
  for (std::size_t i = 1; i < chain->size(); ++i) {
    auto cert = certificate_from_der((*chain)[i]);
    if (!cert || sk_X509_push(intermediates.get(), cert.get()) == 0) {
      return fail("issued identity CA/chain time");
    }
    // The push took over the pointer without adding a reference, so ownership passes to the stack
    // here; keeping it would free the certificate twice.
    cert.release();
  }
  // Declared after the store, leaf and intermediates it points to, so it is destroyed before them.
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!leaf || !ctx ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1 ||
      X509_verify_cert(ctx.get()) != 1) {
    ERR_clear_error();
    return fail("issued identity CA/chain time");
  }

  auto key_bio = memory_bio(key_pem);
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key || X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("issued identity private key mismatch");
  }
  (void)key_section;
  // The identity is the SHA-256 of the leaf's DER bytes.
  return sha256(chain->front());
}

namespace {

// Returns the DER of the certificate's public key info, which i2d_X509_PUBKEY allocates because
// out starts as null; empty when encoding fails.
std::string spki_of(X509* cert) {
  unsigned char* out = nullptr;
  int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
  if (length <= 0) return {};
  std::string spki(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return spki;
}

}  // namespace

// Compares public keys rather than whole certificates, so a public root reissued under the same
// key is still recognised.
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
  // Without public roots the comparison cannot be made, so the peer CAs are refused instead of
  // accepted unchecked.
  if (!public_roots || public_roots->empty()) return fail("public root set unavailable");
  std::vector<std::string> public_keys;
  for (const auto& der : *public_roots) {
    if (auto cert = certificate_from_der(der)) public_keys.push_back(spki_of(cert.get()));
  }
  for (const auto& key : keys) {
    if (std::find(public_keys.begin(), public_keys.end(), key) != public_keys.end()) {
      return fail(
          "QUORVAN_V1_PEER_CA contains a public WebPKI root; relay peers must use a "
          "private CA");
    }
  }
  return std::make_shared<const RelayPeerRoots>(RelayPeerRoots{certificates_der});
}

}  // namespace quorvan::platform
