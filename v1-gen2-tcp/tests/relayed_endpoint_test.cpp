#include "v1_gen2_tcp/relayed_endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <set>

#include "testing/rigs/gen2_endpoint_rig.hpp"
#include "testing/processes/process_sockets.hpp"

namespace quorvan::v1_gen2_tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using testing::drain;
using testing::echo_destination;
using testing::EndpointRig;

asio::awaitable<std::string> read_exactly(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  error_code ec;
  co_await asio::async_read(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) out.clear();
  co_return out;
}

asio::awaitable<void> write_text(tcp::socket& s, std::string text) {
  error_code ec;
  co_await asio::async_write(s, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

// Runs an opening to its end: "opened" or its failure. The native session is stopped after it, as
// the caller does with a failed opening.
std::string open_to_end(EndpointRig& rig, EndpointOpening opening) {
  std::string failure = "not finished";
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    auto opened = co_await open_relayed_endpoint(std::move(opening), rig.credentials, rig.clock);
    failure = opened ? "opened" : opened.error().message;
    stop_native_session(rig.native->parts);
  }, asio::detached);
  rig.io.run();
  return failure;
}

TEST(RelayedEndpoint, CarriesARedeemedConnectionRenewsTwiceInBandAndEndsWithFin) {
  EndpointRig rig;
  ASSERT_TRUE(rig.divert_and_redeem()) << rig.failure;
  std::optional<PumpOutcome> outcome;
  base::StopFlag::Sender stop(false);
  std::string echoed;
  error_code game_end;
  std::vector<std::string> renewals;
  std::string opening_failure;
  // The endpoint's tasks (both watchdogs and the native session) still running when the carrying
  // returned: none, for the carrying awaits them.
  std::optional<std::size_t> left_running;

  asio::co_spawn(rig.io, echo_destination(rig.destination), asio::detached);
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    auto opened = co_await open_relayed_endpoint(rig.opening(), rig.credentials, rig.clock);
    if (!opened) {
      opening_failure = opened.error().message;
      co_return;
    }
    auto endpoint = std::make_shared<RelayedEndpoint>(std::move(opened).value());
    asio::co_spawn(rig.io, [&, endpoint]() -> asio::awaitable<void> {
      outcome = co_await carry_relayed_endpoint(*endpoint, stop.subscribe(), std::nullopt);
      left_running = endpoint->game_lifetime->watchdog().size() +
                     endpoint->relay_lifetime->watchdog().size() +
                     (endpoint->native ? endpoint->native->parts.task->size() : 1);
    }, asio::detached);
    // The game speaks while the lease is renewed twice through the stream channel.
    co_await write_text(rig.game, "first ");
    for (int i = 0; i < 2; ++i) {
      auto renewed = co_await renew_endpoint_lease(*endpoint->lease, rig.blocking(),
                                                   rig.permit_source());
      renewals.push_back(renewed ? "ok" : renewed.error().text);
    }
    co_await write_text(rig.game, "second");
    rig.game.shutdown(tcp::socket::shutdown_send);
    auto [bytes, end] = co_await drain(rig.game);
    echoed = bytes;
    game_end = end;
  }, asio::detached);
  rig.io.run();

  EXPECT_EQ(opening_failure, "");
  EXPECT_EQ(renewals, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(echoed, "first second");
  EXPECT_EQ(game_end, asio::error::eof);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, PumpOutcome::completed);
  EXPECT_EQ(left_running, std::optional<std::size_t>(0));
  const auto counters = rig.relay.counters();
  EXPECT_EQ(counters.opens, 1u);
  EXPECT_EQ(counters.renewals_acknowledged, 2u);
  EXPECT_EQ(counters.fins_received, 1u);
  EXPECT_EQ(rig.driver->renewals(), 2u);
  // The driver confirmed the lease once, before the exit's handshake.
  EXPECT_EQ(rig.driver->refreshes(), 1u);
}

