// Relay sessions on their own command loop, over real relay connections to the test relay.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <future>
#include <thread>

#include "testing/fixtures/test_relay.hpp"
#include "v1_data_plane/relays/relay_session.hpp"

namespace quorvan::v1_data_plane {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::make_address("127.0.0.1");

RelaySessionConfig quick_config() {
  RelaySessionConfig config;
  config.probe_interval = 100ms;
  config.probe_timeout = 400ms;
  config.max_sample_age = 1500ms;
  config.standby_hold = 100ms;
  config.relay_first = 500ms;  // primary-loss grace
  return config;
}

struct Loop : ::testing::Test {
  testing::TestRelay relay;
  TicketClock clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  base::TaskGroup loops;  // the session loops' owner
  tcp::acceptor echo{io, tcp::endpoint(kLoopback, 0)};
  std::thread thread{[this] { io.run(); }};
  std::optional<RelaySessionHandle> handle;

  Loop() { asio::co_spawn(io, echo_loop(), asio::detached); }
  ~Loop() override {
    handle.reset();
    asio::post(io, [this] { echo.close(); });
    guard.reset();
    io.stop();
    thread.join();
  }

  asio::awaitable<void> echo_loop() {
    for (;;) {
      auto accepted = co_await echo.async_accept(kTuple);
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(io, echo_back(std::move(std::get<1>(accepted))), asio::detached);
    }
  }
  static asio::awaitable<void> echo_back(tcp::socket socket) {
    std::vector<char> buffer(65536);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) break;
      auto [write_ec, m] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kTuple);
      if (write_ec) co_return;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await socket.async_wait(tcp::socket::wait_error, kTuple);
  }

  // Failures are values without a default, so the task's value travels in an optional.
  template <class T>
  static asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return std::move(*asio::co_spawn(strand, wrapped(std::move(task)), asio::use_future).get());
  }
  template <class F>
  auto on_strand(F f) {
    std::promise<decltype(f())> promise;
    asio::post(strand, [&] { promise.set_value(f()); });
    return promise.get_future().get();
  }

  api_types::V1TransportOffer offer(const std::string& ticket_id) {
    auto claims = testing::test_route_claims();
    claims.session_id = ticket_id;
    return relay.offer(claims);
  }
  std::shared_ptr<PathTransport> connect(const api_types::V1TransportOffer& to) {
    std::vector<api_types::Bytes> roots{relay.ca_der()};
    auto copy = to;
    auto connection =
        run(connect_relay_with_ticket(std::move(copy), SystemRouting{}, clock, std::move(roots)));
    if (!connection) {
      ADD_FAILURE() << connection.error().message;
      return nullptr;
    }
    return relay_path_transport(std::move(*connection));
  }

  // A session whose first path is activated with "initial path" before its loop starts.
  void start_session(const std::string& ticket_id) {
    const auto first = offer(ticket_id);
    auto transport = connect(first);
    ASSERT_TRUE(transport);
    auto started = start_relay_session(loops, strand, quick_config(), SessionApplication{},
                                       first.ticket.claims.session_group, transport,
                                       describe_offer(first));
    ASSERT_TRUE(started.ok()) << started.error().message;
    handle = started->handle;
  }

  template <class Pred>
  api_types::V1MultipathStatus wait_status(Pred done) {
    auto watch = handle->status();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto status = watch.borrow_and_update();
      if (done(status)) return status;
      if (!watch.wait_changed_until(deadline) || watch.sender_gone()) {
        status = watch.borrow();
        EXPECT_TRUE(done(status)) << "status never reached the awaited state";
        return status;
      }
    }
  }

  // A connected pair: the game's end and the end handed to the session.
  std::pair<tcp::socket, tcp::socket> game_connection() {
    tcp::acceptor listener(io, tcp::endpoint(kLoopback, 0));
    tcp::socket game(io);
    game.connect(listener.local_endpoint());
    return {std::move(game), listener.accept()};
  }
  api_types::SocketAddress echo_address() const {
    return api_types::SocketAddress::ipv4({127, 0, 0, 1}, echo.local_endpoint().port());
  }
  base::Status open(std::uint64_t flow, tcp::socket side) {
    return run(handle->open_flow(echo_address(), std::move(side), flow));
  }
  // Writes `text` as the game and reads as much back; what came back, or the read's error.
  std::string round_trip(tcp::socket& game, const std::string& text) {
    return run([](tcp::socket& socket, std::string out) -> asio::awaitable<std::string> {
      auto [write_ec, n] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
      if (write_ec) co_return write_ec.message();
      std::string back(out.size(), '\0');
      asio::steady_timer limit(co_await asio::this_coro::executor, 20s);
      auto raced = co_await (asio::async_read(socket, asio::buffer(back), kTuple) ||
                             limit.async_wait(kTuple));
      if (raced.index() == 1) co_return std::string("timed out");
      if (auto [ec, m] = std::get<0>(raced); ec) co_return ec.message();
      co_return back;
    }(game, text));
  }
  // Reads as the game until its connection ends; how it ended ("timed out" when it did not).
  std::string read_until_end(tcp::socket& game) {
    return run([](tcp::socket& socket) -> asio::awaitable<std::string> {
      std::array<char, 256> buffer{};
      asio::steady_timer limit(co_await asio::this_coro::executor, 20s);
      for (;;) {
        auto raced = co_await (socket.async_read_some(asio::buffer(buffer), kTuple) ||
                               limit.async_wait(kTuple));
        if (raced.index() == 1) co_return std::string("timed out");
        if (auto [ec, n] = std::get<0>(raced); ec) co_return ec.message();
      }
    }(game));
  }
  // The relay counts on its own thread: a bound on how long it may take, not a measure.
  template <class Pred>
  bool relay_reaches(Pred done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done(relay.counters())) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(Loop, CarriesAStreamBothWaysAndHalfCloses) {
  start_session("ticket-a");
  auto [game, side] = game_connection();
  ASSERT_TRUE(open(5, std::move(side)).ok());
  EXPECT_EQ(round_trip(game, "hello through the relay"), "hello through the relay");
  const std::string big(300'000, 'z');  // more than half the window, in many frames
  EXPECT_EQ(round_trip(game, big), big);

  // The game ends its direction; the destination sees the end and ends its own.
  game.shutdown(tcp::socket::shutdown_send);
  const auto end = run([](tcp::socket& socket) -> asio::awaitable<bool> {
    char byte = 0;
    asio::steady_timer limit(co_await asio::this_coro::executor, 20s);
    auto raced = co_await (socket.async_read_some(asio::buffer(&byte, 1), kTuple) ||
                           limit.async_wait(kTuple));
    co_return raced.index() == 0 && std::get<0>(std::get<0>(raced)) == asio::error::eof;
  }(game));
  EXPECT_TRUE(end);
  const auto status = wait_status([](const auto& s) { return s.transport_generation == 1; });
  EXPECT_EQ(status.failover_count, 0u);

  // A flow id once used is never admitted again.
  auto [game2, side2] = game_connection();
  auto reused = open(5, std::move(side2));
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().message, "flow ID reused or flow limit reached");

  EXPECT_TRUE(run(handle->shutdown()).ok());
  EXPECT_FALSE(handle->check_relay_session_open());
  auto [game3, side3] = game_connection();
  auto closed = open(6, std::move(side3));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, "channel closed");
}

