/*
 * Builds OpenSSL client contexts that trust the relay roots they are given and wraps each in an
 * immutable, shared RelayTlsConfig. One builder does all the setup and may add a client identity;
 * a second entry point covers the case of roots alone and keeps recent results in a small
 * process-wide cache under a mutex. That cache is keyed by a digest of the root list, so callers
 * with the same roots in the same order share one context.
 */
#include "v1_data_plane/route_sets/route_set_relay_tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "platform/security/crypto.hpp"

namespace quorvan::v1_data_plane {

// Drops one reference only, so a context handed out by new_reference outlives this object until
// its holder frees it.
RelayTlsConfig::~RelayTlsConfig() { SSL_CTX_free(context_); }

// The caller owns the added reference and must release it with SSL_CTX_free.
ssl_ctx_st* RelayTlsConfig::new_reference() const {
  SSL_CTX_up_ref(context_);
  return context_;
}

namespace {

constexpr std::size_t kCacheEntries = 4;

// What relays accept, strongest first; the TLS 1.3 suites are set apart from the 1.2 list.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr const char* kSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256";
constexpr long kSessionCacheSize = 256;

struct CacheEntry {
  platform::Sha256Digest digest;
  std::shared_ptr<const RelayTlsConfig> config;
};

std::mutex cache_mutex;
std::vector<CacheEntry> cache;  // insertion order, oldest first

// Each root is preceded by its length as eight big-endian bytes, so the lists {"ab","c"} and
// {"a","bc"} give different digests. Order counts too: the same roots rearranged are a different
// key.
platform::Sha256Digest root_set_digest(const std::vector<std::string>& roots) {
  std::string material;
  for (const auto& der : roots) {
    auto length = static_cast<std::uint64_t>(der.size());
    for (int shift = 56; shift >= 0; shift -= 8) {
      material.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    material += der;
  }
  return platform::sha256(std::string_view(material));
}

// Reports the oldest error queued on this thread and discards the rest, so it has to run right
// after the failing call.
std::string tls_error(std::string_view what) {
  auto code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(what) + ": " + text.data();
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The certificate of exactly these DER bytes; none for anything else, trailing bytes included.
X509Ptr read_certificate(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves the pointer past what it parsed; unless it stops exactly at the end of the
  // input, the certificate is dropped.
  X509Ptr certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())), X509_free);
  if (certificate && bytes != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    certificate.reset();
  }
  return certificate;
}

// The chain must run leaf first, then the intermediates. The leaf is installed before the key so
// that the last check can compare the two and reject a key that does not belong to it.
base::Result<void> present_identity(SSL_CTX* context, const ServiceTlsIdentity& identity) {
  constexpr std::string_view kFailure = "service TLS configuration";
  if (identity.certificate_chain_der.empty()) return base::fail(std::string(kFailure));
  auto leaf = read_certificate(identity.certificate_chain_der.front());
  if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1) {
    return base::fail(tls_error(kFailure));
  }
  for (std::size_t i = 1; i < identity.certificate_chain_der.size(); ++i) {
    auto link = read_certificate(identity.certificate_chain_der[i]);
    // add1 takes its own reference, so the local one is freed as usual.
    if (!link || SSL_CTX_add1_chain_cert(context, link.get()) != 1) {
      return base::fail(tls_error(kFailure));
    }
  }
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(identity.private_key_der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(identity.private_key_der.size())),
      EVP_PKEY_free);
  if (!key || SSL_CTX_use_PrivateKey(context, key.get()) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    return base::fail(tls_error(kFailure));
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<const RelayTlsConfig>> build_relay_tls_config(
    const RelayTlsSettings& settings) {
  // Errors left by earlier OpenSSL work on this thread would otherwise be reported as the cause of
  // a failure here.
  ERR_clear_error();
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return base::fail(tls_error("relay TLS configuration"));
  for (const auto& der : settings.roots_der) {
    auto certificate = read_certificate(der);
    if (!certificate || X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
      return base::fail(tls_error("invalid relay root certificate"));
    }
  }
  auto* context = SSL_CTX_new(TLS_client_method());
  if (!context) return base::fail(tls_error("relay TLS configuration"));
  std::string presented_leaf;
  if (settings.identity && !settings.identity->certificate_chain_der.empty()) {
    presented_leaf = settings.identity->certificate_chain_der.front();
  }
  // Frees the context from here.
  auto config = std::make_shared<const RelayTlsConfig>(context, std::move(presented_leaf));
  // From here on an early return destroys config, and that frees the context.
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    return base::fail(tls_error("relay TLS configuration"));
  }
  // Without relay_suites the library's own defaults for suites, groups, signatures and session
  // caching stay in force.
  if (settings.relay_suites) {
    if (SSL_CTX_set_ciphersuites(context, kTls13Suites) != 1 ||
        SSL_CTX_set_cipher_list(context, kTls12Suites) != 1 ||
        SSL_CTX_set1_groups_list(context, kGroups) != 1 ||
        SSL_CTX_set1_sigalgs_list(context, kSignatureSchemes) != 1) {
      return base::fail(tls_error("relay TLS configuration"));
    }
    // Reconnections to the same relays resume from memory instead of a full handshake.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_cache_size(context, kSessionCacheSize);
  }
  // The call takes over the store without adding a reference, so the unique_ptr must let go or the
  // store would be freed twice.
  SSL_CTX_set_cert_store(context, store.release());  // the context owns it now
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (settings.identity) {
    auto presented = present_identity(context, *settings.identity);
    if (!presented) return base::fail(std::move(presented).error());
  }
  return config;
}

// The lock is held while building, so two threads asking for the same roots cannot both build. A
// failed build is returned but not stored, and the next call tries again.
base::Result<std::shared_ptr<const RelayTlsConfig>> cached_relay_tls_config(
    const std::vector<std::string>& roots_der) {
  auto digest = root_set_digest(roots_der);
  std::lock_guard guard(cache_mutex);
  for (const auto& entry : cache) {
    // A hit does not move its entry, so eviction follows insertion and not use.
    if (entry.digest == digest) return entry.config;
  }
  auto built = build_relay_tls_config({.roots_der = roots_der});
  if (!built.ok()) return built;
  // A fifth root set pushes out the oldest of four; holders of the evicted config keep it alive
  // through their shared_ptr.
  if (cache.size() >= kCacheEntries) cache.erase(cache.begin());
  cache.push_back({digest, built.value()});
  return built;
}

}  // namespace quorvan::v1_data_plane