TEST(RelayedEndpoint, ALeaseTheDriverNoLongerConfirmsEndsTheOpeningBeforeTheExit) {
  EndpointRig rig;
  ASSERT_TRUE(rig.divert_and_redeem()) << rig.failure;
  rig.driver->set_faults({.query_changes_record = true});
  const auto failure = open_to_end(rig, rig.opening());

  EXPECT_EQ(failure, v1_gen2_control::native_redemption_error().text);
  EXPECT_EQ(rig.driver->refreshes(), 1u);
  EXPECT_TRUE(rig.native->parts.lease->lease.closed);
  EXPECT_EQ(rig.relay.counters().opens, 0u);
}

TEST(RelayedEndpoint, ADestinationResetEndsTheEndpoint) {
  EndpointRig rig;
  ASSERT_TRUE(rig.divert_and_redeem()) << rig.failure;
  std::optional<PumpOutcome> outcome;
  base::StopFlag::Sender stop(false);
  std::string opening_failure;
  bool game_ended = false;
  error_code game_end;

  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    error_code ec;
    auto socket =
        co_await rig.destination.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await read_exactly(socket, 4);
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }, asio::detached);
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    auto opened = co_await open_relayed_endpoint(rig.opening(), rig.credentials, rig.clock);
    if (!opened) {
      opening_failure = opened.error().message;
      co_return;
    }
    auto endpoint = std::make_shared<RelayedEndpoint>(std::move(opened).value());
    asio::co_spawn(rig.io, [&, endpoint]() -> asio::awaitable<void> {
      outcome = co_await carry_relayed_endpoint(*endpoint, stop.subscribe(), std::nullopt);
    }, asio::detached);
    co_await write_text(rig.game, "ping");
    game_end = (co_await drain(rig.game)).second;
    game_ended = true;
  }, asio::detached);
  rig.io.run();

  EXPECT_EQ(opening_failure, "");
  EXPECT_TRUE(game_ended);
  // The game sees the endpoint's end as a reset, never as a clean end of stream.
  EXPECT_EQ(game_end, asio::error::connection_reset) << game_end.message();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, PumpOutcome::relay_closed);
  EXPECT_EQ(rig.relay.counters().resets, 1u);
}

TEST(RelayedEndpoint, ARenewalAckForOtherBytesStopsTheLease) {
  EndpointRig rig;
  ASSERT_TRUE(rig.divert_and_redeem()) << rig.failure;
  rig.relay.set_knobs({.ignore_renewals = false, .corrupt_renewal_ack = true});
  std::optional<PumpOutcome> outcome;
  base::StopFlag::Sender stop(false);
  std::string renewal;

  asio::co_spawn(rig.io, echo_destination(rig.destination), asio::detached);
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    auto opened = co_await open_relayed_endpoint(rig.opening(), rig.credentials, rig.clock);
    if (!opened) {
      renewal = "opening: " + opened.error().message;
      co_return;
    }
    auto endpoint = std::make_shared<RelayedEndpoint>(std::move(opened).value());
    asio::co_spawn(rig.io, [&, endpoint]() -> asio::awaitable<void> {
      outcome = co_await carry_relayed_endpoint(*endpoint, stop.subscribe(), std::nullopt);
    }, asio::detached);
    auto renewed =
        co_await renew_endpoint_lease(*endpoint->lease, rig.blocking(), rig.permit_source());
    renewal = renewed ? "ok" : renewed.error().text;
    co_await drain(rig.game);
  }, asio::detached);
  rig.io.run();

  EXPECT_EQ(renewal, "renewal stopped");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, PumpOutcome::failed);
}

