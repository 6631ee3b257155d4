#include "v1_data_plane/relays/tcp_relay_pipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/runtime.hpp"
#include "testing/processes/process_threads.hpp"

namespace quorvan::v1_data_plane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The relay side's frames for the test: a tag byte ('D' data, 'E' end, 'X' error), then the data.
std::optional<api_types::Bytes> tag_frame(std::uint64_t flow, const GameRead& read,
                                          std::vector<std::uint64_t>& flows) {
  flows.push_back(flow);
  api_types::Bytes out{static_cast<std::uint8_t>(
      read.kind == GameReadKind::data ? 'D' : read.kind == GameReadKind::end ? 'E' : 'X')};
  out.insert(out.end(), read.data.begin(), read.data.end());
  return out;
}

// A take that waits for credit tells the runtime that its wait is unhurried: a runner that would
// poll through its whole (here 10 s) window blocks until the credit comes instead. The test looks
// at the runner through the wait for a time it is asleep: counting its switches would also count
// the times it lost the context's lock to this thread, and pass for a runner that polled.
TEST(CreditWindow, AWaitForCreditLetsThePollingThreadBlock) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  // Without the late-offer rule, which would rightly make it block on a core this thread wants.
  std::thread runner([&io] {
    base::run_polling_first(io, {.window = std::chrono::seconds(10),
                                 .wakes = base::PollingWakes::every,
                                 .late_offer = std::chrono::microseconds(0)});
  });
  // A first handler: one that came before any wake would make the runner block after it anyway.
  std::promise<pid_t> started;
  asio::post(io, [&started] { started.set_value(::gettid()); });
  const pid_t tid = started.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  CreditWindow credits(io.get_executor(), 4);
  std::promise<bool> waiting;
  std::promise<std::size_t> granted;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const std::size_t all = co_await credits.take(4);
        waiting.set_value(all == 4);
        granted.set_value(co_await credits.take(4));
      },
      asio::detached);
  const bool took_all = waiting.get_future().get();
  bool slept = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
       std::chrono::steady_clock::now() < until;) {
    slept = slept || testing::thread_asleep(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  credits.give(2);
  const std::size_t more = granted.get_future().get();
  io.stop();
  runner.join();
  ASSERT_TRUE(took_all);
  EXPECT_EQ(more, 2u);
  EXPECT_TRUE(slept) << "the thread polled through the wait for credit";
}

TEST(TcpRelayPipe, CarriesBothWaysWithinTheCreditWindow) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket game(io);
  game.connect(listener.local_endpoint());
  auto events = std::make_shared<FrameQueue>(io, 128);
  std::vector<std::uint64_t> flows;
  base::TaskGroup tasks;
  auto pipe = start_tcp_relay_pipe(
      tasks, io.get_executor(), 7, listener.accept(),
      relay_frame_sender(events, [&](std::uint64_t flow, const GameRead& read) {
        return tag_frame(flow, read, flows);
      }));
  ASSERT_TRUE(pipe) << pipe.error().message;

  std::string sent(600'000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
  std::string carried;
  std::size_t largest_chunk = 0;
  std::size_t available_at_window = 1;
  bool frame_beyond_window = true;
  bool ended = false;
  std::string from_relay;
  error_code game_end;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(game, asio::buffer(sent), kTuple);
    game.shutdown(tcp::socket::shutdown_send);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto received = co_await events->async_receive(kTuple);
      if (std::get<0>(received)) co_return;
      const auto& frame = std::get<1>(received);
      if (frame.at(0) == 'E') {
        ended = true;
        break;
      }
      if (frame.at(0) != 'D') break;
      largest_chunk = std::max(largest_chunk, frame.size() - 1);
      carried.append(frame.begin() + 1, frame.end());
      if (carried.size() == kTcpPipeCreditWindow) {
        // Nothing has been given back: the game's further bytes must wait for credits.
        available_at_window = pipe->credits->available();
        frame_beyond_window = events->try_receive([](error_code, api_types::Bytes) {});
        pipe->credits->give(kTcpPipeCreditWindow);
      }
    }
    // The relay's answer and its end of stream.
    // Braced lists inside this coroutine trip the compiler: the bytes are built from a text.
    const std::string answer = "ok";
    co_await pipe->to_game->async_send(error_code{}, api_types::Bytes(answer.begin(), answer.end()),
                                       kTuple);
    co_await pipe->to_game->async_send(error_code{}, api_types::Bytes(), kTuple);
    std::vector<char> buffer(64);
    for (;;) {
      auto read = co_await game.async_read_some(asio::buffer(buffer), kTuple);
      if (std::get<0>(read)) {
        game_end = std::get<0>(read);
        break;
      }
      from_relay.append(buffer.data(), std::get<1>(read));
    }
  }, asio::detached);
  io.run();

  EXPECT_EQ(carried.size(), sent.size());
  EXPECT_TRUE(carried == sent);
  EXPECT_TRUE(ended);
  EXPECT_LE(largest_chunk, kTcpPipeReadChunk);
  EXPECT_EQ(available_at_window, 0u);
  EXPECT_FALSE(frame_beyond_window);
  EXPECT_EQ(from_relay, "ok");
  EXPECT_EQ(game_end, asio::error::eof);
  ASSERT_FALSE(flows.empty());
  EXPECT_TRUE(std::all_of(flows.begin(), flows.end(), [](auto f) { return f == 7; }));
  std::optional<bool> finished;
  EXPECT_EQ(pipe->game_to_relay.done.try_take(finished),
            base::OneShot<bool>::Receiver::Outcome::value);
}

