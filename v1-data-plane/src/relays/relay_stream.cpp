#include "v1_data_plane/relays/relay_stream.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

namespace quorvan::v1_data_plane {

namespace {
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
}  // namespace

// The ring is allocated with the first bytes, so idle flows cost no window of memory.
RelayStream::RelayStream() = default;

std::shared_ptr<std::uint8_t[]> line_aligned_bytes(std::size_t size) {
  // Not make_shared: its array follows the control block, off the line.
  return std::shared_ptr<std::uint8_t[]>(
      static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{kStreamRingAlignment})),
      [](std::uint8_t* bytes) {
        ::operator delete[](bytes, std::align_val_t{kStreamRingAlignment});
      });
}

void RelayStream::allocate_ring() {
  if (!ring_) ring_ = line_aligned_bytes(kStreamWindow);
}

std::shared_ptr<std::uint8_t[]> RelayStream::shared_ring() {
  allocate_ring();
  return ring_;
}

base::Status RelayStream::queue_stream_bytes(std::span<const std::uint8_t> bytes) {
  if (local_end_) return base::fail("data after local EOF");
  const std::uint64_t unacked = end_ - acked_;
  const std::uint64_t room = unacked > kStreamWindow ? 0 : kStreamWindow - unacked;
  if (bytes.size() > room) return base::fail("send window exceeded");
  if (bytes.size() >= kMaxU64 - end_) return base::fail("stream offset exhausted");
  if (bytes.empty()) return {};
  allocate_ring();
  // The ring holds the window, and what is unacknowledged never exceeds it.
  const std::size_t at = (head_ + static_cast<std::size_t>(unacked)) % kStreamWindow;
  // At most two stretches: up to the ring's end, then from its start.
  const std::size_t first = std::min<std::size_t>(bytes.size(), kStreamWindow - at);
  std::copy_n(bytes.begin(), first, ring_.get() + at);
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end(), ring_.get());
  end_ += bytes.size();
  return {};
}

std::span<std::uint8_t> RelayStream::send_room(std::size_t most) {
  const std::uint64_t unacked = end_ - acked_;
  if (local_end_ || unacked >= kStreamWindow) return {};
  allocate_ring();
  const std::size_t at = (head_ + static_cast<std::size_t>(unacked)) % kStreamWindow;
  const auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>({kStreamWindow - unacked, kStreamWindow - at, most}));
  return {ring_.get() + at, n};
}

base::Status RelayStream::commit_stream_bytes(std::size_t n) {
  if (local_end_) return base::fail("data after local EOF");
  const std::uint64_t unacked = end_ - acked_;
  if (!ring_ || unacked > kStreamWindow || n > kStreamWindow - unacked) {
    return base::fail("send window exceeded");
  }
  if (n >= kMaxU64 - end_) return base::fail("stream offset exhausted");
  end_ += n;
  return {};
}

StreamPiece RelayStream::take_next_send_piece(std::size_t most) {
  if (send_position_ < end_) {
    const std::size_t at =
        (head_ + static_cast<std::size_t>(send_position_ - acked_)) % kStreamWindow;
    // Never past the ring's end: the piece is one stretch, handed out without a copy, and the
    // bytes after the wrap are the next piece.
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(
        {end_ - send_position_, std::clamp<std::size_t>(most, 1, kStreamLargestPiece),
         kStreamWindow - at}));
    StreamDataPiece piece{send_position_, std::span<const std::uint8_t>(ring_.get() + at, length)};
    send_position_ += length;
    highest_sent_ = std::max(highest_sent_, send_position_);
    return piece;
  }
  if (local_end_ && !fin_pending_) {
    fin_pending_ = true;
    fin_sent_ = true;
    return StreamEndPiece{end_};
  }
  return std::monostate{};
}

void RelayStream::return_data_piece(std::uint64_t offset) {
  send_position_ = std::max(acked_, offset);
}

void RelayStream::drop_front(std::uint64_t n) {
  if (!ring_) return;
  head_ = static_cast<std::size_t>((head_ + n) % kStreamWindow);
}

base::Result<std::uint64_t> RelayStream::apply_stream_ack(std::uint64_t a) {
  // end_ < 2^64 - 1 always, so end_ + 1 cannot wrap.
  const bool acknowledges_end = a == end_ + 1;
  if (a > highest_sent_ && !(acknowledges_end && fin_sent_)) {
    return base::fail("acknowledgement beyond sent data");
  }
  if (acknowledges_end) fin_acknowledged_ = true;
  const std::uint64_t p = std::min(a, end_);
  if (p <= acked_) return std::uint64_t{0};
  const std::uint64_t newly = p - acked_;
  drop_front(newly);
  acked_ = p;
  send_position_ = std::max(send_position_, p);
  return newly;
}

base::Result<std::optional<NewStreamData>> RelayStream::accept_stream_data(std::uint64_t offset,
                                                                           std::size_t length) {
  if (length >= kMaxU64 - offset) return base::fail("stream offset overflow");
  const std::uint64_t e = offset + length;
  if (fin_received_ && fin_offset_ < e) return base::fail("data beyond the peer's FIN");
  if (received_ >= e) return std::optional<NewStreamData>{};
  if (received_ < offset) {
    return base::fail("gap in stream: expected offset " + std::to_string(received_));
  }
  if (e - consumed_ > kStreamWindow) return base::fail("peer exceeded the receive window");
  const auto skip = static_cast<std::size_t>(received_ - offset);
  received_ = e;
  return std::optional<NewStreamData>(NewStreamData{skip});
}

base::Status RelayStream::accept_stream_fin(std::uint64_t f) {
  if (f == kMaxU64) return base::fail("FIN offset overflow");
  if (!fin_received_) {
    if (f < received_) return base::fail("FIN before received data");
    fin_received_ = true;
    fin_offset_ = f;
    return {};
  }
  if (fin_offset_ != f) return base::fail("conflicting FIN offsets");
  return {};
}

void RelayStream::note_stream_consumed(std::uint64_t n) {
  consumed_ = std::min(received_, consumed_ + std::min(n, kMaxU64 - consumed_));
}

void RelayStream::restart_on_new_path() {
  rewind_after_stall();
  last_ack_sent = 0;
  open_owed = true;
}

void RelayStream::rewind_after_stall() {
  send_position_ = acked_;
  if (!fin_acknowledged_) fin_pending_ = false;
}

}  // namespace quorvan::v1_data_plane
