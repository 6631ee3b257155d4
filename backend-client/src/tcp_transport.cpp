#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend_client/transport.hpp"

namespace quorvan::backend_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(const asio::any_io_executor& executor)
      : resolver_(executor), socket_(executor), deadline_(executor) {}

  asio::awaitable<error_code> connect(const std::string& host, std::uint16_t port) override {
    error_code error;
    auto endpoints = co_await resolver_.async_resolve(
        host, std::to_string(port), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return error;
    // Closed while resolving: the deadline ended the exchange, so no socket is opened.
    if (closed_) co_return asio::error::operation_aborted;
    co_await asio::async_connect(socket_, endpoints,
                                 asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  asio::awaitable<error_code> handshake(const std::string&) override { co_return error_code{}; }

  asio::awaitable<error_code> write_some(asio::const_buffer data, std::size_t& written) override {
    error_code error;
    written =
        co_await socket_.async_write_some(data, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  asio::awaitable<error_code> read_some(asio::mutable_buffer data, std::size_t& read) override {
    error_code error;
    read = co_await socket_.async_read_some(data, asio::redirect_error(asio::use_awaitable, error));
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
    socket_.close(ignored);
  }

 private:
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Transport> make_tcp_transport(const asio::any_io_executor& executor) {
  return std::make_unique<TcpTransport>(executor);
}

}  // namespace quorvan::backend_client