// The relay leg is the exit session: its faults end the opening with the exit session's texts.
// The opening looks at the connection's and the native session's stops before it opens the exit:
// with either raised and the relay ready to open, the stop wins (the opening fails as it ties the
// game's lifetime to that stop) and nothing reaches the relay.
TEST(RelayedEndpoint, AStopRaisedBeforeTheOpeningWinsOverAnExitReadyToOpen) {
  struct Case {
    const char* name;
    void (*stop)(EndpointRig&);
    const char* failure;
  };
  const Case cases[] = {
      {"the connection's stop", [](EndpointRig& rig) { rig.socket_stop.send(true); },
       "socket lifetime stopped"},
      {"the native session's stop", [](EndpointRig& rig) { rig.native->parts.stop->send(true); },
       "native lifetime stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointRig rig;
    ASSERT_TRUE(rig.divert_and_redeem()) << rig.failure;
    auto opening = rig.opening();
    c.stop(rig);
    EXPECT_EQ(open_to_end(rig, std::move(opening)), c.failure);
    EXPECT_EQ(rig.relay.counters().opens, 0u);
  }
}

// A stop raised while the relay holds the OPEN exchange unanswered ends the opening with the
// stop's own text, not with the socket error the lifetime's closing of the exit gives.
TEST(RelayedEndpoint, AStopDuringTheOpenExchangeEndsItWithTheStopsText) {
  struct Case {
    const char* name;
    void (*stop)(EndpointRig&);
    const char* failure;
  };
  const Case cases[] = {
      {"the driver revokes the admission", [](EndpointRig& rig) { rig.native->parts.stop->send(true); },
       "EPB native revoked during OPEN"},
      {"the connection's session stops", [](EndpointRig& rig) { rig.socket_stop.send(true); },
       "EPB session stopped during OPEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointRig rig;
    ASSERT_TRUE(rig.divert_and_redeem()) << rig.failure;
    testing::TestRelayGen2Knobs knobs;
    knobs.hold_receipt = true;
    knobs.on_hold = [&rig, stop = c.stop] { asio::post(rig.io, [&rig, stop] { stop(rig); }); };
    rig.relay.set_knobs(knobs);
    EXPECT_EQ(open_to_end(rig, rig.opening()), c.failure);
    EXPECT_EQ(rig.relay.counters().opens, 1u);
  }
}

TEST(RelayedEndpoint, TheExitSessionsFaultsEndTheOpening) {
  struct Case {
    const char* name;
    bool cut_receipt;
    bool unreachable;
    const char* expected_prefix;
  };
  for (const auto& c : {Case{"receipt one byte short", true, false, "early eof"},
                        Case{"nothing listens at the ingress", false, true, "exit connect: "}}) {
    SCOPED_TRACE(c.name);
    EndpointRig rig;
    ASSERT_TRUE(rig.divert_and_redeem()) << rig.failure;
    rig.relay.set_knobs({.cut_receipt = c.cut_receipt});
    auto opening = rig.opening();
    if (c.unreachable) {
      tcp::acceptor closed(rig.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      opening.relay_target =
          api_types::SocketAddress::ipv4({127, 0, 0, 1}, closed.local_endpoint().port());
    }
    const auto failure = open_to_end(rig, std::move(opening));
    EXPECT_EQ(failure.rfind(c.expected_prefix, 0), 0u) << failure;
  }
}

// A fresh exchange on `relay` carries the game's bytes to the destination and back and ends with
// the stream's end, leaving no connection to the relay behind.
void next_exchange_works(testing::TestRelayGen2& relay) {
  EndpointRig rig(relay);
  ASSERT_TRUE(rig.divert_and_redeem()) << rig.failure;
  std::string opening_failure;
  std::optional<PumpOutcome> outcome;
  std::string echoed;
  base::StopFlag::Sender stop(false);
  asio::co_spawn(rig.io, echo_destination(rig.destination), asio::detached);
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    auto opened = co_await open_relayed_endpoint(rig.opening(), rig.credentials, rig.clock);
    if (!opened) {
      opening_failure = opened.error().message;
      stop_native_session(rig.native->parts);
      rig.destination.close();
      co_return;
    }
    auto endpoint = std::make_shared<RelayedEndpoint>(std::move(opened).value());
    asio::co_spawn(rig.io, [&, endpoint]() -> asio::awaitable<void> {
      outcome = co_await carry_relayed_endpoint(*endpoint, stop.subscribe(), std::nullopt);
    }, asio::detached);
    co_await write_text(rig.game, "the next exchange");
    rig.game.shutdown(tcp::socket::shutdown_send);
    echoed = (co_await drain(rig.game)).first;
  }, asio::detached);
  rig.io.run();

  EXPECT_EQ(opening_failure, "");
  EXPECT_EQ(echoed, "the next exchange");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, PumpOutcome::completed);
  rig.native.reset();
  EXPECT_EQ(testing::sockets_connected_to(relay.port()), 0u);
  EXPECT_EQ(testing::sockets_bound_to(relay.counters().client_ports), 0u);
}

