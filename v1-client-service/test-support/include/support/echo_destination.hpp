#pragma once

// The destination of the TCP road's tests: it echoes what it reads as it reads it, and ends its
// side after the service's end of stream; one connection, or each one it accepts.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace quorvan::v1_client_service::testing_support {

// One accepted connection echoed until the service ends its stream, then ended.
inline boost::asio::awaitable<void> echo_stream(boost::asio::ip::tcp::socket socket) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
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

inline boost::asio::awaitable<void> echo(boost::asio::ip::tcp::acceptor& acceptor) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await echo_stream(std::move(socket));
}

// Every connection echoed on its own, until the acceptor fails or closes.
inline boost::asio::awaitable<void> echo_each(boost::asio::ip::tcp::acceptor& acceptor) {
  namespace asio = boost::asio;
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_stream(std::move(socket)), asio::detached);
  }
}

}  // namespace quorvan::v1_client_service::testing_support
