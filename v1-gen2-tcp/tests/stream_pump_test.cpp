#include "v1_gen2_tcp/stream_pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <functional>
#include <string>

#include "base/big_endian.hpp"
#include "testing/fixtures/loopback_tcp.hpp"
#include "v1_gen2_tcp/stream_frame.hpp"

namespace quorvan::v1_gen2_tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A pair whose near end sends through at most `near_send` and whose far end takes at most
// `far_receive` bytes of kernel buffer.
std::pair<tcp::socket, tcp::socket> socket_pair_with(asio::io_context& io, int near_send,
                                                     int far_receive) {
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  tcp::acceptor acceptor(io);
  acceptor.open(at.protocol());
  acceptor.set_option(asio::socket_base::receive_buffer_size(far_receive));
  acceptor.bind(at);
  acceptor.listen();
  tcp::socket near(io);
  near.open(at.protocol());
  near.set_option(asio::socket_base::send_buffer_size(near_send));
  near.connect(acceptor.local_endpoint());
  tcp::socket far = acceptor.accept();
  return {std::move(near), std::move(far)};
}

Bytes header(std::uint8_t kind, std::uint16_t length, std::uint64_t offset,
             std::uint8_t reserved = 0, char last_magic = '1') {
  Bytes out(16);
  out[0] = 'G';
  out[1] = '2';
  out[2] = 'S';
  out[3] = static_cast<std::uint8_t>(last_magic);
  out[4] = kind;
  out[5] = reserved;
  base::store_be<std::uint16_t>(out.data() + 6, length);
  base::store_be<std::uint64_t>(out.data() + 8, offset);
  return out;
}
Bytes with_body(Bytes head, std::size_t n, std::uint8_t fill = 'x') {
  head.insert(head.end(), n, fill);
  return head;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct Frame {
  std::uint8_t kind = 0;
  std::uint64_t offset = 0;
  Bytes body;
};

asio::awaitable<std::optional<Frame>> read_frame(tcp::socket& s) {
  std::array<std::uint8_t, 16> h{};
  boost::system::error_code ec;
  co_await asio::async_read(s, asio::buffer(h), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  Frame f;
  f.kind = h[4];
  f.offset = base::load_be<std::uint64_t>(h.data() + 8);
  f.body.resize(base::load_be<std::uint16_t>(h.data() + 6));
  co_await asio::async_read(s, asio::buffer(f.body), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return f;
}

asio::awaitable<void> write_bytes(tcp::socket& s, Bytes bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
}

// A pump between a game socket and a relay socket, with the far ends in the test's hands.
struct PumpRig {
  asio::io_context io;
  // Of each pair, the first end is the far one: the game itself, and the relay peer.
  std::pair<tcp::socket, tcp::socket> game = testing::loopback_tcp_pair(io);
  std::pair<tcp::socket, tcp::socket> relay = testing::loopback_tcp_pair(io);
  base::StopFlag::Sender stop{false};
  std::optional<base::Broadcast<std::uint64_t>::Sender> status;
  std::optional<PumpOutcome> outcome;
  Instant deadline = std::chrono::steady_clock::now() + 1min;

  void start() {
    PumpInputs inputs;
    inputs.default_deadline = deadline;
    inputs.stop = stop.subscribe();
    if (status) inputs.status = status->subscribe();
    asio::co_spawn(
        io,
        [this, inputs = std::move(inputs)]() mutable -> asio::awaitable<void> {
          outcome = co_await run_stream_pump(game.second, relay.first, std::move(inputs));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  void run() { io.run(); }
};

TEST(StreamPump, CarriesBothWaysAndCompletesOnceBothEndsAreAcknowledged) {
  PumpRig rig;
  rig.start();
  std::string game_received;
  std::vector<Frame> to_relay;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    co_await write_bytes(rig.game.first, text_bytes("hello"));
    rig.game.first.shutdown(tcp::socket::shutdown_send);
    std::vector<char> buffer(64);
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await rig.game.first.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      game_received.append(buffer.data(), n);
    }
  }, asio::detached);
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    auto& peer = rig.relay.second;
    // Up: DATA then exactly one FIN at the end offset; acknowledge the FIN with offset + 1.
    while (auto f = co_await read_frame(peer)) {
      to_relay.push_back(*f);
      if (f->kind == 3) break;
    }
    co_await write_bytes(peer, header(2, 0, 6));
    // Down: overlapping DATA adds only its new bytes, then FIN.
    co_await write_bytes(peer, with_body(header(1, 3, 0), 3, 'w'));
    co_await write_bytes(peer, with_body(header(1, 5, 0), 5, 'w'));
    co_await write_bytes(peer, header(3, 0, 5));
    while (auto f = co_await read_frame(peer)) {
      to_relay.push_back(*f);
      if (f->kind == 2 && f->offset == 6) break;
    }
  }, asio::detached);
  rig.run();
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_EQ(*rig.outcome, PumpOutcome::completed);
  EXPECT_EQ(game_received, "wwwww");
  ASSERT_GE(to_relay.size(), 2u);
  EXPECT_EQ(to_relay[0].kind, 1);
  EXPECT_EQ(std::string(to_relay[0].body.begin(), to_relay[0].body.end()), "hello");
  EXPECT_EQ(to_relay[1].kind, 3);
  EXPECT_EQ(to_relay[1].offset, 5u);
  // The peer's FIN is acknowledged with FIN + 1 only as the last frame, after the game's side
  // was shut down (the game saw its end of stream above).
  EXPECT_EQ(to_relay.back().kind, 2);
  EXPECT_EQ(to_relay.back().offset, 6u);
  EXPECT_EQ(std::count_if(to_relay.begin(), to_relay.end(), [](const Frame& f) { return f.kind == 3; }),
            1);
}

TEST(StreamPump, EveryMalformedOrRefusedFrameFailsThePump) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"magic differs in one byte", with_body(header(1, 1, 0, 0, '2'), 1)},
      {"reserved byte 1", with_body(header(1, 1, 0, 1), 1)},
      {"body length 16385 before its body", header(1, 16385, 0)},
      {"empty data", header(1, 0, 0)},
      {"ACK with a body", with_body(header(2, 1, 0), 1)},
      {"FIN with a body", with_body(header(3, 1, 0), 1)},
      {"gap in the stream", with_body(header(1, 4, 10), 4)},
      {"unknown kind", header(9, 0, 0)},
      {"ACK beyond sent data", header(2, 0, 100)},
      {"renewal ACK without a lease", with_body(header(5, 32, 0), 32)},
      {"renewal ACK of 31 bytes", with_body(header(5, 31, 0), 31)},
      {"renewal ACK of 33 bytes", with_body(header(5, 33, 0), 33)},
      {"renewal frame at offset 1", with_body(header(4, 640, 1), 640)},
  };
  for (const auto& c : cases) {
    PumpRig rig;
    rig.start();
    asio::co_spawn(rig.io, write_bytes(rig.relay.second, c.bytes), asio::detached);
    rig.run();
    ASSERT_TRUE(rig.outcome.has_value()) << c.name;
    EXPECT_EQ(*rig.outcome, PumpOutcome::failed) << c.name;
  }
}