// A relay side that takes each read's buffer instead of copying it: every read lands in a buffer
// no one else holds, a buffer given back is read into again, and the bytes arrive whole.
TEST(TcpRelayPipe, AReadsBufferTakenByTheRelaySideIsNeverReadIntoAgainUnlessGivenBack) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket game(io);
  game.connect(listener.local_endpoint());
  std::vector<api_types::Bytes> kept;  // taken and held: must stay as read
  std::vector<const std::uint8_t*> given_back;
  std::size_t reads = 0;
  std::size_t reads_into_given_back = 0;
  std::size_t carried = 0;
  bool ended = false;
  std::shared_ptr<SpareReadBuffer> spare;
  CreditWindow* credits = nullptr;
  const TcpRelayPipe* started = nullptr;
  base::TaskGroup tasks;
  auto pipe = start_tcp_relay_pipe(
      tasks, io.get_executor(), 2, listener.accept(),
      [&](std::uint64_t, const GameRead& read) -> asio::awaitable<bool> {
        if (read.kind != GameReadKind::data) {
          ended = read.kind == GameReadKind::end;
          signal_tcp_relay_pipe_stop(*started);
          co_return true;
        }
        EXPECT_NE(read.buffer, nullptr);
        if (read.buffer == nullptr) co_return false;
        ++reads;
        if (std::find(given_back.begin(), given_back.end(), read.data.data()) != given_back.end()) {
          ++reads_into_given_back;
        }
        api_types::Bytes taken = std::move(*read.buffer);
        EXPECT_EQ(taken.data(), read.data.data());
        EXPECT_GE(taken.size(), read.data.size());
        taken.resize(read.data.size());
        carried += taken.size();
        credits->give(taken.size());
        // Every other buffer is given back once its bytes are copied out; the rest are held.
        if (reads % 2 == 0) {
          kept.emplace_back(taken.begin(), taken.end());
          given_back.push_back(taken.data());
          spare->put(std::move(taken));
        } else {
          kept.push_back(std::move(taken));
        }
        co_return true;
      },
      4'096);
  ASSERT_TRUE(pipe) << pipe.error().message;
  spare = pipe->spare;
  credits = pipe->credits.get();
  started = &*pipe;
  std::string sent(200'000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 29);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // In pieces with a turn of the runtime between them, so that the pipe reads many times.
    for (std::size_t at = 0; at < sent.size(); at += 1'000) {
      co_await asio::async_write(game, asio::buffer(sent.data() + at, 1'000), kTuple);
      co_await asio::post(io, asio::use_awaitable);
    }
    game.shutdown(tcp::socket::shutdown_send);
  }, asio::detached);
  io.run();
  std::string joined;
  for (const auto& bytes : kept) joined.append(bytes.begin(), bytes.end());
  EXPECT_TRUE(ended);
  EXPECT_EQ(carried, sent.size());
  EXPECT_TRUE(joined == sent);
  EXPECT_GT(reads, 10u);
  EXPECT_GT(reads_into_given_back, 0u);
}

// A small read's copy given back after a whole read buffer does not take the buffer's place.
TEST(TcpRelayPipe, TheSpareReadBufferKeepsTheLargestGiven) {
  SpareReadBuffer spare;
  api_types::Bytes whole(4'096);
  const auto* whole_bytes = whole.data();
  spare.put(std::move(whole));
  spare.put(api_types::Bytes(12));
  auto taken = spare.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data(), whole_bytes);
  EXPECT_FALSE(spare.take());
  spare.put(api_types::Bytes(12));
  spare.put(api_types::Bytes(4'096));
  taken = spare.take();
  ASSERT_TRUE(taken);
  EXPECT_GE(taken->capacity(), 4'096u);
}

// Whole reads of what the game has already sent are taken on one wake, up to a write's worth,
// before any other handler runs; the rest waits for the next wake. Every byte arrives in order.
TEST(TcpRelayPipe, ReadsWhatIsWaitingOnOneWakeUpToTheReadsOfOneWrite) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket game(io);
  game.connect(listener.local_endpoint());
  tcp::socket side = listener.accept();
  constexpr std::size_t kWaiting = (kTcpPipeReadsPerWake + 2) * kTcpPipeReadChunk;
  std::string sent(kWaiting, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
  asio::write(game, asio::buffer(sent));  // all waiting before the pipe first reads
  std::string carried;
  std::vector<std::size_t> sizes;
  std::optional<std::size_t> reads_before_next_handler;
  CreditWindow* credits = nullptr;
  const TcpRelayPipe* started = nullptr;
  base::TaskGroup tasks;
  auto pipe = start_tcp_relay_pipe(
      tasks, io.get_executor(), 3, std::move(side),
      [&](std::uint64_t, const GameRead& read) -> asio::awaitable<bool> {
        if (read.kind != GameReadKind::data) co_return false;
        if (sizes.empty()) {
          asio::post(io, [&] { reads_before_next_handler = sizes.size(); });
        }
        sizes.push_back(read.data.size());
        carried.append(read.data.begin(), read.data.end());
        credits->give(read.data.size());
        if (carried.size() == sent.size()) signal_tcp_relay_pipe_stop(*started);
        co_return true;
      });
  ASSERT_TRUE(pipe) << pipe.error().message;
  credits = pipe->credits.get();
  started = &*pipe;
  io.run();
  ASSERT_TRUE(reads_before_next_handler);
  EXPECT_EQ(*reads_before_next_handler, kTcpPipeReadsPerWake);
  EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(),
                          [](std::size_t n) { return n > 0 && n <= kTcpPipeReadChunk; }));
  EXPECT_EQ(carried.size(), sent.size());
  EXPECT_TRUE(carried == sent);
}

// As many whole buffers as one wake reads are kept, each given back read into again.
TEST(TcpRelayPipe, TheSpareReadBufferKeepsTheWholeBuffersOfOneWake) {
  SpareReadBuffer spare;
  std::vector<const std::uint8_t*> given;
  for (std::size_t i = 0; i < kTcpPipeReadsPerWake + 1; ++i) {
    api_types::Bytes whole(4'096);
    given.push_back(whole.data());
    spare.put(std::move(whole));
  }
  spare.put(api_types::Bytes(12));  // smaller than those kept: dropped
  std::vector<const std::uint8_t*> taken;
  while (auto bytes = spare.take()) {
    EXPECT_GE(bytes->capacity(), 4'096u);
    taken.push_back(bytes->data());
  }
  EXPECT_EQ(taken.size(), kTcpPipeReadsPerWake);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
  for (const auto* bytes : taken) {
    EXPECT_NE(std::find(given.begin(), given.end(), bytes), given.end());
  }
}

// With a stream's ring, every read lands in it at its stream offset, never across the ring's end;
// the relay side is told so and gets no buffer to take. More than a window goes through, so the
// ring wraps.
TEST(TcpRelayPipe, ReadsIntoTheStreamsRingAtTheirOffsets) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket game(io);
  game.connect(listener.local_endpoint());
  auto ring = RelayStream().shared_ring();
  std::string sent(kTcpPipeCreditWindow + 200'000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 19);
  std::string carried;
  std::size_t misplaced = 0;
  std::size_t across_the_end = 0;
  std::size_t not_in_ring = 0;
  CreditWindow* credits = nullptr;
  const TcpRelayPipe* started = nullptr;
  base::TaskGroup tasks;
  auto pipe = start_tcp_relay_pipe(
      tasks, io.get_executor(), 4, listener.accept(),
      [&](std::uint64_t, const GameRead& read) -> asio::awaitable<bool> {
        if (read.kind != GameReadKind::data) co_return false;
        if (!read.in_ring || read.buffer != nullptr) ++not_in_ring;
        const auto at = carried.size() % kTcpPipeCreditWindow;
        if (read.data.data() != ring.get() + at) ++misplaced;
        if (at + read.data.size() > kTcpPipeCreditWindow) ++across_the_end;
        carried.append(read.data.begin(), read.data.end());
        // Taken at once, as a relay that acknowledges everything it gets would.
        credits->give(read.data.size());
        if (carried.size() == sent.size()) signal_tcp_relay_pipe_stop(*started);
        co_return true;
      },
      kTcpPipeReadChunk, ring);
  ASSERT_TRUE(pipe) << pipe.error().message;
  credits = pipe->credits.get();
  started = &*pipe;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (std::size_t at = 0; at < sent.size(); at += 10'000) {
      const auto n = std::min<std::size_t>(10'000, sent.size() - at);
      co_await asio::async_write(game, asio::buffer(sent.data() + at, n), kTuple);
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(not_in_ring, 0u);
  EXPECT_EQ(misplaced, 0u);
  EXPECT_EQ(across_the_end, 0u);
  EXPECT_EQ(carried.size(), sent.size());
  EXPECT_TRUE(carried == sent);
}

// A read that empties the game's socket makes the next one wait for it to be readable: bytes the
// game sends right after such a read, before the pipe waits again, still come up, each after the
// one before, and so does the game's end sent behind the last of them.
TEST(TcpRelayPipe, WhatComesRightAfterAReadThatEmptiedTheSocketStillComesUpAndThenTheEnd) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket game(io);
  game.connect(listener.local_endpoint());
  tcp::socket side = listener.accept();
  // Short reads, a read of exactly what it asked for (whose next read would block), and a byte.
  const std::vector<std::size_t> pieces{1'000, kTcpPipeReadChunk, 1, 3'000, kTcpPipeReadChunk};
  std::string sent;
  for (const auto size : pieces) {
    for (std::size_t i = 0; i < size; ++i) sent.push_back(static_cast<char>('a' + sent.size() % 23));
  }
  std::size_t written = 0;
  std::size_t pieces_sent = 0;
  const auto send_next_piece = [&] {
    if (pieces_sent == pieces.size()) return;
    asio::write(game, asio::buffer(sent.data() + written, pieces[pieces_sent]));
    written += pieces[pieces_sent++];
    if (pieces_sent == pieces.size()) game.shutdown(tcp::socket::shutdown_send);
  };
  send_next_piece();
  std::string carried;
  bool ended = false;
  CreditWindow* credits = nullptr;
  TcpRelayPipe* started = nullptr;
  base::TaskGroup tasks;
  auto pipe = start_tcp_relay_pipe(
      tasks, io.get_executor(), 6, std::move(side),
      [&](std::uint64_t, const GameRead& read) -> asio::awaitable<bool> {
        if (read.kind == GameReadKind::end) {
          ended = true;
          signal_tcp_relay_pipe_stop(*started);
          co_return false;
        }
        if (read.kind != GameReadKind::data) co_return false;
        carried.append(read.data.begin(), read.data.end());
        credits->give(read.data.size());
        // The next piece is in the socket before the pipe goes back to waiting on it.
        if (carried.size() == written) send_next_piece();
        co_return true;
      });
  ASSERT_TRUE(pipe) << pipe.error().message;
  credits = pipe->credits.get();
  started = &*pipe;
  // A pipe that missed the game's bytes would wait for ever: the limit stops it.
  asio::steady_timer limit(io, std::chrono::seconds(10));
  limit.async_wait([&](error_code ec) {
    if (!ec) signal_tcp_relay_pipe_stop(*started);
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await await_relay_writer(started->game_to_relay);
    limit.cancel();
  }, asio::detached);
  io.run();
  EXPECT_EQ(pieces_sent, pieces.size());
  EXPECT_TRUE(carried == sent) << carried.size() << " of " << sent.size() << " bytes";
  EXPECT_TRUE(ended);
}

TEST(TcpRelayPipe, TheOwnersStopEndsAndAwaitsBothTasks) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket game(io);
  game.connect(listener.local_endpoint());
  auto events = std::make_shared<FrameQueue>(io, 4);
  // Both tasks hold the frame callback until their ends: it is gone once they have ended.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> seen = held;
  base::TaskGroup tasks;
  auto pipe = start_tcp_relay_pipe(
      tasks, io.get_executor(), 3, listener.accept(),
      relay_frame_sender(events, [held](std::uint64_t, const GameRead&) {
        return std::optional<api_types::Bytes>{};
      }));
  held.reset();
  ASSERT_TRUE(pipe) << pipe.error().message;
  bool ended_at_stop = false;
  error_code game_end;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await stop_tcp_relay_pipe(std::move(pipe).value());
        ended_at_stop = seen.expired();
        std::vector<char> buffer(8);
        auto read = co_await game.async_read_some(asio::buffer(buffer), kTuple);
        game_end = std::get<0>(read);
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(ended_at_stop);
  EXPECT_EQ(game_end, asio::error::eof);
}

// The pipe's stop wins over the bytes that wait for it when its tasks next run: the relay's bytes
// queued for the game are not written, the game's bytes are not framed for the relay.
TEST(TcpRelayPipe, AStopSignalledWhileBytesWaitBothWaysCarriesNeither) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket game(io);
  game.connect(listener.local_endpoint());
  auto events = std::make_shared<FrameQueue>(io, 4);
  std::vector<std::uint64_t> flows;
  base::TaskGroup tasks;
  auto pipe = start_tcp_relay_pipe(
      tasks, io.get_executor(), 5, listener.accept(),
      relay_frame_sender(events, [&](std::uint64_t flow, const GameRead& read) {
        return tag_frame(flow, read, flows);
      }));
  ASSERT_TRUE(pipe) << pipe.error().message;
  const std::string late = "late";
  ASSERT_TRUE(pipe->to_game->try_send(error_code{}, api_types::Bytes(late.begin(), late.end())));
  asio::write(game, asio::buffer(std::string("game")));
  signal_tcp_relay_pipe_stop(*pipe);
  std::string from_relay;
  error_code game_end;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await stop_tcp_relay_pipe(std::move(pipe).value());
        std::vector<char> buffer(16);
        for (;;) {
          auto read = co_await game.async_read_some(asio::buffer(buffer), kTuple);
          if (std::get<0>(read)) {
            game_end = std::get<0>(read);
            break;
          }
          from_relay.append(buffer.data(), std::get<1>(read));
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(from_relay, "");
  // The pipe's side closed with the game's bytes unread: the game's stream ends in a reset.
  EXPECT_EQ(game_end, asio::error::connection_reset);
  EXPECT_TRUE(flows.empty());
  EXPECT_FALSE(events->try_receive([](error_code, api_types::Bytes) {}));
}

TEST(TcpRelayPipe, AClosedGameStreamIsRefused) {
  asio::io_context io;
  auto events = std::make_shared<FrameQueue>(io, 4);
  base::TaskGroup tasks;
  auto pipe = start_tcp_relay_pipe(tasks, io.get_executor(), 1, tcp::socket(io),
                                   relay_frame_sender(events, [](std::uint64_t, const GameRead&) {
                                     return std::optional<api_types::Bytes>{};
                                   }));
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message, "game stream closed");
}

}  // namespace
}  // namespace quorvan::v1_data_plane
