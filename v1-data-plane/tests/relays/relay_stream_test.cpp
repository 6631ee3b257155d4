#include "v1_data_plane/relays/relay_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace quorvan::v1_data_plane {
namespace {

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

std::string outcome(const base::Status& status) {
  return status.ok() ? "ok" : status.error().message;
}

// Takes every piece the stream has now: offsets and lengths of data, "end@N" for the end.
std::vector<std::string> drain(RelayStream& s) {
  std::vector<std::string> out;
  for (;;) {
    auto piece = s.take_next_send_piece();
    if (auto* d = std::get_if<StreamDataPiece>(&piece)) {
      out.push_back(std::to_string(d->offset) + "+" + std::to_string(d->bytes.size()));
    } else if (auto* e = std::get_if<StreamEndPiece>(&piece)) {
      out.push_back("end@" + std::to_string(e->final_offset));
    } else {
      return out;
    }
  }
}

TEST(RelayStream, TheSendWindowHoldsExactlyWhatIsUnacknowledged) {
  RelayStream s;
  ASSERT_TRUE(s.queue_stream_bytes(bytes_of(kStreamWindow)).ok());
  auto over = s.queue_stream_bytes(bytes_of(1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "send window exceeded");
  EXPECT_EQ(drain(s).size(), 32u);
  auto acked = s.apply_stream_ack(1000);
  ASSERT_TRUE(acked.ok());
  EXPECT_EQ(*acked, 1000u);
  EXPECT_TRUE(s.queue_stream_bytes(bytes_of(1000)).ok());
  EXPECT_FALSE(s.queue_stream_bytes(bytes_of(1)).ok());
  auto below = s.apply_stream_ack(10);
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(*below, 0u);
}

TEST(RelayStream, WritesLeaveInPiecesAndTheEndFollowsTheData) {
  RelayStream s;
  ASSERT_TRUE(s.queue_stream_bytes(bytes_of(40'000)).ok());
  s.mark_local_end();
  EXPECT_EQ(drain(s), (std::vector<std::string>{"0+16384", "16384+16384", "32768+7232",
                                                "end@40000"}));
  auto after_end = s.queue_stream_bytes(bytes_of(1));
  ASSERT_FALSE(after_end.ok());
  EXPECT_EQ(after_end.error().message, "data after local EOF");
  ASSERT_TRUE(s.apply_stream_ack(40'001).ok());
  EXPECT_TRUE(s.fin_acknowledged());
  EXPECT_EQ(s.acked_offset(), 40'000u);
}

TEST(RelayStream, AnAcknowledgementBeyondWhatWasSentIsRefused) {
  RelayStream s;
  ASSERT_TRUE(s.queue_stream_bytes(bytes_of(10)).ok());
  drain(s);
  auto end_before_fin = s.apply_stream_ack(11);  // end + 1, but no Fin went out
  ASSERT_FALSE(end_before_fin.ok());
  EXPECT_EQ(end_before_fin.error().message, "acknowledgement beyond sent data");
}

TEST(RelayStream, RestartResendsFromTheAcknowledgedOffsetWithTheSameBytes) {
  RelayStream s;
  const auto data = bytes_of(20'000, 3);
  ASSERT_TRUE(s.queue_stream_bytes(data).ok());
  s.mark_local_end();
  drain(s);
  ASSERT_TRUE(s.apply_stream_ack(5'000).ok());
  s.last_ack_sent = 9;
  s.open_owed = false;
  s.restart_on_new_path();
  EXPECT_TRUE(s.open_owed);
  EXPECT_EQ(s.last_ack_sent, 0u);
  auto piece = s.take_next_send_piece();
  auto* d = std::get_if<StreamDataPiece>(&piece);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->offset, 5'000u);
  ASSERT_EQ(d->bytes.size(), 15'000u);
  EXPECT_TRUE(std::equal(d->bytes.begin(), d->bytes.end(), data.begin() + 5'000));
  EXPECT_EQ(drain(s), (std::vector<std::string>{"end@20000"}));  // the end goes again too
}

TEST(RelayStream, TheRingWrapsWithoutLosingBytes) {
  RelayStream s;
  ASSERT_TRUE(s.queue_stream_bytes(bytes_of(kStreamWindow - 100)).ok());
  drain(s);
  ASSERT_TRUE(s.apply_stream_ack(kStreamWindow - 100).ok());
  const auto more = bytes_of(300, 77);
  ASSERT_TRUE(s.queue_stream_bytes(more).ok());
  // The pieces are views of the ring: one up to its end, the next from its start.
  std::vector<std::uint8_t> carried;
  std::vector<std::string> pieces;
  for (;;) {
    auto piece = s.take_next_send_piece();
    auto* d = std::get_if<StreamDataPiece>(&piece);
    if (d == nullptr) break;
    pieces.push_back(std::to_string(d->offset) + "+" + std::to_string(d->bytes.size()));
    carried.insert(carried.end(), d->bytes.begin(), d->bytes.end());
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{std::to_string(kStreamWindow - 100) + "+100",
                                              std::to_string(kStreamWindow) + "+200"}));
  EXPECT_EQ(carried, more);
}

// The shared ring is the storage the room and the pieces lie in, each stream offset at its place
// modulo the window, before and after the ring wraps; it outlives the stream.
TEST(RelayStream, TheSharedRingHoldsEachOffsetAtItsPlaceAndOutlivesTheStream) {
  auto s = std::make_unique<RelayStream>();
  const auto ring = s->shared_ring();
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(s->shared_ring(), ring);
  std::uint64_t offset = 0;
  for (const std::size_t n : {kStreamWindow - 100, std::size_t{300}}) {
    const auto data = bytes_of(n, static_cast<std::uint8_t>(offset % 251));
    for (std::size_t i = 0; i < n; ++i) ring[(offset + i) % kStreamWindow] = data[i];
    ASSERT_TRUE(s->commit_stream_bytes(n).ok());
    std::vector<std::uint8_t> carried;
    for (;;) {
      auto piece = s->take_next_send_piece();
      auto* d = std::get_if<StreamDataPiece>(&piece);
      if (d == nullptr) break;
      EXPECT_EQ(d->bytes.data(), ring.get() + d->offset % kStreamWindow);
      carried.insert(carried.end(), d->bytes.begin(), d->bytes.end());
    }
    EXPECT_EQ(carried, data);
    offset += n;
    ASSERT_TRUE(s->apply_stream_ack(offset).ok());
  }
  s.reset();
  ring[0] = 1;  // still owned by the reader that holds it
  EXPECT_EQ(ring[0], 1);
}

// The game's reads land in the ring: it starts on a cache line, where they are copied fastest.
TEST(RelayStream, TheRingStartsOnACacheLine) {
  for (int i = 0; i < 3; ++i) {
    RelayStream s;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.shared_ring().get()) % kStreamRingAlignment, 0u);
  }
}

// Bytes read straight into the stream's room are queued by the commit and leave in pieces of
// the size asked for; the room keeps to the window and to the ring's end.
TEST(RelayStream, BytesReadInPlaceLeaveInPiecesOfTheAskedSize) {
  RelayStream s;
  const auto data = bytes_of(40'000, 5);
  auto room = s.send_room(40'000);
  ASSERT_EQ(room.size(), 40'000u);
  std::copy(data.begin(), data.end(), room.begin());
  ASSERT_TRUE(s.commit_stream_bytes(40'000).ok());
  std::vector<std::string> pieces;
  std::vector<std::uint8_t> carried;
  for (;;) {
    auto piece = s.take_next_send_piece(16'368);
    auto* d = std::get_if<StreamDataPiece>(&piece);
    if (d == nullptr) break;
    pieces.push_back(std::to_string(d->offset) + "+" + std::to_string(d->bytes.size()));
    carried.insert(carried.end(), d->bytes.begin(), d->bytes.end());
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"0+16368", "16368+16368", "32736+7264"}));
  EXPECT_EQ(carried, data);

  EXPECT_EQ(s.send_room(kStreamWindow).size(), kStreamWindow - 40'000);
  auto over = s.commit_stream_bytes(kStreamWindow - 40'000 + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "send window exceeded");
  // Acknowledged bytes free their room again, up to the ring's end first.
  ASSERT_TRUE(s.commit_stream_bytes(kStreamWindow - 40'100).ok());
  drain(s);
  ASSERT_TRUE(s.apply_stream_ack(kStreamWindow - 100).ok());
  EXPECT_EQ(s.send_room(300).size(), 100u);
  ASSERT_TRUE(s.commit_stream_bytes(100).ok());
  EXPECT_EQ(s.send_room(300).size(), 300u);

  s.mark_local_end();
  EXPECT_TRUE(s.send_room(1).empty());
  auto after_end = s.commit_stream_bytes(1);
  ASSERT_FALSE(after_end.ok());
  EXPECT_EQ(after_end.error().message, "data after local EOF");
}

TEST(RelayStream, ReceivedDataRules) {
  struct Step {
    std::uint64_t offset;
    std::size_t length;
    std::string expect;  // "new skip N", "duplicate" or the error text
  };
  RelayStream s;
  const std::vector<Step> steps = {
      {0, 100, "new skip 0"},
      {0, 100, "duplicate"},
      {50, 100, "new skip 50"},
      {200, 10, "gap in stream: expected offset 150"},
      {150, kStreamWindow - 150, "new skip 0"},
      {kStreamWindow, 1, "peer exceeded the receive window"},
      {~0ull - 10, 10, "stream offset overflow"},
  };
  for (const auto& step : steps) {
    auto r = s.accept_stream_data(step.offset, step.length);
    std::string got = !r.ok() ? r.error().message
                      : r->has_value() ? "new skip " + std::to_string((*r)->skip)
                                       : "duplicate";
    EXPECT_EQ(got, step.expect) << step.offset;
  }
  s.note_stream_consumed(1);
  EXPECT_TRUE(s.accept_stream_data(kStreamWindow, 1).ok());
  s.note_stream_consumed(~0ull);
  EXPECT_EQ(s.consumed_offset(), s.received_offset());
}

TEST(RelayStream, FinRulesAndTheAcknowledgementValue) {
  RelayStream s;
  ASSERT_TRUE(s.accept_stream_data(0, 10).ok());
  EXPECT_EQ(outcome(s.accept_stream_fin(5)), "FIN before received data");
  ASSERT_TRUE(s.accept_stream_fin(20).ok());
  EXPECT_TRUE(s.accept_stream_fin(20).ok());
  EXPECT_EQ(outcome(s.accept_stream_fin(21)), "conflicting FIN offsets");
  auto beyond = s.accept_stream_data(15, 10);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message, "data beyond the peer's FIN");
  EXPECT_EQ(outcome(RelayStream().accept_stream_fin(~0ull)), "FIN offset overflow");

  ASSERT_TRUE(s.accept_stream_data(10, 10).ok());
  s.note_stream_consumed(20);
  EXPECT_EQ(s.acknowledgement_value(), 20u);
  s.mark_end_written();
  EXPECT_EQ(s.acknowledgement_value(), 21u);
  EXPECT_FALSE(s.finished());  // our own end is not acknowledged yet
}

}  // namespace
}  // namespace quorvan::v1_data_plane
