#include "v1_data_plane/relays/relay_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/big_endian.hpp"
#include "testing/fixtures/test_relay.hpp"

namespace quorvan::v1_data_plane {
namespace {

using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using api_types::Bytes;
using api_types::RelayFrame;
using api_types::RelayFrameType;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs one coroutine to its end on a fresh runtime.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  auto store = [](asio::awaitable<T> t, std::optional<T>& into) -> asio::awaitable<void> {
    into.emplace(co_await std::move(t));
  };
  asio::co_spawn(io, store(std::move(task), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  io.restart();
  return std::move(*out);
}

struct Fixture : ::testing::Test {
  testing::TestRelay relay;
  TicketClock clock;
  asio::io_context io;
  RelayConnectionLimits limits;

  asio::awaitable<base::Result<std::unique_ptr<RelayConnection>>> connect(
      api_types::V1TransportOffer offer) {
    std::vector<Bytes> roots;
    roots.push_back(relay.ca_der());
    co_return co_await connect_relay_with_ticket(std::move(offer), SystemRouting{}, clock,
                                                 std::move(roots), limits);
  }
  std::string connect_error(api_types::V1TransportOffer offer) {
    auto r = run(io, connect(std::move(offer)));
    return r ? std::string("connected") : r.error().message;
  }
};

TEST_F(Fixture, AHelloWithARealTicketIsAcknowledgedWithAFreshNonceEachTime) {
  auto first = run(io, connect(relay.offer(testing::test_route_claims())));
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = run(io, connect(relay.offer(testing::test_route_claims())));
  ASSERT_TRUE(second.ok()) << second.error().message;
  const auto counters = relay.counters();
  EXPECT_EQ(counters.hellos_accepted, 2u);
  ASSERT_EQ(counters.nonces.size(), 2u);
  EXPECT_EQ(counters.nonces[0].size(), 32u);
  EXPECT_EQ(counters.nonces[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(counters.nonces[0], counters.nonces[1]);
  EXPECT_EQ(clock.report_status().last_accepted->stage, "handshake");
}

// Asio's stream frees the TLS layer's record buffers whenever they run empty; a relay connection
// keeps them, or every record it reads or seals costs an allocation and a free.
TEST_F(Fixture, AConnectionKeepsItsRecordBuffers) {
  auto connection = run(io, connect(relay.offer(testing::test_route_claims())));
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  EXPECT_EQ(SSL_get_mode((*connection)->stream.native_handle()) & SSL_MODE_RELEASE_BUFFERS, 0u);
}

TEST_F(Fixture, RefusalsBeforeAnySocket) {
  auto named = relay.offer(testing::test_route_claims());
  named.ingress_address = "relay.example:443";
  EXPECT_EQ(connect_error(named), "ingress must be a literal physical relay address");
  auto bad_session = testing::test_route_claims();
  bad_session.session_id = "session 1";
  EXPECT_EQ(connect_error(relay.offer(bad_session)), "invalid session ID");
  auto long_lived = testing::test_route_claims(std::chrono::hours(1));
  EXPECT_EQ(connect_error(relay.offer(long_lived)), "ticket lifetime too long");
  auto expired = testing::test_route_claims();
  expired.issued_at -= 7200;
  expired.expires_at -= 7200;
  EXPECT_EQ(connect_error(relay.offer(expired)).rfind("ticket not currently valid: expired ", 0),
            0u);
  EXPECT_EQ(relay.counters().connections, 0u);
}

TEST_F(Fixture, RelayRefusalsAndTimeOuts) {
  testing::TestRelay other;
  auto foreign = relay.offer(testing::test_route_claims());
  foreign.ticket = other.sign(testing::test_route_claims());
  EXPECT_EQ(connect_error(foreign), "relay rejected V1 session");

  struct Case {
    testing::TestRelayKnobs knobs;
    std::string error;
  };
  limits.handshake = std::chrono::milliseconds(200);
  limits.acknowledgement = std::chrono::milliseconds(200);
  std::vector<Case> cases(4);
  cases[0].knobs.refuse_hello = true;
  cases[0].error = "relay rejected V1 session";
  cases[1].knobs.acknowledgement_prefix = 2;
  cases[1].error = "early eof";
  cases[2].knobs.never_acknowledge = true;
  cases[2].error = "relay acknowledgement timed out";
  cases[3].knobs.stall_handshake = true;
  cases[3].error = "TLS handshake timed out";
  for (const auto& c : cases) {
    relay.set_knobs(c.knobs);
    EXPECT_EQ(connect_error(relay.offer(testing::test_route_claims())), c.error);
  }
}

TEST_F(Fixture, TheRelayCertificateMustChainToTheRootsAndCarryTheName) {
  auto wrong_name = relay.offer(testing::test_route_claims());
  wrong_name.ingress_tls_name = "other.quorvan.test";
  EXPECT_NE(connect_error(wrong_name).find("certificate verify failed"), std::string::npos);
  testing::TestRelay other;
  std::vector<Bytes> other_roots;
  other_roots.push_back(other.ca_der());
  auto r = run(io, connect_relay_with_ticket(relay.offer(testing::test_route_claims()),
                                             SystemRouting{}, clock, other_roots, limits));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos);
  EXPECT_EQ(relay.counters().hellos_accepted, 0u);
}

TEST_F(Fixture, InterfaceChoicesBindOrRefuseBeforeConnecting) {
  const auto target = *api_types::parse_socket_address(relay.ingress_address());
  NetworkInterface v6_only;
  v6_only.name = "wwan0";
  v6_only.ipv6_addresses = {*api_types::parse_ip_address("2001:db8::1")};
  auto refused = run(io, connect_relay_socket(target, v6_only, limits.ticketed_connect));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "wwan0 has no address for 127.0.0.1");

  auto bound = run(io, connect_relay_socket(
                           target, FixedSourceAddress{*api_types::parse_ip_address("127.0.0.2")},
                           limits.ticketed_connect));
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  EXPECT_EQ(bound->local_endpoint().address().to_string(), "127.0.0.2");
}

// ---- Frames through the path tasks -------------------------------------------------------------

// What the client saw, one line per event, so the coroutines only record and the checks run
// after the runtime has stopped.
std::string describe(const Bytes& bytes) {
  auto frame = api_types::decode_relay_frame(bytes);
  if (!frame) return "undecodable";
  const std::string flow = std::to_string(frame->flow_id);
  const std::string data(frame->data.begin(), frame->data.end());
  switch (frame->type) {
    case RelayFrameType::Ack: return "Ack " + flow + "@" + std::to_string(frame->offset);
    case RelayFrameType::Fin: return "Fin " + flow + "@" + std::to_string(frame->offset);
    case RelayFrameType::StreamData:
      return "StreamData " + flow + "@" + std::to_string(frame->offset) + " " + data;
    case RelayFrameType::Pong: return "Pong " + flow;
    case RelayFrameType::Reset: return "Reset " + flow + " " + std::to_string(frame->reason);
    case RelayFrameType::RelayDatagram:
      return "RelayDatagram " + flow + " " + std::to_string(frame->endpoint_id) + " " +
             api_types::to_string(frame->address) + " " + data;
    default: return "type " + std::to_string(static_cast<int>(frame->type));
  }
}

struct Path {
  std::shared_ptr<SessionCommandChannel> events;
  std::shared_ptr<FrameQueue> queue;
  std::vector<std::string> seen;

  asio::awaitable<void> send(const RelayFrame& frame) {
    Bytes bytes = api_types::encode_relay_frame(frame).value();
    co_await queue->async_send({}, std::move(bytes), kTuple);
  }
  // The next event from the path tasks, recorded; the frame's bytes, or none for PathClosed.
  asio::awaitable<std::optional<Bytes>> next() {
    auto received = co_await events->async_receive(kTuple);
    std::optional<Bytes> out;
    if (std::get<0>(received)) {
      seen.push_back("channel closed");
    } else if (auto* frame = std::get_if<PathFrame>(&std::get<1>(received))) {
      out = std::move(frame->frame);
    } else {
      seen.push_back("closed");
    }
    co_return out;
  }
  asio::awaitable<void> record_next() {
    auto frame = co_await next();
    if (frame) seen.push_back(describe(*frame));
  }
};

struct Frames : Fixture {
  // How long the path's reader waits before it starts: until then the relay's records pile up in
  // the connection, as behind a client that does not read.
  std::chrono::milliseconds reader_after{0};

  static asio::awaitable<void> read_frames_after(PathLink link, std::chrono::milliseconds after) {
    if (after.count() > 0) {
      asio::steady_timer wait(co_await asio::this_coro::executor, after);
      co_await wait.async_wait(kTuple);
    }
    co_await read_relay_frames(std::move(link));
  }

  // Connects, starts both path tasks on one strand, hands the path to `body` and returns what
  // the body recorded.
  template <class Body>
  std::vector<std::string> with_path(Body body) {
    std::vector<std::string> seen;
    run(io, path_task(std::move(body), seen));
    return seen;
  }

  // A member coroutine, so the body lives in the coroutine's own frame.
  template <class Body>
  asio::awaitable<bool> path_task(Body body, std::vector<std::string>& seen) {
    auto connection = co_await connect(relay.offer(testing::test_route_claims()));
    if (!connection) {
      seen.push_back(connection.error().message);
      co_return false;
    }
    auto strand = asio::make_strand(io);
    Path path{std::make_shared<SessionCommandChannel>(strand, 512),
              std::make_shared<FrameQueue>(strand, kPathWriterQueueDepth),
              {}};
    PathLink link{7, std::shared_ptr<RelayConnection>(std::move(*connection)), path.events, nullptr};
    asio::co_spawn(strand, read_frames_after(link, reader_after), asio::detached_t{});
    asio::co_spawn(strand, write_relay_frames(link, path.queue, limits), asio::detached_t{});
    co_await body(path);
    path.queue->close();
    seen = std::move(path.seen);
    co_return true;
  }
};

api_types::SocketAddress loopback(std::uint16_t port) {
  return api_types::SocketAddress::ipv4({127, 0, 0, 1}, port);
}

asio::awaitable<std::string> read_text(tcp::socket& socket, std::size_t n) {
  std::string text(n, '\0');
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(text), kTuple);
  co_return ec ? "error: " + ec.message() : text;
}

TEST_F(Frames, AStreamFlowCarriesDataBothWaysWithAcksAndHalfCloses) {
  tcp::acceptor destination(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = destination.local_endpoint().port();
  std::vector<std::string> server_side;
  auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
    co_await path.send(RelayFrame::open(9, loopback(port)));
    auto accepted = co_await destination.async_accept(kTuple);
    tcp::socket game_server = std::move(std::get<1>(accepted));
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    co_await path.send(RelayFrame::stream_data(9, 0, hello));
    std::string first = co_await read_text(game_server, 5);
    server_side.push_back(first);
    co_await path.record_next();  // Ack
    co_await asio::async_write(game_server, asio::buffer("world", 5), kTuple);
    co_await path.record_next();  // StreamData
    co_await path.send(RelayFrame::fin(9, 5));
    std::string end = co_await read_text(game_server, 1);  // the client's end of stream
    server_side.push_back(end);
    co_await path.record_next();  // the end acknowledged
    game_server.shutdown(tcp::socket::shutdown_send);
    co_await path.record_next();  // Fin
    co_await path.send(RelayFrame::reset(9, 0));
    co_await path.send(RelayFrame::ping(77));
    co_await path.record_next();  // Pong
  });
  EXPECT_EQ(server_side, (std::vector<std::string>{"hello", "error: End of file"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"Ack 9@5", "StreamData 9@0 world", "Ack 9@6",
                                            "Fin 9@5", "Pong 77"}));
  EXPECT_EQ(relay.counters().resets_received, 1u);
  EXPECT_EQ(relay.counters().flows_opened, 1u);
}

// The relay holds its acknowledgements back a moment for the client's next record, but not
// for as long as records keep coming: a steady trickle of small writes, each arriving well within
// that moment of the last, is acknowledged while it lasts.
TEST_F(Frames, AStreamTrickleIsAcknowledgedWhileItLasts) {
  tcp::acceptor destination(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = destination.local_endpoint().port();
  constexpr std::uint64_t kWrites = 1000;  // about 30 KB of frames: never half the window
  std::uint64_t written = 0;
  auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
    co_await path.send(RelayFrame::open(5, loopback(port)));
    auto accepted = co_await destination.async_accept(kTuple);
    tcp::socket game_server = std::move(std::get<1>(accepted));
    const Bytes one{'t'};
    asio::steady_timer pace(co_await asio::this_coro::executor);
    while (written < kWrites && path.seen.empty()) {
      co_await path.send(RelayFrame::stream_data(5, written, one));
      ++written;
      pace.expires_after(std::chrono::microseconds(50));
      co_await pace.async_wait(kTuple);
      while (path.events->ready()) co_await path.record_next();
    }
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().rfind("Ack 5@", 0), 0u) << seen.front();
  EXPECT_LT(written, kWrites);
}

TEST_F(Frames, TheRelayStopsAtTheWindowUntilAcknowledged) {
  tcp::acceptor destination(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = destination.local_endpoint().port();
  constexpr std::uint64_t kWindow = 524'288;
  constexpr std::uint64_t kTotal = kWindow + 40'000;
  std::vector<std::uint64_t> totals;
  auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
    co_await path.send(RelayFrame::open(3, loopback(port)));
    auto accepted = co_await destination.async_accept(kTuple);
    tcp::socket game_server = std::move(std::get<1>(accepted));
    const std::vector<std::uint8_t> payload(kTotal, 0x5a);
    asio::async_write(game_server, asio::buffer(payload), [](auto, auto) {});
    std::uint64_t received = 0;
    bool in_order = true;
    while (received < kWindow) {
      auto frame = co_await path.next();
      if (!frame) co_return;
      auto decoded = api_types::decode_relay_frame(*frame);
      in_order = in_order && decoded && decoded->offset == received;
      received += decoded ? decoded->data.size() : 0;
    }
    totals.push_back(received);
    // Every frame the relay wrote before answering this ping arrives before the pong.
    co_await path.send(RelayFrame::ping(1));
    co_await path.record_next();
    co_await path.send(RelayFrame::ack(3, kWindow));
    while (received < kTotal) {
      auto frame = co_await path.next();
      if (!frame) co_return;
      auto decoded = api_types::decode_relay_frame(*frame);
      in_order = in_order && decoded && decoded->offset == received;
      received += decoded ? decoded->data.size() : 0;
    }
    totals.push_back(received);
    path.seen.push_back(in_order ? "in order" : "out of order");
  });
  EXPECT_EQ(totals, (std::vector<std::uint64_t>{kWindow, kTotal}));
  EXPECT_EQ(seen, (std::vector<std::string>{"Pong 1", "in order"}));
}

