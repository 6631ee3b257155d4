#pragma once

// What the test relays ask of a TLS connection before they answer what they have read.

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace quorvan::testing {

// Whether more of the peer's bytes are already here: decrypted and buffered, or on the socket.
inline bool more_input_waiting(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
  if (SSL_pending(stream.native_handle()) > 0) return true;
  boost::system::error_code ec;
  return stream.lowest_layer().available(ec) > 0 && !ec;
}

}  // namespace quorvan::testing
