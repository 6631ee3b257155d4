#pragma once

// A TLS layer's input or output as a plain byte buffer of our own, in place of the library's
// memory buffer, which zeroes every byte it is handed before it copies it in and copies it out
// again on a read: the path writer takes its sealed records out of it by a swap, and a reader can
// receive the peer's records straight into it. The TLS layer owns the buffer with its connection.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The TLS library's connection, named here only: its header stays with the TLS streams' sources.
struct ssl_st;

namespace quorvan::v1_data_plane {

// The bytes from `begin` to `end` are held; the TLS layer writes behind `end` and reads from
// `begin`. Room before `begin` and behind `end` is reused without being cleared.
struct TlsBuffer {
  std::vector<std::uint8_t> bytes;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t held() const { return end - begin; }
  std::span<const std::uint8_t> front() const { return {bytes.data() + begin, held()}; }
  // At least `most` bytes of room behind what is held, the held bytes moved to the front first
  // when that makes the room; the caller fills a part of it and commits that.
  std::span<std::uint8_t> room(std::size_t most);
  void commit(std::size_t n) { end += n; }
  void append(std::span<const std::uint8_t> data);
  void clear() { begin = end = 0; }
};

// Sets a new buffer as the TLS layer's output (its records go there) or its input (its records
// are read from there) and returns it; none when the buffer cannot be made. The old one is freed.
TlsBuffer* use_tls_output_buffer(ssl_st* ssl);
TlsBuffer* use_tls_input_buffer(ssl_st* ssl);

}  // namespace quorvan::v1_data_plane