// The relay writes a lone answer itself, without its writer. Behind a client that does not read,
// a flood of datagrams fills the connection: what a write of its own could not place must leave
// through the writer ahead of everything after it. The datagrams that arrive (the relay's socket
// may drop some of the flood) come whole and in order, and the pong after them.
TEST_F(Frames, AnswersTheConnectionCouldNotTakeAtOnceArriveWholeAndInOrder) {
  reader_after = std::chrono::milliseconds(300);
  asio::ip::udp::socket echo(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = echo.local_endpoint().port();
  constexpr std::uint32_t kFlood = 4000;  // 4.8 MB: more than the connection holds unread
  constexpr std::size_t kSize = 1200;
  const auto byte_at = [](std::uint32_t seq, std::size_t i) {
    return static_cast<std::uint8_t>((seq * 7 + i) % 251);
  };
  std::uint32_t arrived = 0;
  bool whole_and_in_order = true;
  auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
    const Bytes ping{'p'};
    co_await path.send(
        RelayFrame::datagram(RelayFrameType::ClientDatagram, 12, 1, loopback(port), ping));
    std::array<char, 64> first{};
    asio::ip::udp::endpoint relay_side;
    co_await echo.async_receive_from(asio::buffer(first), relay_side, kTuple);
    asio::steady_timer pace(co_await asio::this_coro::executor);
    std::vector<std::uint8_t> datagram(kSize);
    for (std::uint32_t seq = 0; seq < kFlood; ++seq) {
      base::store_be<std::uint32_t>(datagram.data(), seq);
      for (std::size_t i = 4; i < kSize; ++i) datagram[i] = byte_at(seq, i);
      boost::system::error_code ignored;
      echo.send_to(asio::buffer(datagram), relay_side, 0, ignored);
      if (seq % 32 == 31) {  // the relay's socket holds only so many
        pace.expires_after(std::chrono::milliseconds(1));
        co_await pace.async_wait(kTuple);
      }
    }
    co_await path.send(RelayFrame::ping(3));
    // A connection left broken or stuck shows as a pong that never comes.
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(20));
    limit.async_wait([events = path.events](boost::system::error_code ec) {
      if (!ec) events->close();
    });
    std::optional<std::uint32_t> last;
    for (;;) {
      auto frame = co_await path.next();
      if (!frame) co_return;
      auto decoded = api_types::decode_relay_frame(*frame);
      if (decoded && decoded->type == RelayFrameType::Pong) break;
      if (!decoded || decoded->type != RelayFrameType::RelayDatagram ||
          decoded->data.size() != kSize) {
        whole_and_in_order = false;
        continue;
      }
      const auto seq = base::load_be<std::uint32_t>(decoded->data.data());
      if (last && seq <= *last) whole_and_in_order = false;
      for (std::size_t i = 4; i < kSize; ++i) {
        if (decoded->data[i] != byte_at(seq, i)) whole_and_in_order = false;
      }
      last = seq;
      ++arrived;
    }
    limit.cancel();
    path.seen.push_back("pong");
  });
  EXPECT_TRUE(whole_and_in_order);
  EXPECT_GT(arrived, 1500u);  // more than the connection holds unread
  EXPECT_EQ(seen, (std::vector<std::string>{"pong"}));
}