// The game takes the echo and answers nothing: the acknowledgement held for its answer still
// reaches the relay, at the session's next tick.
TEST_F(Loop, AnAcknowledgementGoesOutWhenNoDataFollows) {
  start_session("ticket-a");
  auto [game, side] = game_connection();
  ASSERT_TRUE(open(5, std::move(side)).ok());
  EXPECT_EQ(round_trip(game, "one way"), "one way");
  EXPECT_TRUE(relay_reaches([](const auto& c) { return c.acks_received >= 1; }));
  EXPECT_TRUE(run(handle->shutdown()).ok());
}

// The relay hears every open flow closed before the session's writer ends: stopping the path
// after the drain cannot drop the close frames.
TEST_F(Loop, AShutdownTellsTheRelayEveryOpenFlowClosed) {
  start_session("ticket-a");
  auto [game, side] = game_connection();
  ASSERT_TRUE(open(5, std::move(side)).ok());
  auto [game2, side2] = game_connection();
  ASSERT_TRUE(open(6, std::move(side2)).ok());
  EXPECT_EQ(round_trip(game, "five"), "five");
  EXPECT_EQ(round_trip(game2, "six"), "six");
  EXPECT_EQ(relay.counters().resets_received, 0u);
  EXPECT_TRUE(run(handle->shutdown()).ok());
  relay_reaches([](const auto& c) { return c.resets_received >= 2; });
  EXPECT_EQ(relay.counters().resets_received, 2u);
}

