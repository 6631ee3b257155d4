// The two copy tasks of a stream flow over a real game connection: reads bounded by the send
// window's credits, the relay's end passed on as a half close, and an abortive close as a reset.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <numeric>
#include <thread>

#include <sys/socket.h>

#include "v1_data_plane/relays/relay_session.hpp"
#include "v1_data_plane/relays/tcp_relay_pipe.hpp"

namespace quorvan::v1_data_plane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct StreamCopy : ::testing::Test {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // The session's strand, which its command queue is bound to, on a runtime of two threads.
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  std::shared_ptr<SessionQueue> queue = std::make_shared<SessionQueue>(strand);
  base::TaskGroup tasks;
  tcp::socket game{io};
  std::shared_ptr<LocalStreamSide> side;
  std::thread thread{[this] { io.run(); }};
  std::thread second_thread{[this] { io.run(); }};

  StreamCopy() {
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    game.connect(listener.local_endpoint());
    side = start_stream_pump(7, listener.accept(), queue, tasks);
  }
  ~StreamCopy() override {
    side.reset();
    on_strand([](StreamCopy& self) -> asio::awaitable<int> {
      self.tasks.cancel_all();
      co_await self.tasks.wait_empty();
      co_return 0;
    }(*this));
    boost::system::error_code ignored;
    game.close(ignored);
    guard.reset();
    thread.join();
    second_thread.join();
  }

  template <class T>
  T on_strand(asio::awaitable<T> task) {
    return asio::co_spawn(strand, std::move(task), asio::use_future).get();
  }
  // The next event the copy tasks sent the session, or none within `limit`.
  std::optional<LocalStreamEvent> next_event(std::chrono::milliseconds limit = 5000ms) {
    return on_strand(
        [](std::shared_ptr<SessionQueue> q,
           std::chrono::milliseconds within) -> asio::awaitable<std::optional<LocalStreamEvent>> {
          asio::steady_timer timer(co_await asio::this_coro::executor, within);
          auto raced = co_await (q->channel->async_receive(kTuple) || timer.async_wait(kTuple));
          if (raced.index() == 1) co_return std::nullopt;
          auto [error, command] = std::move(std::get<0>(raced));
          if (error) co_return std::nullopt;
          auto* event = std::get_if<LocalStreamEvent>(&command);
          if (!event) co_return std::nullopt;
          co_return std::move(*event);
        }(queue, limit));
  }
  // Data events until `total` bytes came; their sizes.
  std::vector<std::size_t> data_until(std::size_t total) {
    std::vector<std::size_t> sizes;
    std::size_t seen = 0;
    while (seen < total) {
      auto event = next_event();
      if (!event || event->kind != LocalEventKind::data) break;
      sizes.push_back(event->bytes.size());
      seen += event->bytes.size();
    }
    return sizes;
  }
  void game_sends(std::size_t n) { asio::write(game, asio::buffer(std::vector<char>(n, 'g'))); }
  // Delivers on the session's strand, as the session does; what the game took at once, or
  // nothing when refused.
  std::optional<std::size_t> deliver(std::vector<std::uint8_t> bytes) {
    return on_strand([](std::shared_ptr<LocalStreamSide> to,
                        std::vector<std::uint8_t> b) -> asio::awaitable<std::optional<std::size_t>> {
      co_return to->deliver(b);
    }(side, std::move(bytes)));
  }
  bool deliver_end() {
    return on_strand([](std::shared_ptr<LocalStreamSide> to) -> asio::awaitable<bool> {
      co_return to->deliver_end();
    }(side));
  }
};

TEST_F(StreamCopy, ReadsNeverTakeMoreThanTheWindowsCreditsAndReturnWhatTheyDidNotUse) {
  // Fill the window but for 10 bytes; no read is larger than the pipe's read chunk.
  game_sends(kStreamWindow - 10);
  const auto sizes = data_until(kStreamWindow - 10);
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), kTcpPipeReadChunk);
  // A read of fewer bytes than it took credits for gave the rest back: the window still holds 10.
  game_sends(100);
  auto ten = next_event();
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->bytes.size(), 10u);
  // None left: nothing is read until a credit comes back, and then one byte.
  EXPECT_FALSE(next_event(200ms));
  side->release_window(1);
  auto one = next_event();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->bytes.size(), 1u);
  // A read already waiting for one credit takes one; the rest follows within the new credits.
  side->release_window(1000);
  const auto rest = data_until(89);
  EXPECT_EQ(std::accumulate(rest.begin(), rest.end(), std::size_t{0}), 89u);
  EXPECT_LE(rest.size(), 2u);
}