TEST_F(Frames, FramesQueuedTogetherReachTheRelayWholeAndInOrder) {
  // Queued at once, the frames go out joined, more of them than one joined write takes; each
  // piece carries its own bytes, so a frame lost, repeated or reordered in the joining shows.
  tcp::acceptor destination(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = destination.local_endpoint().port();
  constexpr std::size_t kPieces = 10;
  constexpr std::size_t kPiece = 16'384;
  std::string expected;
  std::string at_destination;
  auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
    co_await path.send(RelayFrame::open(4, loopback(port)));
    auto accepted = co_await destination.async_accept(kTuple);
    tcp::socket game_server = std::move(std::get<1>(accepted));
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < kPieces; ++i) {
      const Bytes piece(kPiece, static_cast<std::uint8_t>('a' + i));
      expected.append(piece.begin(), piece.end());
      frames.push_back(
          api_types::encode_relay_frame(RelayFrame::stream_data(4, i * kPiece, piece)).value());
    }
    frames.push_back(api_types::encode_relay_frame(RelayFrame::ping(8)).value());
    bool queued = true;
    for (auto& frame : frames) {
      queued = queued && path.queue->try_send(boost::system::error_code{}, std::move(frame));
    }
    path.seen.push_back(queued ? "queued" : "refused");
    at_destination = co_await read_text(game_server, expected.size());
    // The relay's acknowledgements come before or after its pong; the pong follows every frame.
    for (int events = 0; events < 16; ++events) {
      auto frame = co_await path.next();
      if (!frame) co_return;
      if (describe(*frame) == "Pong 8") {
        path.seen.push_back("Pong 8");
        co_return;
      }
    }
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"queued", "Pong 8"}));
  EXPECT_EQ(at_destination.size(), expected.size());
  EXPECT_TRUE(at_destination == expected);
}
// Emptied first: an earlier test on this thread may have left buffers kept.
void forget_kept_frame_buffers() {
  while (take_frame_buffer().capacity() > 0) {
  }
}

