#pragma once

// The destination of the TCP road's tests: it echoes what it reads as it reads it, and ends its
// side after the service's end of stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace quorvan::v1_client_service::testing_support {

inline boost::asio::awaitable<void> echo(boost::asio::ip::tcp::acceptor& acceptor) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::vector<char> buffer(4096);
  for (;;) {
    auto n = co_await socket.async_read_some(asio::buffer(buffer),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace quorvan::v1_client_service::testing_support
