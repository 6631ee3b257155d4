#include "v1_gen2_tcp/relay_credentials.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "v1_data_plane/transport_client_context.hpp"

namespace quorvan::v1_gen2_tcp {

namespace asio = boost::asio;

namespace {

std::string tls_error(const char* what) {
  const unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + (code != 0 ? std::string(": ") + text : std::string());
}

}  // namespace

base::Result<RelayCredentials> build_relay_credentials(
    const std::vector<std::string>& roots_der, const std::vector<std::string>& chain_der,
    const std::string& key_pem, const std::array<std::uint8_t, 32>& permit_key) {
  if (chain_der.empty()) return base::fail("service certificate");
  RelayCredentials credentials;
  const auto& leaf = chain_der.front();
  credentials.service_certificate = sha256_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(leaf.data()), leaf.size()));

  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return base::fail(tls_error("relay TLS versions"));
  }
  // The relay CA is the only trust anchor: the store starts empty.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return base::fail(tls_error("relay trust store"));
  SSL_CTX_set_cert_store(ctx, store);
  for (const auto& der : roots_der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* root = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    if (root == nullptr) return base::fail(tls_error("invalid relay peer CA certificate"));
    const int added = X509_STORE_add_cert(store, root);
    X509_free(root);
    if (added != 1) return base::fail(tls_error("invalid relay peer CA certificate"));
  }
  if (roots_der.empty()) return base::fail("relay peer CA is empty");
  tls->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  tls->use_certificate(asio::buffer(leaf), asio::ssl::context::asn1, ec);
  for (std::size_t i = 1; !ec && i < chain_der.size(); ++i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(chain_der[i].data());
    X509* extra = d2i_X509(nullptr, &bytes, static_cast<long>(chain_der[i].size()));
    if (extra == nullptr || SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return base::fail(tls_error("service certificate chain"));
    }
  }
  if (!ec) tls->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
  if (!ec && SSL_CTX_check_private_key(ctx) != 1) return base::fail(tls_error("service key"));
  if (ec) return base::fail(ec.message());
  credentials.tls = std::move(tls);

  if (std::all_of(permit_key.begin(), permit_key.end(), [](std::uint8_t b) { return b == 0; })) {
    return base::fail("empty public key");
  }
  credentials.verifier = std::make_shared<PermitVerifier>(permit_key);
  return credentials;
}

base::Result<RelayCredentials> relay_credentials_from_transport(
    const v1_data_plane::TransportClientContext& transport) {
  SSL_CTX* ctx = transport.tls ? transport.tls->native_handle() : nullptr;
  X509* leaf = ctx != nullptr ? SSL_CTX_get0_certificate(ctx) : nullptr;
  if (leaf == nullptr) return base::fail("service TLS configuration");
  unsigned char* der = nullptr;
  const int length = i2d_X509(leaf, &der);
  if (length <= 0) return base::fail(tls_error("service TLS configuration"));
  RelayCredentials credentials;
  credentials.service_certificate =
      sha256_bytes(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  const auto& key = transport.permit_key;
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; })) {
    return base::fail("empty public key");
  }
  credentials.verifier = std::make_shared<PermitVerifier>(key);
  // The context frees what it holds: it holds a reference of its own.
  if (SSL_CTX_up_ref(ctx) != 1) return base::fail(tls_error("service TLS configuration"));
  credentials.tls = std::make_shared<asio::ssl::context>(ctx);
  return credentials;
}

}  // namespace quorvan::v1_gen2_tcp