TEST(FrameBuffers, AThreadKeepsWholeFrameBuffersEmptiedUpToItsLimit) {
  forget_kept_frame_buffers();
  keep_frame_buffer(Bytes(kTlsRecordPlaintext - 1));  // cannot hold a record's plaintext
  EXPECT_EQ(take_frame_buffer().capacity(), 0u);
  std::vector<const std::uint8_t*> given;
  for (std::size_t i = 0; i < kFrameBuffersKept + 1; ++i) {
    Bytes whole(kTlsRecordPlaintext + 40, 7);
    given.push_back(whole.data());
    keep_frame_buffer(std::move(whole));
  }
  std::size_t taken = 0;
  for (auto bytes = take_frame_buffer(); bytes.capacity() > 0; bytes = take_frame_buffer()) {
    ++taken;
    EXPECT_TRUE(bytes.empty());
    EXPECT_GE(bytes.capacity(), kTlsRecordPlaintext + 40);
    EXPECT_NE(std::find(given.begin(), given.end(), bytes.data()), given.end());
  }
  EXPECT_EQ(taken, kFrameBuffersKept);
}

// Once the writer has sealed a data frame, the frame's own buffer is kept on the writer's thread
// for the next frame: the relay still gets every byte.
TEST_F(Frames, ASealedDataFramesBufferIsKeptForTheNextFrame) {
  forget_kept_frame_buffers();
  tcp::acceptor destination(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = destination.local_endpoint().port();
  const Bytes piece(16'384, 'q');
  const std::uint8_t* frame_bytes = nullptr;
  std::string at_destination;
  Bytes kept;
  auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
    co_await path.send(RelayFrame::open(6, loopback(port)));
    auto accepted = co_await destination.async_accept(kTuple);
    tcp::socket game_server = std::move(std::get<1>(accepted));
    Bytes frame = api_types::encode_relay_frame(RelayFrame::stream_data(6, 0, piece)).value();
    frame_bytes = frame.data();
    co_await path.queue->async_send({}, std::move(frame), kTuple);
    at_destination = co_await read_text(game_server, piece.size());
    kept = take_frame_buffer();  // the writer runs on this thread too
  });
  EXPECT_EQ(at_destination, std::string(piece.begin(), piece.end()));
  EXPECT_EQ(kept.data(), frame_bytes);
  EXPECT_TRUE(kept.empty());
}