// The owner of the session loops ends them by cancelling and awaiting them: the loop stops its
// session on the way out, so its handle finds it closed and its game's connection ends.
TEST_F(Loop, TheOwnersCancellationStopsTheSessionBeforeItsLoopEnds) {
  start_session("ticket-a");
  auto [game, side] = game_connection();
  ASSERT_TRUE(open(5, std::move(side)).ok());
  EXPECT_EQ(round_trip(game, "before the end"), "before the end");
  ASSERT_EQ(loops.size(), 1u);
  auto status = handle->status();
  run([](base::TaskGroup& owner) -> asio::awaitable<bool> {
    owner.cancel_all();
    co_await owner.wait_empty();
    co_return true;
  }(loops));
  EXPECT_EQ(loops.size(), 0u);
  EXPECT_EQ(status.borrow().recovery_state, "stopped");
  EXPECT_FALSE(handle->check_relay_session_open());
  EXPECT_NE(read_until_end(game), "timed out");
}

// A game connection that ends abruptly aborts its flow: the relay is told with a Reset, and the
// flow's id is never used again.
TEST_F(Loop, AnAbortedGameConnectionResetsItsFlowAtTheRelay) {
  start_session("ticket-a");
  auto [game, side] = game_connection();
  ASSERT_TRUE(open(5, std::move(side)).ok());
  EXPECT_EQ(round_trip(game, "before the abort"), "before the abort");
  EXPECT_EQ(relay.counters().resets_received, 0u);
  game.set_option(asio::socket_base::linger(true, 0));
  game.close();  // sends RST
  EXPECT_TRUE(relay_reaches([](const auto& c) { return c.resets_received == 1; }));
  auto [game2, side2] = game_connection();
  auto reused = open(5, std::move(side2));
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().message, "flow ID reused or flow limit reached");
  EXPECT_TRUE(run(handle->shutdown()).ok());
}

// A relay's Reset of a flow ends the game's connection and retires the flow, with no Reset sent
// back for it.
TEST_F(Loop, ARelayResetEndsTheGamesConnectionWithoutANoticeBack) {
  testing::TestRelayKnobs knobs;
  knobs.reset_on_open = true;
  relay.set_knobs(knobs);
  start_session("ticket-a");
  auto [game, side] = game_connection();
  ASSERT_TRUE(open(5, std::move(side)).ok());
  EXPECT_NE(read_until_end(game), "timed out");
  // Probes keep arriving on the same connection after the flow ended: a Reset notice, flushed
  // on the next tick, would have come before the third of them.
  const auto frames = relay.counters().frames_received;
  EXPECT_TRUE(relay_reaches([frames](const auto& c) { return c.frames_received >= frames + 3; }));
  EXPECT_EQ(relay.counters().resets_received, 0u);
  auto [game2, side2] = game_connection();
  auto reused = open(5, std::move(side2));
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().message, "flow ID reused or flow limit reached");
  EXPECT_TRUE(run(handle->shutdown()).ok());
}

