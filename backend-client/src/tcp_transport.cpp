/*
 * Provides the plain TCP transport: the shared stream code over a bare socket, with a connect
 * straight to the host.
 */
#include <boost/asio/ip/tcp.hpp>

#include "backend_client/transport.hpp"
#include "stream_transport.hpp"

namespace quorvan::backend_client {

namespace {

class TcpTransport final : public StreamTransport<boost::asio::ip::tcp::socket> {
 public:
  using StreamTransport::StreamTransport;

  boost::asio::awaitable<error_code> connect(const std::string& host, std::uint16_t port) override {
    return connect_lowest_layer(host, port);
  }

  // Succeeds at once, so callers can take the same steps over TCP as over TLS.
  boost::asio::awaitable<error_code> handshake(const std::string&) override {
    co_return error_code{};
  }
};

}  // namespace

std::unique_ptr<Transport> make_tcp_transport(const boost::asio::any_io_executor& executor) {
  return std::make_unique<TcpTransport>(executor);
}

}  // namespace quorvan::backend_client
