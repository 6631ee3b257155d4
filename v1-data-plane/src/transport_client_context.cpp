#include "v1_data_plane/transport_client_context.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

namespace quorvan::v1_data_plane {
namespace {

using base::fail;

std::string tls_failure() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = "service TLS configuration";
  if (code != 0) {
    char reason[256] = {};
    ERR_error_string_n(code, reason, sizeof reason);
    text += std::string(": ") + reason;
  }
  return text;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr read_certificate(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())), X509_free);
  if (certificate && bytes != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    certificate.reset();
  }
  return certificate;
}

}  // namespace

base::Result<std::shared_ptr<const TransportClientContext>> build_transport_client_context(
    std::shared_ptr<const platform::RelayPeerRoots> roots, const ServiceTlsIdentity& identity,
    std::string_view permit_key) {
  if (identity.certificate_chain_der.empty()) return fail("service certificate");
  if (permit_key.size() != 32) return fail("permit key size");
  if (std::all_of(permit_key.begin(), permit_key.end(), [](char c) { return c == 0; })) {
    return fail("empty public key");
  }
  if (!roots || roots->certificates_der.empty()) return fail("service TLS configuration");

  ERR_clear_error();
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return fail(tls_failure());
  for (const auto& der : roots->certificates_der) {
    auto root = read_certificate(der);
    if (!root || X509_STORE_add_cert(store.get(), root.get()) != 1) return fail(tls_failure());
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return fail(tls_failure());
  auto config = std::make_shared<const RelayTlsConfig>(context);  // frees the context from here
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    return fail(tls_failure());
  }
  SSL_CTX_set_cert_store(context, store.release());
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);

  auto leaf = read_certificate(identity.certificate_chain_der.front());
  if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1) return fail(tls_failure());
  for (std::size_t i = 1; i < identity.certificate_chain_der.size(); ++i) {
    auto link = read_certificate(identity.certificate_chain_der[i]);
    // add1 takes its own reference, so the local one is freed as usual.
    if (!link || SSL_CTX_add1_chain_cert(context, link.get()) != 1) return fail(tls_failure());
  }
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(identity.private_key_der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(identity.private_key_der.size())),
      EVP_PKEY_free);
  if (!key || SSL_CTX_use_PrivateKey(context, key.get()) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    return fail(tls_failure());
  }

  auto out = std::make_shared<TransportClientContext>();
  out->roots = std::move(roots);
  out->tls = std::move(config);
  for (std::size_t i = 0; i < out->permit_key.size(); ++i) {
    out->permit_key[i] = static_cast<std::uint8_t>(permit_key[i]);
  }
  return std::shared_ptr<const TransportClientContext>(std::move(out));
}

}  // namespace quorvan::v1_data_plane