TEST_F(Loop, FailsOverFromAStalledPrimaryAndRecovers) {
  start_session("ticket-a");
  const auto second = offer("ticket-b");
  auto standby = connect(second);
  ASSERT_TRUE(standby);
  ASSERT_TRUE(run(handle->attach_path(standby, describe_offer(second), false, 0)).ok());
  auto [game, side] = game_connection();
  ASSERT_TRUE(open(5, std::move(side)).ok());
  EXPECT_EQ(round_trip(game, "before"), "before");

  relay.stall_connections_of("ticket-a");
  // Sent while the primary is stalled: carried again on the standby after the switch.
  EXPECT_EQ(round_trip(game, "during the stall"), "during the stall");
  auto status = wait_status([](const auto& s) { return s.failover_count == 1; });
  ASSERT_TRUE(status.last_failover_reason);
  // Silence or losses, whichever the probes show first, condemn the stalled primary.
  const auto& reason = *status.last_failover_reason;
  EXPECT_TRUE(reason.rfind("primary silent for ", 0) == 0 || reason.rfind("primary loss ", 0) == 0)
      << reason;
  EXPECT_EQ(status.primary_session_id, "ticket-b");
  EXPECT_EQ(status.tcp_flows_continued, 1u);

  // Alone on one path, the session asks for a standby; an answering path protects it again.
  status = wait_status([](const auto& s) {
    return s.path_request && s.path_request->kind == "standby";
  });
  const auto seq = status.path_request->seq;
  const auto third = offer("ticket-c");
  auto replacement = connect(third);
  ASSERT_TRUE(replacement);
  auto kind = run(handle->offer_path(seq, third.ticket.claims.issued_at));
  ASSERT_TRUE(kind.ok()) << kind.error().message;
  EXPECT_EQ(*kind, PathRequestKind::standby);
  ASSERT_TRUE(run(handle->attach_path(replacement, describe_offer(third), true, seq)).ok());
  status = wait_status([](const auto& s) { return s.recovery_state == "protected"; });
  EXPECT_EQ(status.path_requests_fulfilled, 1u);
  EXPECT_EQ(status.standby_state, "ready");
  EXPECT_EQ(round_trip(game, "after recovery"), "after recovery");
  EXPECT_TRUE(run(handle->shutdown()).ok());
}

TEST_F(Loop, ASessionWithoutAPrimaryIsLostAfterTheGrace) {
  start_session("ticket-a");
  relay.drop_connections();
  const auto status = wait_status([](const auto& s) { return s.recovery_state == "lost"; });
  EXPECT_TRUE(status.paths.empty());
  auto active = run(handle->list_active_flows());
  ASSERT_FALSE(active.ok());
  EXPECT_EQ(active.error().message, "channel closed");
}

// The end of every handle and a due tick are seen at the same wake-up: the handles' end is looked
// at first, so the session stops as stopped, although the tick would have found its primary lost
// past the grace. With a handle kept the same tick does find it lost, so the case tells the two
// apart.
TEST(LoopWakeOrder, TheEndOfEveryHandleWinsOverADueTick) {
  struct Case {
    const char* name;
    bool handle_kept;
    const char* recovery_state;
  };
  const Case cases[] = {
      {"every handle gone", false, "stopped"},
      {"a handle kept", true, "lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto made = RelaySession::make(asio::make_strand(io), quick_config(), SessionApplication{},
                                   std::nullopt);
    // Lost longer ago than the grace: the first tick, due at once, ends the session as lost.
    made.session->primary_lost_at =
        made.session->clock->now() - made.session->config.relay_first - 1s;
    auto status = made.handle.status();
    std::optional<RelaySessionHandle> handle(std::move(made.handle));
    if (!c.handle_kept) handle.reset();
    bool ended = false;
    asio::co_spawn(io, run_session(std::move(made.session)), [&](std::exception_ptr) { ended = true; });
    io.run_for(5s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(status.borrow().recovery_state, c.recovery_state);
  }
}

// The loop's timer wakes it for each tick while it waits for commands; the queue takes a
// datagram at once after that wake, before the loop has taken its next command. (A wait for
// commands ended by cancelling it left the queue refusing every offer as full until the loop
// waited again, so a busy game lost a datagram now and then.)
TEST(LoopWakeOrder, TheQueueTakesADatagramRightAfterATickWokeTheLoop) {
  asio::io_context io;
  auto made = RelaySession::make(io.get_executor(), quick_config(), SessionApplication{},
                                 std::nullopt);
  RelaySessionHandle handle = made.handle;
  bool ended = false;
  asio::co_spawn(io, run_session(std::move(made.session)), [&](std::exception_ptr) { ended = true; });
  io.poll();  // the first tick, then the wait for commands
  const auto destination = api_types::SocketAddress::ipv4({127, 0, 0, 1}, 9);
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    ASSERT_EQ(io.run_one(), 1u);  // the timer's wake alone: the loop has not run since
    EXPECT_EQ(to_text(handle.send_relay_datagram(7, 7, destination, api_types::Bytes{1, 2, 3})),
              "ok");
    io.poll();
  }
  EXPECT_FALSE(ended);
  EXPECT_TRUE(handle.check_relay_session_open());
}

}  // namespace
}  // namespace quorvan::v1_data_plane