// Fault at step n of the endpoint exchange: the connect finds nothing listening, or the relay
// resets the connection at each later step in turn (its handshake, the open and permit, the
// receipt, the first DATA, its first ACK, a renewal control, the FIN). Before the receipt the
// opening fails with the step it failed at and the caller's end of the native session ends it;
// after it the carried connection ends as the relay having gone: the renewal under way fails,
// the game's connection is reset (never a clean end, which would tell the game its stream was
// whole), and the carrying ends the native session and both lifetimes. Either way the exchange
// holds no connection to the relay afterwards, and the next one on it works.
TEST(RelayedEndpoint, TheRelayFailingAtAnyStepEndsTheOpeningOrTheCarriedConnection) {
  struct Case {
    testing::Gen2Step step;
    // How the opening fails; none when it succeeds before the fault. A reset at once can reach
    // the service while its connect is still checking the socket, or in its TLS handshake.
    std::set<std::string> opening_failures;
    bool unreachable = false;  // nothing listens where the exit is reached
    bool renew = false;        // a renewal runs once the game has spoken
  };
  const Case cases[] = {
      {testing::Gen2Step::none, {"exit connect: Connection refused"}, true},
      {testing::Gen2Step::handshake,
       {"exit connect: Connection reset by peer", "exit TLS handshake: Connection reset by peer"}},
      {testing::Gen2Step::open, {"exit receipt: Connection reset by peer"}},
      {testing::Gen2Step::receipt, {"exit receipt: Connection reset by peer"}},
      {testing::Gen2Step::data, {}},
      {testing::Gen2Step::ack, {}},
      {testing::Gen2Step::renewal, {}, false, true},
      {testing::Gen2Step::fin, {}},
  };
  testing::TestRelayGen2 relay;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    const auto before = relay.counters();
    relay.set_knobs({.reset_at = c.step});
    {
      EndpointRig rig(relay);
      ASSERT_TRUE(rig.divert_and_redeem()) << rig.failure;
      auto opening = rig.opening();
      if (c.unreachable) {
        tcp::acceptor closed(rig.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        opening.relay_target =
            api_types::SocketAddress::ipv4({127, 0, 0, 1}, closed.local_endpoint().port());
      }
      std::string opening_failure;
      std::optional<PumpOutcome> outcome;
      std::optional<std::string> renewal;
      std::optional<error_code> game_end;
      // The endpoint's tasks (both watchdogs and the native session) still running once the
      // carrying or the caller's end of the native session returned.
      std::optional<std::size_t> left_running;
      base::StopFlag::Sender stop(false);
      asio::co_spawn(rig.io, echo_destination(rig.destination), asio::detached);
      asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
        auto opened = co_await open_relayed_endpoint(std::move(opening), rig.credentials, rig.clock);
        if (!opened) {
          opening_failure = opened.error().message;
          auto ending = end_native_session(rig.native->parts);
          co_await std::move(ending);
          left_running = rig.native->parts.task->size();
          rig.destination.close();  // the destination may never hear from the relay
          co_return;
        }
        auto endpoint = std::make_shared<RelayedEndpoint>(std::move(opened).value());
        asio::co_spawn(rig.io, [&, endpoint]() -> asio::awaitable<void> {
          outcome = co_await carry_relayed_endpoint(*endpoint, stop.subscribe(), std::nullopt);
          left_running = endpoint->game_lifetime->watchdog().size() +
                         endpoint->relay_lifetime->watchdog().size() +
                         (endpoint->native ? endpoint->native->parts.task->size() : 1);
        }, asio::detached);
        co_await write_text(rig.game, "through the exit");
        if (c.renew) {
          auto renewed = co_await renew_endpoint_lease(*endpoint->lease, rig.blocking(),
                                                       rig.permit_source());
          renewal = renewed ? "ok" : renewed.error().text;
        }
        error_code ignored;
        rig.game.shutdown(tcp::socket::shutdown_send, ignored);
        game_end = (co_await drain(rig.game)).second;
      }, asio::detached);
      rig.io.run();

      EXPECT_EQ(relay.counters().aborted, before.aborted + (c.unreachable ? 0 : 1));
      if (c.opening_failures.empty()) {
        EXPECT_EQ(opening_failure, "");
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, PumpOutcome::relay_closed);
        ASSERT_TRUE(game_end.has_value());
        EXPECT_EQ(*game_end, asio::error::connection_reset) << game_end->message();
        if (c.renew) {
          EXPECT_EQ(renewal, std::optional<std::string>("renewal stopped"));
        }
      } else {
        EXPECT_TRUE(c.opening_failures.contains(opening_failure)) << opening_failure;
        EXPECT_FALSE(outcome.has_value());
      }
      EXPECT_EQ(left_running, std::optional<std::size_t>(0));
      {
        std::lock_guard lock(rig.native->parts.cell->mutex);
        EXPECT_TRUE(rig.native->parts.cell->state.stopped);
      }
      // Counted while the rig still stands, its own hold on the native session given up as the
      // caller's would be: the exchange itself let go of its connection.
      rig.native.reset();
      EXPECT_EQ(testing::sockets_connected_to(relay.port()), 0u);
      const auto ports = relay.counters().client_ports;
      EXPECT_EQ(testing::sockets_bound_to({ports.begin() + before.client_ports.size(), ports.end()}),
                0u);
    }
    relay.set_knobs({});
    next_exchange_works(relay);
  }
}