// Read into the stream's ring, what the game has sent is taken several pieces at once (the
// stream cuts the pieces), within the credits: at most a ring read's worth a read, every byte in
// the ring at its offset.
TEST_F(StreamCopy, ReadsIntoTheRingTakeSeveralPiecesAtOnce) {
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket ring_game(io);
  ring_game.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  // Room for all of it on the receiving side, whose default buffer holds less than a ring read.
  accepted.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  constexpr std::size_t kSent = kStreamRingReadChunk + 3 * kStreamLargestPiece + 5;
  std::vector<std::uint8_t> sent(kSent);
  for (std::size_t i = 0; i < kSent; ++i) sent[i] = static_cast<std::uint8_t>(i * 13 + i / 97);
  asio::write(ring_game, asio::buffer(sent));  // all waiting before the pump first reads
  auto ring = RelayStream().shared_ring();
  auto ring_side = start_stream_pump(8, std::move(accepted), queue, tasks, ring);
  ASSERT_TRUE(ring_side);
  std::vector<std::uint64_t> counts;
  std::uint64_t seen = 0;
  while (seen < kSent) {
    auto event = next_event();
    if (!event || event->kind != LocalEventKind::read_in_ring || event->flow_id != 8) break;
    counts.push_back(event->count);
    seen += event->count;
  }
  ASSERT_EQ(seen, kSent);
  EXPECT_EQ(counts.front(), kStreamRingReadChunk);
  EXPECT_LE(*std::max_element(counts.begin(), counts.end()), kStreamRingReadChunk);
  EXPECT_LE(counts.size(), 2u);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), ring.get()));
  ring_side.reset();
}

TEST_F(StreamCopy, TheRelaysEndHalfClosesTheGameAndItsDataStillFlowsUp) {
  // The game's socket has room: the bytes are written while delivered, and no event follows.
  EXPECT_EQ(deliver({'h', 'i'}), std::optional<std::size_t>(2));
  ASSERT_TRUE(deliver_end());
  auto ended = next_event();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, LocalEventKind::end_written);
  std::string back(2, '\0');
  asio::read(game, asio::buffer(back));
  EXPECT_EQ(back, "hi");
  boost::system::error_code eof;
  char extra = 0;
  asio::read(game, asio::buffer(&extra, 1), eof);
  EXPECT_EQ(eof, asio::error::eof);
  // The game's own direction is untouched.
  game_sends(5);
  EXPECT_EQ(data_until(5), (std::vector<std::size_t>{5}));
  game.shutdown(tcp::socket::shutdown_send);
  auto finished = next_event();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->kind, LocalEventKind::end);
  EXPECT_FALSE(next_event(200ms));  // exactly one end, no further reads
}

// The copy tasks run on the session's strand, so that a byte goes from the game's socket to the
// session without a hand-off to another thread: while the session's work holds the strand, the
// game's bytes wait in the socket even though the runtime's other thread is free, and they come
// up once the strand is let go.
TEST_F(StreamCopy, TheCopyTasksRunOnTheSessionsStrand) {
  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future();
  asio::post(strand, [&holding, &released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  game_sends(5);
  // Taken off the strand: a reader on a strand of its own would have reported the bytes.
  auto reported = asio::co_spawn(
      io,
      [](std::shared_ptr<SessionQueue> q) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto raced = co_await (q->channel->async_receive(kTuple) || timer.async_wait(kTuple));
        co_return raced.index() == 0;
      }(queue),
      asio::use_future);
  EXPECT_FALSE(reported.get());
  release.set_value();
  EXPECT_EQ(data_until(5), (std::vector<std::size_t>{5}));
}

// A game that reads nothing fills its socket: what it cannot take at once is queued and written
// later, behind it and ahead of every later delivery, also once the game reads again and its
// socket has room; it is reported consumed once written, so that the bytes taken at once and
// those reported add up to what was delivered.
TEST_F(StreamCopy, WhatTheGameCannotTakeAtOnceFollowsInOrderAndIsReportedWhenWritten) {
  constexpr std::size_t kChunk = 65'536;
  constexpr std::size_t kChunks = 256;  // beyond any loopback socket's buffers
  const auto byte_at = [](std::size_t i) {
    return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
  };
  std::vector<std::uint8_t> got(kChunk * kChunks);
  std::optional<std::thread> reader;
  std::size_t at_once = 0;
  std::size_t not_whole = 0;
  for (std::size_t c = 0; c < kChunks; ++c) {
    std::vector<std::uint8_t> chunk(kChunk);
    for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = byte_at(c * kChunk + i);
    auto taken = deliver(std::move(chunk));
    if (!taken) break;
    at_once += *taken;
    if (*taken < kChunk && not_whole++ == 0) {
      // The game starts reading: its socket has room again while the rest is still queued.
      reader.emplace([&] {
        boost::system::error_code ignored;
        asio::read(game, asio::buffer(got), ignored);
      });
    }
  }
  EXPECT_GT(not_whole, 0u);
  std::size_t reported = 0;
  bool only_consumed = true;
  while (only_consumed && at_once + reported < got.size()) {
    auto event = next_event();
    only_consumed = event && event->kind == LocalEventKind::consumed;
    if (only_consumed) reported += event->count;
  }
  if (!only_consumed) ::shutdown(game.native_handle(), SHUT_RDWR);  // lets the reader go
  if (reader) reader->join();
  ASSERT_TRUE(only_consumed);
  EXPECT_EQ(at_once + reported, got.size());
  std::size_t first_wrong = got.size();
  for (std::size_t i = 0; i < got.size() && first_wrong == got.size(); ++i) {
    if (got[i] != byte_at(i)) first_wrong = i;
  }
  EXPECT_EQ(first_wrong, got.size());
}

TEST_F(StreamCopy, AnAbortResetsTheGamesConnection) {
  side->abort();
  boost::system::error_code error;
  char byte = 0;
  asio::read(game, asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, asio::error::connection_reset);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
