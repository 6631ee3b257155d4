#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend_client/transport.hpp"

namespace quorvan::backend_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class TlsTransport final : public Transport {
 public:
  TlsTransport(const asio::any_io_executor& executor, std::unique_ptr<asio::ssl::context> tls)
      : tls_(std::move(tls)), resolver_(executor), stream_(executor, *tls_), deadline_(executor) {}

  asio::awaitable<error_code> connect(const std::string& host, std::uint16_t port) override {
    error_code error;
    auto endpoints = co_await resolver_.async_resolve(
        host, std::to_string(port), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return error;
    // A resolution that completed as the transport was closed must not reopen the socket: the
    // connect would otherwise go on past the deadline that closed it.
    if (closed_) co_return asio::error::operation_aborted;
    co_await asio::async_connect(stream_.lowest_layer(), endpoints,
                                 asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  asio::awaitable<error_code> handshake(const std::string& host) override {
    SSL* ssl = stream_.native_handle();
    error_code not_ip;
    asio::ip::make_address(host, not_ip);
    if (!not_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      // A host name: announce it and require it in the certificate.
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str()));
      SSL_set1_host(ssl, host.c_str());
    }
    error_code error;
    co_await stream_.async_handshake(asio::ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  asio::awaitable<error_code> write_some(asio::const_buffer data, std::size_t& written) override {
    error_code error;
    written =
        co_await stream_.async_write_some(data, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  asio::awaitable<error_code> read_some(asio::mutable_buffer data, std::size_t& read) override {
    error_code error;
    read = co_await stream_.async_read_some(data, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  asio::awaitable<error_code> wait_deadline(time_point until) override {
    error_code error;
    deadline_.expires_at(until);
    co_await deadline_.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  void cancel_deadline() override { deadline_.cancel(); }

  void close() override {
    closed_ = true;
    resolver_.cancel();
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  std::unique_ptr<asio::ssl::context> tls_;
  tcp::resolver resolver_;
  asio::ssl::stream<tcp::socket> stream_;
  asio::steady_timer deadline_;
  bool closed_ = false;
};

}  // namespace

TlsTransportResult make_tls_transport(const asio::any_io_executor& executor,
                                      const std::string& trusted_roots_pem) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code error;
  if (trusted_roots_pem.empty()) {
    tls->set_default_verify_paths(error);
  } else {
    tls->add_certificate_authority(asio::buffer(trusted_roots_pem), error);
  }
  if (error) return {nullptr, error.message()};
  tls->set_verify_mode(asio::ssl::verify_peer);
  return {std::make_unique<TlsTransport>(executor, std::move(tls)), {}};
}

}  // namespace quorvan::backend_client