// An owner that keeps its endpoint after the carrying holds no connection to the relay or from
// the game: the carrying closes every handle of both sockets, the lifetimes' and the native
// session's included, though the endpoint and the rig's copy of the session stay held.
TEST(RelayedEndpoint, AnEndpointKeptAfterItsCarryingHoldsNoConnection) {
  testing::TestRelayGen2 relay;
  EndpointRig rig(relay);
  ASSERT_TRUE(rig.divert_and_redeem()) << rig.failure;
  std::optional<PumpOutcome> outcome;
  std::optional<std::size_t> to_relay, from_relay_ports, from_game;
  std::shared_ptr<RelayedEndpoint> kept;
  std::string opening_failure;
  base::StopFlag::Sender stop(false);
  const auto service_port = rig.listener.local_endpoint().port();
  asio::co_spawn(rig.io, echo_destination(rig.destination), asio::detached);
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    auto opened = co_await open_relayed_endpoint(rig.opening(), rig.credentials, rig.clock);
    if (!opened) {
      opening_failure = opened.error().message;
      co_return;
    }
    kept = std::make_shared<RelayedEndpoint>(std::move(opened).value());
    asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
      outcome = co_await carry_relayed_endpoint(*kept, stop.subscribe(), std::nullopt);
      to_relay = testing::sockets_connected_to(relay.port());
      from_relay_ports = testing::sockets_bound_to(relay.counters().client_ports);
      // The service's end of the game's connection is the one left on the listener's port.
      rig.listener.close();
      from_game = testing::sockets_bound_to({service_port});
    }, asio::detached);
    co_await write_text(rig.game, "kept");
    rig.game.shutdown(tcp::socket::shutdown_send);
    (void)co_await drain(rig.game);
  }, asio::detached);
  rig.io.run();

  ASSERT_EQ(opening_failure, "");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, PumpOutcome::completed);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(to_relay, std::optional<std::size_t>(0));
  EXPECT_EQ(from_relay_ports, std::optional<std::size_t>(0));
  EXPECT_EQ(from_game, std::optional<std::size_t>(0));
}

// An owner that gives the connection up before carrying it ends its native session: the session
// task has ended when the end returns, and no handle of the connection's sockets is left.
TEST(RelayedEndpoint, EndingTheNativeSessionAwaitsItAndLeavesNoHandle) {
  EndpointRig rig;
  ASSERT_TRUE(rig.divert_and_redeem()) << rig.failure;
  const auto service_port = rig.listener.local_endpoint().port();
  std::optional<std::size_t> running, held;
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    auto ending = end_native_session(rig.native->parts);
    co_await std::move(ending);
    running = rig.native->parts.task->size();
    // The rig's own end of the connection goes as the caller's would; the listener with it.
    rig.accepted.close();
    rig.listener.close();
    held = testing::sockets_bound_to({service_port});
  }, asio::detached);
  rig.io.run();

  EXPECT_EQ(running, std::optional<std::size_t>(0));
  EXPECT_EQ(held, std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace quorvan::v1_gen2_tcp