TEST(StreamPump, AFullBodyIsAcceptedAndDelivered) {
  PumpRig rig;
  rig.start();
  std::size_t delivered = 0;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    co_await write_bytes(rig.relay.second, with_body(header(1, 16384, 0), 16384));
    std::vector<char> buffer(4096);
    while (delivered < 16384) {
      boost::system::error_code ec;
      delivered += co_await rig.game.first.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // Then the relay is gone.
    rig.relay.second.close();
  }, asio::detached);
  rig.run();
  EXPECT_EQ(delivered, 16384u);
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_EQ(*rig.outcome, PumpOutcome::relay_closed);
}

TEST(StreamPump, EveryDataFrameOfABulkWriteFitsOneTlsRecord) {
  // 16384 bytes of TLS plaintext per record: a frame above it costs the relay two records.
  PumpRig rig;
  rig.start();
  const std::size_t total = 100'000;
  Bytes sent(total);
  for (std::size_t i = 0; i < total; ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
  Bytes carried;
  std::size_t largest_frame = 0;
  std::uint64_t next_offset = 0;
  bool in_order = true;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    co_await write_bytes(rig.game.first, sent);
  }, asio::detached);
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    while (carried.size() < total) {
      auto f = co_await read_frame(rig.relay.second);
      if (!f || f->kind != 1) break;
      in_order = in_order && f->offset == next_offset;
      next_offset += f->body.size();
      largest_frame = std::max(largest_frame, kFrameHeaderBytes + f->body.size());
      carried.insert(carried.end(), f->body.begin(), f->body.end());
    }
    rig.relay.second.close();
  }, asio::detached);
  rig.run();
  EXPECT_TRUE(carried == sent);
  EXPECT_TRUE(in_order);
  EXPECT_LE(largest_frame, 16'384u);
  EXPECT_GT(largest_frame, 16'000u);  // bulk data still goes in near-full frames
}

TEST(StreamPump, ALoneFrameAfterABulkWriteIsNotHeldBack) {
  // Bulk DATA goes out with the relay connection holding small sends back; the acknowledgement
  // that follows is written alone and must leave at once, with Nagle's rule off again.
  PumpRig rig;
  rig.relay.first.set_option(tcp::no_delay(true));
  rig.start();
  const std::size_t total = 300'000;
  std::uint64_t carried = 0;
  std::optional<bool> no_delay_at_ack;
  std::string game_received;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    co_await write_bytes(rig.game.first, Bytes(total, 'b'));
    std::array<char, 4> down{};
    boost::system::error_code ec;
    co_await asio::async_read(rig.game.first, asio::buffer(down),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) game_received.assign(down.begin(), down.end());
  }, asio::detached);
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    auto& peer = rig.relay.second;
    while (carried < total) {
      auto f = co_await read_frame(peer);
      if (!f || f->kind != 1) co_return;
      carried += f->body.size();
    }
    co_await write_bytes(peer, with_body(header(1, 4, 0), 4, 'd'));
    while (auto f = co_await read_frame(peer)) {
      if (f->kind == 2 && f->offset == 4) {
        tcp::no_delay option;
        rig.relay.first.get_option(option);
        no_delay_at_ack = option.value();
        break;
      }
    }
    peer.close();
  }, asio::detached);
  rig.run();
  EXPECT_EQ(carried, total);
  EXPECT_EQ(game_received, "dddd");
  ASSERT_TRUE(no_delay_at_ack.has_value());
  EXPECT_TRUE(*no_delay_at_ack);
  tcp::no_delay after;
  rig.relay.first.get_option(after);
  EXPECT_TRUE(after.value());  // left as the endpoint opened it
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_EQ(*rig.outcome, PumpOutcome::relay_closed);
}

