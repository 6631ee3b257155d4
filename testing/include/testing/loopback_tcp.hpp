#pragma once

// A connected TCP pair on 127.0.0.1 for tests that carry bytes between two sockets of their own.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

namespace quorvan::testing {

// The connecting end first, then the end the listener accepted; both on `io`.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopback_tcp_pair(
    boost::asio::io_context& io) {
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket near(io);
  near.connect(acceptor.local_endpoint());
  ip::tcp::socket far = acceptor.accept();
  return {std::move(near), std::move(far)};
}

}  // namespace quorvan::testing