TEST_F(Frames, DatagramsGoToTheirDestinationAndBack) {
  asio::ip::udp::socket echo(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = echo.local_endpoint().port();
  std::string at_destination;
  auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
    const Bytes ping{'p', 'i', 'n', 'g'};
    co_await path.send(
        RelayFrame::datagram(RelayFrameType::ClientDatagram, 11, 5, loopback(port), ping));
    std::array<char, 64> buffer{};
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await echo.async_receive_from(asio::buffer(buffer), from, kTuple);
    at_destination.assign(buffer.data(), n);
    co_await echo.async_send_to(asio::buffer("pong", 4), from, kTuple);
    co_await path.record_next();
  });
  EXPECT_EQ(at_destination, "ping");
  EXPECT_EQ(seen, (std::vector<std::string>{"RelayDatagram 11 5 127.0.0.1:" +
                                            std::to_string(port) + " pong"}));
}

TEST_F(Frames, ABadFrameEndsTheReaderAfterTheFramesBeforeIt) {
  testing::TestRelayKnobs knobs;
  knobs.bad_frame_after_frames = 1;
  relay.set_knobs(knobs);
  auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
    co_await path.send(RelayFrame::ping(5));
    co_await path.record_next();
    co_await path.record_next();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Pong 5", "closed"}));
}