TEST(StreamPump, EachEndOfTheEndpointHasItsOutcome) {
  struct Case {
    std::string name;
    std::function<void(PumpRig&)> before;  // before the pump starts
    std::function<void(PumpRig&)> during;  // once it runs
    PumpOutcome expected;
  };
  const std::vector<Case> cases = {
      {"relay closed", [](PumpRig&) {}, [](PumpRig& r) { r.relay.second.close(); },
       PumpOutcome::relay_closed},
      {"stop raised", [](PumpRig&) {}, [](PumpRig& r) { r.stop.send(true); },
       PumpOutcome::stopped},
      {"stop sender gone", [](PumpRig&) {}, [](PumpRig& r) { r.stop.release(); },
       PumpOutcome::stopped},
      // The stop already raised, and the lease's deadline passed too: the stop is looked at first.
      {"stop raised before the start",
       [](PumpRig& r) {
         r.stop.send(true);
         r.deadline = std::chrono::steady_clock::now();
       },
       [](PumpRig&) {}, PumpOutcome::stopped},
      {"lease deadline passed",
       [](PumpRig& r) { r.deadline = std::chrono::steady_clock::now(); }, [](PumpRig&) {},
       PumpOutcome::lease_expired},
      {"endpoint changed", [](PumpRig& r) { r.status.emplace(0); },
       [](PumpRig& r) { r.status->send(1); }, PumpOutcome::endpoint_changed},
      {"status sender gone", [](PumpRig& r) { r.status.emplace(0); },
       [](PumpRig& r) { r.status->release(); }, PumpOutcome::stalled},
  };
  for (const auto& c : cases) {
    PumpRig rig;
    c.before(rig);
    rig.start();
    asio::post(rig.io, [&] { c.during(rig); });
    rig.run();
    ASSERT_TRUE(rig.outcome.has_value()) << c.name;
    EXPECT_EQ(*rig.outcome, c.expected) << c.name;
  }
}

