// Fault at step n on the relay road: the relay aborts the connection (a TCP reset) at each step
// of a session's life in turn. A connection that fails before its hello is acknowledged is a
// failed connect with its reason; a path that fails after it leaves the session: with a standby
// the session fails over and carries the flow on, alone it is lost after the grace, its flows
// ended. Either way nothing of the failed session is left (no flow, no socket to the relay), and
// the next session works.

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
#include <set>
#include <thread>

#include "testing/processes/process_sockets.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "v1_data_plane/relays/relay_session.hpp"

namespace quorvan::v1_data_plane {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::RelayStep;
using testing::sockets_bound_to;
using testing::sockets_connected_to;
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

const char* name_of(RelayStep step) {
  switch (step) {
    case RelayStep::none: return "none";
    case RelayStep::handshake: return "TLS handshake";
    case RelayStep::hello: return "hello";
    case RelayStep::probe: return "path probe";
    case RelayStep::open: return "stream open";
    case RelayStep::data: return "stream data";
    case RelayStep::ack: return "acknowledgement";
    case RelayStep::fin: return "stream end";
    case RelayStep::close: return "session close";
  }
  return "?";
}

struct FaultSteps : ::testing::Test {
  testing::TestRelay relay;
  TicketClock clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  base::TaskGroup loops;  // the session loops' owner
  tcp::acceptor echo{io, tcp::endpoint(kLoopback, 0)};
  std::thread thread{[this] { io.run(); }};
  // Flows of an aborted connection wait a while at the relay for their session to take them
  // over: every flow here has an id of its own.
  std::uint64_t next_flow = 5;

  FaultSteps() { asio::co_spawn(io, echo_loop(), asio::detached); }
  ~FaultSteps() override {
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

  template <class T>
  static asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return std::move(*asio::co_spawn(strand, wrapped(std::move(task)), asio::use_future).get());
  }

  api_types::V1TransportOffer offer(const std::string& ticket_id) {
    auto claims = testing::test_route_claims();
    claims.session_id = ticket_id;
    return relay.offer(claims);
  }
  base::Result<std::shared_ptr<PathTransport>> connect(api_types::V1TransportOffer to) {
    auto connection = run(connect_relay_with_ticket(std::move(to), SystemRouting{}, clock,
                                                    {relay.ca_der()}));
    if (!connection) return base::fail(connection.error());
    return relay_path_transport(std::move(*connection));
  }

  // A session on the path of `first`, with `second` attached as its standby when given.
  std::optional<RelaySessionHandle> start_session(const std::string& first,
                                                  const std::string& second = {}) {
    const auto primary = offer(first);
    auto transport = connect(primary);
    if (!transport) {
      ADD_FAILURE() << transport.error().message;
      return std::nullopt;
    }
    auto started = start_relay_session(loops, strand, quick_config(), SessionApplication{},
                                       primary.ticket.claims.session_group, *transport,
                                       describe_offer(primary));
    if (!started) {
      ADD_FAILURE() << started.error().message;
      return std::nullopt;
    }
    if (!second.empty()) {
      const auto standby_offer = offer(second);
      auto standby = connect(standby_offer);
      EXPECT_TRUE(standby.ok());
      if (standby) {
        EXPECT_TRUE(
            run(started->handle.attach_path(*standby, describe_offer(standby_offer), false, 0))
                .ok());
      }
    }
    return started->handle;
  }