// The TLS layer's own records from a read (the answer to the relay's key update) leave ahead of
// the next batch of frames: were they lost or put behind, the relay could not read what follows.
TEST_F(Frames, TheAnswerToAKeyUpdateLeavesBeforeTheFramesAfterIt) {
  testing::TestRelayKnobs knobs;
  knobs.key_update_after_frames = 1;
  relay.set_knobs(knobs);
  tcp::acceptor destination(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = destination.local_endpoint().port();
  constexpr std::size_t kPiece = 16'384;
  std::string at_destination;
  auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
    co_await path.send(RelayFrame::open(4, loopback(port)));
    auto accepted = co_await destination.async_accept(kTuple);
    tcp::socket game_server = std::move(std::get<1>(accepted));
    co_await path.record_next();  // the pong behind the key update, read under the new keys
    for (std::size_t i = 0; i < 3; ++i) {
      const Bytes piece(kPiece, static_cast<std::uint8_t>('a' + i));
      co_await path.send(RelayFrame::stream_data(4, i * kPiece, piece));
    }
    at_destination = co_await read_text(game_server, 3 * kPiece);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Pong 1"}));
  EXPECT_EQ(at_destination, std::string(kPiece, 'a') + std::string(kPiece, 'b') +
                                std::string(kPiece, 'c'));
}

// A frame the relay sent along with its answer to the hello, which the hello's read took off the
// socket (in the answer's record, or in a record behind it), is the first the path reads.
TEST_F(Frames, AFrameThatCameWithTheHellosAnswerIsReadFirst) {
  for (const auto rider :
       {testing::HelloAnswerRider::same_record, testing::HelloAnswerRider::next_record}) {
    testing::TestRelayKnobs knobs;
    knobs.hello_answer_rider = rider;
    relay.set_knobs(knobs);
    auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
      co_await path.send(RelayFrame::ping(5));
      co_await path.record_next();
      // A lost record ends the reader, whose end is then all it reports.
      if (path.seen != std::vector<std::string>{"closed"}) co_await path.record_next();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Pong " + std::to_string(testing::kHelloAnswerRiderPong), "Pong 5"}))
        << static_cast<int>(rider);
  }
}

TEST_F(Frames, ClosingTheWriterQueueShutsTheConnectionAndReportsBothTasks) {
  auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
    path.queue->close();
    co_await path.record_next();
    co_await path.record_next();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"closed", "closed"}));
}

// Writes keep their limit one by one: a path whose writes each finish in time stays up however
// long it is used, and a write the relay stops taking closes the path once its own limit passed.
// The path's writer runs on a runtime of its own, which runs only when the test turns it: what
// reaches the relay while it stands still was sent by the session's side itself.
struct DirectFrames : Frames {
  asio::io_context writer_io;
  std::shared_ptr<PathOutput> output;
  bool writer_turning = false;

