#include "v1_gen2_tcp/relay_credentials.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/tls_identity.hpp"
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
  if (roots_der.empty()) return base::fail("relay peer CA is empty");
  auto key = platform::read_pem_sections(key_pem);
  if (!key || key->size() != 1) return base::fail("service key");
  const v1_data_plane::ServiceTlsIdentity identity{.certificate_chain_der = chain_der,
                                                    .private_key_der = std::move(key->front().der)};
  auto roots =
      std::make_shared<const platform::RelayPeerRoots>(platform::RelayPeerRoots{roots_der});
  auto context = v1_data_plane::build_transport_client_context(
      std::move(roots), identity,
      std::string_view(reinterpret_cast<const char*>(permit_key.data()), permit_key.size()));
  if (!context) return base::fail(std::move(context).error());
  return relay_credentials_from_transport(**context);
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