TEST(StreamPump, AFullSendWindowStopsReadingTheGameUntilAcknowledged) {
  PumpRig rig;
  rig.start();
  std::uint64_t sent_before_ack = 0;
  std::uint64_t sent_total = 0;
  const std::size_t total = 600'000;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    co_await write_bytes(rig.game.first, Bytes(total, 'g'));
  }, asio::detached);
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    auto& peer = rig.relay.second;
    // Take everything the window allows: exactly 524288 bytes arrive unacknowledged.
    while (sent_before_ack < 524'288) {
      auto f = co_await read_frame(peer);
      if (!f || f->kind != 1) co_return;
      sent_before_ack += f->body.size();
    }
    co_await write_bytes(peer, header(2, 0, sent_before_ack));
    sent_total = sent_before_ack;
    while (sent_total < total) {
      auto f = co_await read_frame(peer);
      if (!f || f->kind != 1) co_return;
      sent_total += f->body.size();
    }
    peer.close();
  }, asio::detached);
  rig.run();
  EXPECT_EQ(sent_before_ack, 524'288u);
  EXPECT_EQ(sent_total, total);
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_EQ(*rig.outcome, PumpOutcome::relay_closed);
}

// Several DATA frames go out in one write, but an acknowledgement that becomes owed while the
// relay holds that write up goes out once the frame being written is done, ahead of the frames
// of the write not yet started.
TEST(StreamPump, AnOwedAcknowledgementOvertakesTheDataFramesNotYetStarted) {
  PumpRig rig;
  rig.game = socket_pair_with(rig.io, 1 << 20, 1 << 20);
  // Small buffers toward the relay: a frame of 16 KiB does not fit them.
  rig.relay = socket_pair_with(rig.io, 4096, 4096);
  const std::size_t total = 8 * 16'368;  // one full write of DATA frames
  asio::write(rig.game.first, asio::buffer(Bytes(total, 'u')));
  rig.start();
  std::size_t frames_before_ack = 0;
  std::size_t carried = 0;
  std::optional<std::uint64_t> ack;
  std::string game_received;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    auto& peer = rig.relay.second;
    // The first frame's header: the pump's write of DATA has begun and is held up.
    std::array<std::uint8_t, 16> first{};
    boost::system::error_code ec;
    co_await asio::async_read(peer, asio::buffer(first),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec || first[4] != 1) co_return;
    co_await write_bytes(peer, with_body(header(1, 4, 0), 4, 'd'));
    // Once the game has the relay's bytes, their acknowledgement is owed.
    std::array<char, 4> down{};
    co_await asio::async_read(rig.game.first, asio::buffer(down),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    game_received.assign(down.begin(), down.end());
    Bytes body(base::load_be<std::uint16_t>(first.data() + 6));
    co_await asio::async_read(peer, asio::buffer(body),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    frames_before_ack = 1;
    carried = body.size();
    while (carried < total || !ack) {
      auto f = co_await read_frame(peer);
      if (!f) break;
      if (f->kind == 2) {
        ack = f->offset;
      } else if (f->kind == 1) {
        if (!ack) ++frames_before_ack;
        carried += f->body.size();
      }
    }
    peer.close();
  }, asio::detached);
  rig.run();
  EXPECT_EQ(game_received, "dddd");
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(*ack, 4u);
  EXPECT_EQ(carried, total);
  // The frame being written, and at most the one the kernel had already taken.
  EXPECT_LE(frames_before_ack, 2u);
}

}  // namespace
}  // namespace quorvan::v1_gen2_tcp