  template <class Body>
  std::vector<std::string> with_still_writer(int send_buffer, Body body) {
    std::vector<std::string> seen;
    run(io, still_writer_task(send_buffer, std::move(body), seen));
    writer_io.restart();
    writer_io.poll();  // the writer ends
    return seen;
  }
  template <class Body>
  asio::awaitable<bool> still_writer_task(int send_buffer, Body body,
                                          std::vector<std::string>& seen) {
    auto connection = co_await connect(relay.offer(testing::test_route_claims()));
    if (!connection) {
      seen.push_back(connection.error().message);
      co_return false;
    }
    auto shared = std::shared_ptr<RelayConnection>(std::move(*connection));
    if (send_buffer > 0) {
      shared->stream.next_layer().set_option(asio::socket_base::send_buffer_size(send_buffer));
    }
    auto executor = co_await asio::this_coro::executor;
    Path path{std::make_shared<SessionCommandChannel>(executor, 512),
              std::make_shared<FrameQueue>(writer_io, kPathWriterQueueDepth),
              {}};
    PathLink link{7, shared, path.events, nullptr};
    output = make_path_output(shared);
    asio::co_spawn(executor, read_relay_frames(link), asio::detached_t{});
    asio::co_spawn(writer_io, write_relay_frames(link, path.queue, limits, output),
                   asio::detached_t{});
    writer_io.restart();
    writer_io.poll();  // the writer finds its queue empty and waits
    co_await body(path);
    // Closed as a session stops its path: both tasks see their operations end.
    writer_turning = false;
    path.queue->close();
    boost::system::error_code ignored;
    shared->stream.next_layer().close(ignored);
    seen = std::move(path.seen);
    co_return true;
  }
  bool send(Path& path, Bytes frame) {
    return send_path_bytes(output.get(), *path.queue, std::move(frame));
  }
  bool send(Path& path, const RelayFrame& frame) {
    return send(path, api_types::encode_relay_frame(frame).value());
  }
  // From now on the writer's runtime turns with the test's, one pass each millisecond.
  asio::awaitable<void> turn_writer() {
    writer_turning = true;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (writer_turning) {
      writer_io.restart();
      writer_io.poll();
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(kTuple);
    }
  }
  // The next event, or "nothing" when none came within a few seconds.
  asio::awaitable<void> record_within(Path& path) {
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
    auto raced = co_await (path.record_next() || limit.async_wait(kTuple));
    if (raced.index() == 1) path.seen.push_back("nothing");
  }
};

TEST_F(DirectFrames, AFrameSentWhileTheWriterWaitsLeavesWithoutIt) {
  auto seen = with_still_writer(0, [&](Path& path) -> asio::awaitable<void> {
    path.seen.push_back(send(path, RelayFrame::ping(3)) ? "sent" : "refused");
    flush_path_output(*output, *path.queue);
    co_await record_within(path);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"sent", "Pong 3"}));
}

// A batch of three pieces is a busy one (and, through a small send buffer, more than the
// socket takes at once): the frames after it go to the still writer, and a piece or a ping
// sent on its own must not overtake them. Each piece carries its own bytes, so a piece lost,
// repeated or reordered shows at the destination, and records out of order end the path.
void expect_frames_behind_what_the_writer_holds(DirectFrames& test, int send_buffer) {
  auto& io = test.io;
  {
    tcp::acceptor destination(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = destination.local_endpoint().port();
    constexpr std::size_t kPiece = 16'000;
    std::string expected;
    std::string at_destination;
    bool idle_before = false;
    bool idle_after_busy = true;
    auto seen = test.with_still_writer(send_buffer, [&](Path& path) -> asio::awaitable<void> {
      const auto piece = [&](std::size_t i) {
        const Bytes bytes(kPiece, static_cast<std::uint8_t>('a' + i));
        expected.append(bytes.begin(), bytes.end());
        return api_types::encode_relay_frame(RelayFrame::stream_data(4, i * kPiece, bytes)).value();
      };
      bool sent = test.send(path, RelayFrame::open(4, loopback(port)));
      flush_path_output(*test.output, *path.queue);
      auto accepted = co_await destination.async_accept(kTuple);
      tcp::socket game_server = std::move(std::get<1>(accepted));
      // The session hands its events over at once only while every path's writer is idle.
      idle_before = path_output_idle(*test.output);
      for (std::size_t i = 0; i < 3; ++i) sent = test.send(path, piece(i)) && sent;
      flush_path_output(*test.output, *path.queue);
      idle_after_busy = path_output_idle(*test.output);
      sent = test.send(path, piece(3)) && sent;
      flush_path_output(*test.output, *path.queue);
      sent = test.send(path, piece(4)) && sent;
      sent = test.send(path, RelayFrame::ping(1)) && sent;
      flush_path_output(*test.output, *path.queue);
      sent = test.send(path, RelayFrame::ping(2)) && sent;
      flush_path_output(*test.output, *path.queue);
      path.seen.push_back(sent ? "sent" : "refused");
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, test.turn_writer(), asio::detached_t{});
      asio::steady_timer limit(executor, std::chrono::seconds(5));
      auto read = co_await (read_text(game_server, expected.size()) || limit.async_wait(kTuple));
      if (read.index() == 0) at_destination = std::get<0>(read);
      // The relay's acknowledgements come before or between its pongs.
      for (int events = 0; events < 16 && path.seen.size() < 3; ++events) {
        limit.expires_after(std::chrono::seconds(5));
        auto frame = co_await (path.next() || limit.async_wait(kTuple));
        if (frame.index() == 1) path.seen.push_back("nothing");
        if (frame.index() == 1 || !std::get<0>(frame)) break;
        const auto text = describe(*std::get<0>(frame));
        if (text.starts_with("Pong")) path.seen.push_back(text);
      }
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"sent", "Pong 1", "Pong 2"}));
    EXPECT_TRUE(idle_before) << "the writer waits on an empty queue";
    EXPECT_FALSE(idle_after_busy) << "a busy batch leaves the writer gathering";
    EXPECT_EQ(at_destination.size(), expected.size());
    EXPECT_TRUE(at_destination == expected);
  }
}