  template <class Pred>
  api_types::V1MultipathStatus wait_status(RelaySessionHandle& handle, Pred done) {
    auto watch = handle.status();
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

  std::pair<tcp::socket, tcp::socket> game_connection() {
    tcp::acceptor listener(io, tcp::endpoint(kLoopback, 0));
    tcp::socket game(io);
    game.connect(listener.local_endpoint());
    return {std::move(game), listener.accept()};
  }
  api_types::SocketAddress echo_address() const {
    return api_types::SocketAddress::ipv4({127, 0, 0, 1}, echo.local_endpoint().port());
  }
  // Writes `text` as the game and reads as much back; what came back, or how the read ended.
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

  // The game's part of a session up to `step`: a flow opened, its data sent and echoed (the
  // relay's acknowledgement follows the data), and its end. Whether the game has already seen
  // its connection end on the way.
  bool drive_to(RelaySessionHandle& handle, RelayStep step, tcp::socket& game, tcp::socket side) {
    if (step == RelayStep::probe) return false;  // the session's first probe goes out on its own
    auto opened = run(handle.open_flow(echo_address(), std::move(side), next_flow++));
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    if (step == RelayStep::open) return false;
    const std::string text = "through the relay";
    const auto back = round_trip(game, text);
    if (back != text) return back != "timed out";
    if (step == RelayStep::fin) game.shutdown(tcp::socket::shutdown_send);
    return false;
  }

  // A fresh session on the relay carries a stream both ways and shuts down cleanly.
  void next_session_works(const std::string& ticket) {
    auto handle = start_session(ticket);
    ASSERT_TRUE(handle);
    auto [game, side] = game_connection();
    ASSERT_TRUE(run(handle->open_flow(echo_address(), std::move(side), next_flow++)).ok());
    EXPECT_EQ(round_trip(game, "the next session"), "the next session");
    EXPECT_TRUE(run(handle->shutdown()).ok());
    EXPECT_EQ(sockets_connected_to(relay.port()), 0u);
    EXPECT_EQ(sockets_bound_to(relay.counters().client_ports), 0u);
  }
};

// Before the hello is acknowledged there is no path yet: the connect fails with the reason of
// the step it failed at, and the relay's next connection is a working session.
TEST_F(FaultSteps, AConnectionFailingBeforeItsAcknowledgementIsAFailedConnect) {
  struct Case {
    RelayStep step;
    std::string error;
  };
  const Case cases[] = {
      {RelayStep::handshake, "Connection reset by peer"},
      {RelayStep::hello, "Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.step));
    const auto before = relay.counters();
    relay.set_knobs({.reset_at = c.step});
    auto failed = connect(offer("ticket-a"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_EQ(relay.counters().connections_reset, before.connections_reset + 1);
    EXPECT_EQ(sockets_connected_to(relay.port()), 0u);
    EXPECT_EQ(sockets_bound_to(relay.counters().client_ports), 0u);
    next_session_works("ticket-next");
  }

  // No relay listening: the connect is refused at its first step.
  auto closed = offer("ticket-a");
  {
    tcp::acceptor unused(io, tcp::endpoint(kLoopback, 0));
    closed.ingress_address = "127.0.0.1:" + std::to_string(unused.local_endpoint().port());
  }
  auto refused = connect(closed);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message, "");
  next_session_works("ticket-after-refusal");
}

// A session's only path failing at any step leaves it without a primary: it is lost after the
// grace, the game's connection is ended and the session holds nothing more.
TEST_F(FaultSteps, ALonePathFailingAtAnyStepLosesTheSessionAndReleasesItsFlows) {
  for (const auto step : {RelayStep::probe, RelayStep::open, RelayStep::data, RelayStep::ack,
                          RelayStep::fin}) {
    SCOPED_TRACE(name_of(step));
    const auto before = relay.counters();
    relay.set_knobs({.reset_at = step});
    auto handle = start_session("ticket-a");
    ASSERT_TRUE(handle);
    auto [game, side] = game_connection();
    const bool ended = drive_to(*handle, step, game, std::move(side));
    const auto status = wait_status(*handle, [](const auto& s) { return s.recovery_state == "lost"; });
    EXPECT_TRUE(status.paths.empty());
    EXPECT_EQ(relay.counters().connections_reset, before.connections_reset + 1);
    if (step != RelayStep::probe && !ended) {
      EXPECT_NE(read_until_end(game), "timed out");
    }
    auto flows = run(handle->list_active_flows());
    ASSERT_FALSE(flows.ok());
    EXPECT_EQ(flows.error().message, "channel closed");
    EXPECT_FALSE(handle->check_relay_session_open());
    EXPECT_EQ(sockets_connected_to(relay.port()), 0u);
    EXPECT_EQ(sockets_bound_to(relay.counters().client_ports), 0u);
    handle.reset();
    relay.set_knobs({});
    next_session_works("ticket-next");
  }
}

// The relay failing as the session closes (at the Reset of its open flow) changes nothing of the
// close: the shutdown succeeds, the game's connection is ended, no socket is left, and the next
// session works.
TEST_F(FaultSteps, ARelayFailingAtTheSessionsCloseLeavesNothingBehind) {
  const auto before = relay.counters();
  relay.set_knobs({.reset_at = RelayStep::close});
  auto handle = start_session("ticket-a");
  ASSERT_TRUE(handle);
  auto [game, side] = game_connection();
  ASSERT_TRUE(run(handle->open_flow(echo_address(), std::move(side), next_flow++)).ok());
  EXPECT_EQ(round_trip(game, "before the close"), "before the close");
  EXPECT_TRUE(run(handle->shutdown()).ok());
  EXPECT_NE(read_until_end(game), "timed out");
  EXPECT_FALSE(handle->check_relay_session_open());
  EXPECT_EQ(sockets_connected_to(relay.port()), 0u);
  EXPECT_EQ(sockets_bound_to(relay.counters().client_ports), 0u);
  handle.reset();
  // The knobs stay: only the first close is aborted, and it is the first session's.
  next_session_works("ticket-next");
  EXPECT_EQ(relay.counters().connections_reset, before.connections_reset + 1);
}

// With a standby, the primary failing in the middle of a stream is a failover: the flow goes on
// over the standby from what the relay acknowledged, and the failed path is gone.
TEST_F(FaultSteps, APrimaryFailingMidStreamFailsOverAndTheFlowGoesOn) {
  for (const auto step : {RelayStep::data, RelayStep::ack}) {
    SCOPED_TRACE(name_of(step));
    relay.set_knobs({.reset_at = step});
    auto handle = start_session("ticket-a", "ticket-b");
    ASSERT_TRUE(handle);
    auto [game, side] = game_connection();
    const auto flow = next_flow++;
    ASSERT_TRUE(run(handle->open_flow(echo_address(), std::move(side), flow)).ok());
    EXPECT_EQ(round_trip(game, "across the failover"), "across the failover");
    const auto status =
        wait_status(*handle, [](const auto& s) { return s.failover_count == 1; });
    EXPECT_EQ(status.primary_session_id, "ticket-b");
    EXPECT_EQ(status.tcp_flows_continued, 1u);
    EXPECT_EQ(status.paths.size(), 1u);
    EXPECT_EQ(round_trip(game, "after it"), "after it");
    EXPECT_EQ(sockets_connected_to(relay.port()), 1u);  // the standby's alone
    auto flows = run(handle->list_active_flows());
    ASSERT_TRUE(flows.ok());
    EXPECT_EQ(*flows, std::set<std::uint64_t>{flow});
    EXPECT_TRUE(run(handle->shutdown()).ok());
    EXPECT_EQ(sockets_connected_to(relay.port()), 0u);
    EXPECT_EQ(sockets_bound_to(relay.counters().client_ports), 0u);
    handle.reset();
    relay.set_knobs({});
    next_session_works("ticket-next");
  }
}

// A primary that falls silent after its hello, its connection still open at the relay, is
// failed over from once its probes go unanswered: its connection is closed there and then, not
// left to the session's end.
TEST_F(FaultSteps, ASilentPrimaryIsClosedAtItsFailover) {
  relay.set_knobs({.stall_after_hello = true});
  const auto primary = offer("ticket-a");
  auto silent = connect(primary);
  ASSERT_TRUE(silent.ok()) << silent.error().message;
  relay.set_knobs({});
  auto started = start_relay_session(loops, strand, quick_config(), SessionApplication{},
                                     primary.ticket.claims.session_group, *silent,
                                     describe_offer(primary));
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto& handle = started->handle;
  const auto standby_offer = offer("ticket-b");
  auto standby = connect(standby_offer);
  ASSERT_TRUE(standby.ok()) << standby.error().message;
  ASSERT_TRUE(run(handle.attach_path(*standby, describe_offer(standby_offer), false, 0)).ok());
  const auto status = wait_status(
      handle, [](const auto& s) { return s.failover_count == 1 && s.paths.size() == 1; });
  EXPECT_EQ(status.primary_session_id, "ticket-b");
  EXPECT_EQ(sockets_connected_to(relay.port()), 1u);  // the standby's alone
  auto [game, side] = game_connection();
  ASSERT_TRUE(run(handle.open_flow(echo_address(), std::move(side), next_flow++)).ok());
  EXPECT_EQ(round_trip(game, "over the standby"), "over the standby");
  EXPECT_TRUE(run(handle.shutdown()).ok());
  EXPECT_EQ(sockets_connected_to(relay.port()), 0u);
  EXPECT_EQ(sockets_bound_to(relay.counters().client_ports), 0u);
  next_session_works("ticket-next");
}

}  // namespace
}  // namespace quorvan::v1_data_plane
