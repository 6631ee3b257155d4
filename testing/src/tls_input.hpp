#pragma once

// What the test relays ask of a TLS connection before they answer what they have read.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "v1_data_plane/tls_buffer.hpp"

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

// The peer's plaintext, many records of it at a time: the records are received off the socket up
// to 64 KiB at a time straight into a buffer the TLS layer reads from, instead of through the
// stream's input buffer, which holds about one record, so a busy peer costs a receive and a turn
// of the runtime per several records instead of per record. The stream keeps its output side for
// the writer.
class TlsRecordInput {
 public:
  // `largest_frame`: the room kept behind a frame held in part, so that it need not move.
  explicit TlsRecordInput(std::size_t largest_frame) : largest_frame_(largest_frame) {}

  // Takes the TLS layer's input side over from the stream; done when nothing more of the peer's
  // can be waiting (before the relay's acknowledgement of the hello). What the stream still held
  // moves along.
  bool take_over(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
    SSL* ssl = stream.native_handle();
    v1_data_plane::TlsBuffer moved;
    std::array<std::uint8_t, 4096> held{};
    for (int n = 0; (n = BIO_read(SSL_get_rbio(ssl), held.data(), static_cast<int>(held.size()))) > 0;) {
      moved.append(std::span<const std::uint8_t>(held.data(), static_cast<std::size_t>(n)));
    }
    records_ = v1_data_plane::use_tls_input_buffer(ssl);
    if (records_ == nullptr) return false;
    records_->append(moved.front());
    return true;
  }

  std::size_t held() const { return end_ - begin_; }
  const std::uint8_t* front() const { return plain_.data() + begin_; }
  // The bytes taken stay where they are until the next `read_more`.
  void consume(std::size_t n) { begin_ += n; }

  // Adds behind what is held what the buffered records decrypt to, or else what one receive
  // brings; false at the peer's end, on an error or on a record that fails.
  boost::asio::awaitable<bool> read_more(
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
    // A frame held in part stays where it is while the room behind it takes the largest frame:
    // a record rarely ends on a frame's end, and moving its start on every read would copy
    // nearly every byte once more.
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (plain_.size() - end_ < largest_frame_) {
      std::copy(plain_.begin() + static_cast<std::ptrdiff_t>(begin_),
                plain_.begin() + static_cast<std::ptrdiff_t>(end_), plain_.begin());
      end_ -= begin_;
      begin_ = 0;
    }
    SSL* ssl = stream.native_handle();
    for (;;) {
      const std::size_t before = end_;
      while (end_ < plain_.size()) {
        ERR_clear_error();
        const int n = SSL_read(ssl, plain_.data() + end_, static_cast<int>(plain_.size() - end_));
        if (n > 0) {
          end_ += static_cast<std::size_t>(n);
          continue;
        }
        if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ || end_ > before) break;
        co_return false;
      }
      if (end_ > before) co_return true;
      const auto room = records_->room(kReceive);
      auto [ec, n] = co_await stream.next_layer().async_read_some(
          boost::asio::buffer(room.data(), kReceive),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return false;
      records_->commit(n);
    }
  }

 private:
  static constexpr std::size_t kReceive = 64 * 1024;  // most one receive takes
  std::size_t largest_frame_;
  v1_data_plane::TlsBuffer* records_ = nullptr;  // owned by the TLS layer
  std::vector<std::uint8_t> plain_ = std::vector<std::uint8_t>(256 * 1024);
  std::size_t begin_ = 0;  // the first byte not yet taken
  std::size_t end_ = 0;
};

}  // namespace quorvan::testing
