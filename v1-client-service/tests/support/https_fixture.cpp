#include "support/https_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <cstdlib>

namespace quorvan::v1_client_service::testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "https fixture: %s failed\n", what);
    std::abort();
  }
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  static std::atomic<long> serial{100};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (!ca) add(NID_subject_alt_name, "IP:127.0.0.1");
  require(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

template <class F>
std::string pem_of(F write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

TestTlsIdentity make_loopback_tls_identity() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(ca_key != nullptr && key != nullptr, "key generation");
  X509* ca = make_cert(ca_key, "Fixture Backend CA", nullptr, nullptr, true);
  X509* cert = make_cert(key, "127.0.0.1", ca, ca_key, false);
  TestTlsIdentity identity{
      pem_of([&](BIO* b) { PEM_write_bio_X509(b, ca); }),
      pem_of([&](BIO* b) { PEM_write_bio_X509(b, cert); }), pem_of([&](BIO* b) {
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
      })};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return identity;
}

struct HttpsFixture::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor{io};
};

HttpsFixture::HttpsFixture() : impl_(std::make_unique<Impl>()) {
  const TestTlsIdentity identity = make_loopback_tls_identity();
  ca_pem_ = identity.ca_pem;
  impl_->tls.use_certificate_chain(asio::buffer(identity.cert_pem));
  impl_->tls.use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
  const asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

HttpsFixture::~HttpsFixture() {
  stopping_ = true;
  // Wake the accept (or a stalled connection's wait) with one last connection.
  boost::system::error_code ignored;
  asio::io_context io;
  asio::ip::tcp::socket poke(io);
  poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
  poke.close(ignored);
  thread_.join();
}

void HttpsFixture::script(std::vector<ScriptedReply> replies) {
  std::lock_guard guard(lock_);
  replies_ = std::move(replies);
  next_ = 0;
}

std::vector<SeenRequest> HttpsFixture::seen() const {
  std::lock_guard guard(lock_);
  return seen_;
}

void HttpsFixture::serve() {
  while (!stopping_) {
    boost::system::error_code error;
    asio::ip::tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, error);
    if (error || stopping_) break;
    beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), impl_->tls);
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error) continue;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, error);
    if (error) continue;
    ScriptedReply reply;
    {
      std::lock_guard guard(lock_);
      seen_.push_back({std::string(request.method_string()), std::string(request.target()),
                       std::string(request[http::field::authorization]),
                       std::string(request[http::field::cache_control])});
      if (!replies_.empty()) {
        reply = replies_[std::min(next_, replies_.size() - 1)];
        ++next_;
      }
    }
    switch (reply.mode) {
      case ScriptedReply::Mode::close_early:
        continue;
      case ScriptedReply::Mode::stall: {
        // Holds the connection until the client gives up, or the fixture stops.
        char byte;
        stream.next_layer().read_some(asio::buffer(&byte, 1), error);
        continue;
      }
      case ScriptedReply::Mode::cut_body: {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                           " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                           "\r\n\r\n" + reply.body.substr(0, reply.body.size() / 2);
        asio::write(stream, asio::buffer(head), error);
        stream.shutdown(error);
        continue;
      }
      case ScriptedReply::Mode::reply: {
        http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
        for (const auto& [name, value] : reply.headers) response.set(name, value);
        response.body() = reply.body;
        response.prepare_payload();
        http::write(stream, response, error);
        stream.shutdown(error);
        continue;
      }
    }
  }
}

}  // namespace quorvan::v1_client_service::testing_support
