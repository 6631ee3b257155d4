#pragma once

// What the plain and the TLS transports share: the resolution and the connection of the lowest
// layer, reads and writes on the stream, the exchange's deadline, and the close that ends them
// all. Each transport adds its handshake.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <poll.h>

#include <string>
#include <utility>

#include "backend_client/transport.hpp"

namespace quorvan::backend_client {

template <class Stream>
class StreamTransport : public Transport {
 public:
  template <class... StreamArguments>
  explicit StreamTransport(const boost::asio::any_io_executor& executor,
                           StreamArguments&&... arguments)
      : resolver_(executor),
        stream_(executor, std::forward<StreamArguments>(arguments)...),
        deadline_(executor) {}

  boost::asio::awaitable<error_code> write_some(boost::asio::const_buffer data,
                                                std::size_t& written) override {
    error_code error;
    written = co_await stream_.async_write_some(
        data, boost::asio::redirect_error(boost::asio::use_awaitable, error));
    co_return error;
  }

  boost::asio::awaitable<error_code> read_some(boost::asio::mutable_buffer data,
                                               std::size_t& read) override {
    error_code error;
    read = co_await stream_.async_read_some(
        data, boost::asio::redirect_error(boost::asio::use_awaitable, error));
    co_return error;
  }

  boost::asio::awaitable<error_code> wait_deadline(time_point until) override {
    error_code error;
    deadline_.expires_at(until);
    co_await deadline_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
    co_return error;
  }

  void cancel_deadline() override { deadline_.cancel(); }

  // Anything readable on an idle connection (the peer's close, or bytes no request asked for)
  // makes it unfit for another exchange.
  bool idle_sound() override {
    auto& socket = stream_.lowest_layer();
    if (closed_ || !socket.is_open()) return false;
    pollfd idle{socket.native_handle(), POLLIN, 0};
    return ::poll(&idle, 1, 0) == 0;
  }

  void close() override {
    closed_ = true;
    resolver_.cancel();
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 protected:
  // Resolves `host` and connects the lowest layer to one of its addresses on `port`.
  boost::asio::awaitable<error_code> connect_lowest_layer(const std::string& host,
                                                          std::uint16_t port) {
    error_code error;
    auto endpoints = co_await resolver_.async_resolve(
        host, std::to_string(port), boost::asio::redirect_error(boost::asio::use_awaitable, error));
    if (error) co_return error;
    // A resolution that completed as the transport was closed must not reopen the socket: the
    // connect would otherwise go on past the deadline that closed it.
    if (closed_) co_return boost::asio::error::operation_aborted;
    co_await boost::asio::async_connect(
        stream_.lowest_layer(), endpoints,
        boost::asio::redirect_error(boost::asio::use_awaitable, error));
    co_return error;
  }

  Stream& stream() { return stream_; }

 private:
  boost::asio::ip::tcp::resolver resolver_;
  Stream stream_;
  boost::asio::steady_timer deadline_;
  bool closed_ = false;
};

}  // namespace quorvan::backend_client
