#pragma once

// What the test relays ask of a TLS connection before they answer what they have read.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace quorvan::testing {

// Whether more of the peer's bytes are already here: decrypted and buffered, read off the socket
// but not yet decrypted (a read takes whole chunks of the socket, so the start of the next
// record often waits in the TLS layer), or on the socket.
inline bool more_input_waiting(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
  if (SSL_pending(stream.native_handle()) > 0) return true;
  if (BIO_ctrl_pending(SSL_get_rbio(stream.native_handle())) > 0) return true;
  boost::system::error_code ec;
  return stream.lowest_layer().available(ec) > 0 && !ec;
}

}  // namespace quorvan::testing
