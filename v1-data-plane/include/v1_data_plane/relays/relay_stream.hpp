#pragma once

// The state of one relay stream: the bytes the game sent that the relay has not acknowledged
// (kept so they can be sent again from the acknowledged offset on another path), the end of
// stream each way, and the 524,288-byte windows both ways. Plain state with no I/O; the relay
// session and the second-generation TCP relay transport both drive it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quorvan::v1_data_plane {

inline constexpr std::uint64_t kStreamWindow = 524'288;
inline constexpr std::size_t kStreamLargestPiece = 16'384;
// The ring starts on a cache line. The kernel's copy out of a socket runs several times slower
// when the destination lies 1 to 31 bytes past the source within a line, and a writer's bytes
// mostly lie in the kernel's pages at the same place in a line as in their stream (pages filled
// from their start by writes of whole lines): a ring on a line keeps the game's reads fast.
inline constexpr std::size_t kStreamRingAlignment = 64;

// `size` bytes that start on a cache line (kStreamRingAlignment), for a buffer a socket's bytes
// are read into.
std::shared_ptr<std::uint8_t[]> line_aligned_bytes(std::size_t size);

// Bytes borrowed from the stream's ring, not copied: they stay valid until the stream next
// changes, so a piece is encoded before anything more is queued or acknowledged.
struct StreamDataPiece {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};
struct StreamEndPiece {
  std::uint64_t final_offset = 0;
};
using StreamPiece = std::variant<std::monostate, StreamDataPiece, StreamEndPiece>;

// New data from the relay: how many leading bytes of the frame were already received.
struct NewStreamData {
  std::size_t skip = 0;
};

class RelayStream {
 public:
  RelayStream();
  // Move-only: a copy would share the ring with the original.
  RelayStream(RelayStream&&) = default;
  RelayStream& operator=(RelayStream&&) = default;
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  // Send half.
  base::Status queue_stream_bytes(std::span<const std::uint8_t> bytes);
  // Where the next bytes to send can be read in place, at most `most`: one stretch of the ring
  // behind what is queued, within the window (empty when the window is full or the local end
  // was marked). Nothing else moves it, so a read may land there while it is in flight;
  // commit_stream_bytes then queues what it took.
  std::span<std::uint8_t> send_room(std::size_t most);
  base::Status commit_stream_bytes(std::size_t n);
  // The ring's storage, allocated now if it was not yet, for a reader that fills the room from
  // another task: it holds the storage while its read is in flight, so the read lands in memory
  // that outlives the stream. The byte at stream offset x sits at x % kStreamWindow.
  std::shared_ptr<std::uint8_t[]> shared_ring();
  void mark_local_end() { local_end_ = true; }
  // A data piece is one stretch of the ring, at most `most` bytes: it ends where the ring wraps.
  StreamPiece take_next_send_piece(std::size_t most = kStreamLargestPiece);
  // The number of newly acknowledged bytes.
  base::Result<std::uint64_t> apply_stream_ack(std::uint64_t offset);
  // Undoes a piece the path refused, so it is taken again.
  void return_data_piece(std::uint64_t offset);
  void return_end_piece() { fin_pending_ = false; }

  // Receive half. None: a duplicate, nothing new.
  base::Result<std::optional<NewStreamData>> accept_stream_data(std::uint64_t offset,
                                                                std::size_t length);
  base::Status accept_stream_fin(std::uint64_t offset);
  void note_stream_consumed(std::uint64_t n);
  void mark_end_written() { end_written_ = true; }
  // The acknowledgement owed to the relay: the consumed offset, + 1 once the end is written.
  std::uint64_t acknowledgement_value() const { return consumed_ + (end_written_ ? 1 : 0); }

  // On a new primary: everything unacknowledged is sent again after a fresh Open.
  void restart_on_new_path();
  // After a stall: send again from the acknowledged offset without reopening.
  void rewind_after_stall();

  bool finished() const { return fin_acknowledged_ && end_written_; }
  bool awaiting_acknowledgement() const {
    return acked_ < end_ || (local_end_ && !fin_acknowledged_);
  }

  std::uint64_t acked_offset() const { return acked_; }
  std::uint64_t send_position() const { return send_position_; }
  std::uint64_t end_offset() const { return end_; }
  std::uint64_t received_offset() const { return received_; }
  std::uint64_t consumed_offset() const { return consumed_; }
  bool fin_received() const { return fin_received_; }
  std::uint64_t fin_offset() const { return fin_offset_; }
  bool fin_acknowledged() const { return fin_acknowledged_; }

  // Per-flow bookkeeping the pump keeps with the stream.
  bool open_owed = true;
  bool end_handed_over = false;
  std::uint64_t last_ack_sent = 0;
  bool ack_held = false;  // listed in the session's held acknowledgements

 private:
  void drop_front(std::uint64_t n);
  void allocate_ring();

  // Circular buffer of kStreamWindow bytes, holding those from the acknowledged offset to the end
  // offset; allocated with the first bytes, and never cleared (nothing reads a byte not written).
  std::shared_ptr<std::uint8_t[]> ring_;
  std::size_t head_ = 0;

  std::uint64_t acked_ = 0;
  std::uint64_t send_position_ = 0;
  std::uint64_t highest_sent_ = 0;
  std::uint64_t end_ = 0;
  bool local_end_ = false;
  bool fin_sent_ = false;
  bool fin_pending_ = false;
  bool fin_acknowledged_ = false;

  bool fin_received_ = false;
  std::uint64_t fin_offset_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t consumed_ = 0;
  bool end_written_ = false;
};

}  // namespace quorvan::v1_data_plane