TEST_F(DirectFrames, FramesAfterABusySendGoBehindWhatTheWriterHolds) {
  expect_frames_behind_what_the_writer_holds(*this, 0);
}

TEST_F(DirectFrames, FramesAfterAShortSendGoBehindWhatTheWriterHolds) {
  expect_frames_behind_what_the_writer_holds(*this, 4096);
}

TEST_F(Frames, WritesThatFinishInTimeKeepThePathLongerThanOneLimit) {
  limits.frame_write = std::chrono::milliseconds(100);
  auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::uint64_t i = 1; i <= 6; ++i) {
      co_await path.send(RelayFrame::ping(i));
      co_await path.record_next();
      pause.expires_after(std::chrono::milliseconds(40));
      co_await pause.async_wait(kTuple);
    }
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Pong 1", "Pong 2", "Pong 3", "Pong 4", "Pong 5",
                                            "Pong 6"}));
}

TEST_F(Frames, AWriteTheRelayStopsTakingClosesThePathAfterTheLimit) {
  testing::TestRelayKnobs knobs;
  knobs.stall_after_hello = true;
  relay.set_knobs(knobs);
  limits.frame_write = std::chrono::milliseconds(300);
  std::optional<std::chrono::steady_clock::duration> closed_after;
  auto seen = with_path([&](Path& path) -> asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    // Frames until the socket's buffers are full and a write stalls; cancelling the queue at
    // the end stops the flood (closing it would leave the flood's waiting send pending).
    auto flood = [](std::shared_ptr<FrameQueue> queue) -> asio::awaitable<void> {
      const Bytes payload(16'000, 0x33);
      for (std::uint64_t i = 1;; ++i) {
        Bytes bytes = api_types::encode_relay_frame(
                          RelayFrame::datagram(RelayFrameType::ClientDatagram, 5, i,
                                               loopback(9), payload))
                          .value();
        auto [ec] = co_await queue->async_send({}, std::move(bytes), kTuple);
        if (ec) co_return;
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, flood(path.queue), asio::detached_t{});
    co_await path.record_next();
    closed_after = std::chrono::steady_clock::now() - started;
    path.queue->cancel();
  });
  ASSERT_EQ(seen, (std::vector<std::string>{"closed"}));
  ASSERT_TRUE(closed_after.has_value());
  EXPECT_GE(*closed_after, std::chrono::milliseconds(300));
}

TEST(PathProbes, TheRelayAnswersWithTheProbeIdAndAProof) {
  testing::TestRelay relay;
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const auto request = api_types::build_path_probe_request(0xABCDEF);
  socket.send_to(asio::buffer(request),
                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), relay.udp_port()));
  std::array<std::uint8_t, 64> buffer{};
  const std::size_t n = socket.receive(asio::buffer(buffer));
  auto reply = api_types::parse_path_probe_reply(api_types::ByteView(buffer.data(), n));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->probe_id, 0xABCDEFu);
  EXPECT_NE(reply->proof, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace quorvan::v1_data_plane
