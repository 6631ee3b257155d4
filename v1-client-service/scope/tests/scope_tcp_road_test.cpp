// One scope's TCP road end to end: the scope's accept dispatcher takes a diverted loopback
// connection, the connection task redeems it at the scripted fake device, the backend's permit
// opens it through the test relay, its bytes go to a destination on 127.0.0.1 and back in
// stream frames, every new scope grant renews it in band, and it ends with a FIN or a reset.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "scope_endpoint_permits.hpp"
#include "support/echo_destination.hpp"
#include "support/engine_sockets.hpp"
#include "v1_client_service/host_port_double.hpp"
#include "v1_client_service/held_native_owner.hpp"
#include "support/scope_event_wait.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/rigs/gen2_endpoint_rig.hpp"
#include "v1_client_service/scope_tcp_connection.hpp"
#include "v1_data_plane/routing/destination_plan.hpp"
#include "v1_data_plane/routing/route_selection.hpp"
#include "v1_gen2_control/native_scope_opening.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing::drain;
using testing::loopback;
using testing_support::wait_for_event;

// The scope's listener, with the driver's record of each diverted connection supplied by the
// fake driver: this platform cannot read the redirect records the driver attaches.
class DivertedLoopbackListener final : public ScopeTcpListener {
 public:
  DivertedLoopbackListener(tcp::acceptor& acceptor, driver::Epc1 candidate)
      : acceptor_(acceptor), candidate_(std::move(candidate)) {}
  base::Status live() override { return {}; }
  asio::awaitable<base::Result<tcp::socket, AcceptFailure>> next_connection() override {
    co_return co_await acceptor_.async_accept(asio::use_awaitable);
  }
  base::Result<AcceptedConnection, AcceptFailure> check(tcp::socket socket) override {
    AcceptedConnection out{std::move(socket)};
    out.local = loopback(out.socket.local_endpoint().port());
    out.peer = loopback(out.socket.remote_endpoint().port());
    out.candidate = driver::encode(candidate_);
    if (reverify) out.reverify = reverify;
    return out;
  }
  // When given, what proves an accepted connection unchanged before its use.
  AcceptedConnection::Reverify reverify;

 private:
  tcp::acceptor& acceptor_;
  driver::Epc1 candidate_;
};

asio::awaitable<void> write_text(tcp::socket& s, std::string text) {
  error_code ec;
  co_await asio::async_write(s, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

struct ScopeRoad {
  testing::EndpointRig rig;
  std::shared_ptr<Gen2Scope> scope = std::make_shared<Gen2Scope>(11);
  std::vector<ConnectionEnd> ends;
  bool first_permit = true;

  std::optional<v1_gen2_control::OpenedNativeScope> published;
  std::string publication_failure;
  // When given, the account's backend session answers permit requests instead of the rig.
  v1_gen2_tcp::PermitSource backend_permits;
  // When given, the game router's route selection the connections take their exits from.
  std::shared_ptr<v1_data_plane::routing::RouteSelectionRouter> selection;
  // The game's approval: the rig's destination is a public IPv4 one.
  std::optional<api_types::Destinations> approved =
      api_types::Destinations{api_types::Destinations::DynamicPublicIpv4{}};
  std::uint32_t permits_asked = 0;
  // Called on the blocking pool once the engine is told of the outbound socket's bind, right
  // before the redemption.
  std::function<void()> on_outbound_bound;
  // When given, changes what the engine answers an event of the connection's sockets.
  std::function<void(const platform::SocketEvent&, platform::SocketEventAnswer&)> edit_engine;

  // The scope is opened at the fake driver: its listener claimed, its policy window published.
  ScopeRoad() {
    scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    auto opened =
        v1_gen2_control::open_native_scope(rig.native_device, rig.scope_request(scope->number));
    if (!opened) {
      publication_failure = opened.error().text;
      return;
    }
    published = *opened;
    record_scope_grant(*scope, opened->grant_deadline, std::chrono::steady_clock::now());
    scope->native.native_scope = std::make_shared<int>(1);
    scope->native.grant_listener =
        std::make_shared<DivertedLoopbackListener>(rig.listener, rig.driver->candidate());
  }
  void grant() {
    record_scope_grant(*scope, std::chrono::steady_clock::now() + 30s,
                       std::chrono::steady_clock::now());
  }

  std::shared_ptr<const ScopeTcpContext> context() {
    auto ctx = std::make_shared<ScopeTcpContext>();
    ctx->device = rig.native_device;
    ctx->policy = published ? published->policy : rig.driver->policy();
    ctx->approved = approved;
    ctx->credentials = rig.credentials;
    ctx->clock = rig.clock;
    // The backend: the first permit is also announced to the exit relay.
    ctx->permits = [this](const std::array<std::uint8_t, 448>& record)
        -> asio::awaitable<base::Result<std::vector<std::uint8_t>, v1_gen2_tcp::PermitRefusal>> {
      ++permits_asked;
      auto permit = rig.permit(record, rig.next_sequence++);
      if (std::exchange(first_permit, false)) {
        rig.relay.register_endpoint(permit, loopback(rig.destination.local_endpoint().port()));
      }
      co_return permit;
    };
    if (backend_permits) ctx->permits = backend_permits;
    ctx->relay_route = [this](const api_types::SocketAddress&) { return loopback(rig.relay.port()); };
    ctx->relay_name = testing::TestRelayGen2::kTlsName;
    ctx->selection = selection;
    ctx->blocking = rig.blocking();
    ctx->engine_sockets = [this, engine = testing_support::scripted_engine_sockets()](
                              const platform::SocketEvent& event) {
      auto answer = engine(event);
      // Only the events of the connection's run: the closes come after the road has ended.
      const bool creates = event.event == platform::classify_wire::kEventAccept ||
                           event.event == platform::classify_wire::kEventBind;
      if (answer && creates && edit_engine) edit_engine(event, *answer);
      if (event.event == platform::classify_wire::kEventBind && on_outbound_bound) {
        on_outbound_bound();
      }
      return answer;
    };
    return ctx;
  }

  void run(std::function<asio::awaitable<void>(ScopeRoad&)> game,
           std::function<asio::awaitable<void>(tcp::acceptor&)> destination) {
    DispatcherInputs inputs{scope,
                            scope_tcp_connection_task(context(),
                                                      [this](ConnectionEnd end) {
                                                        ends.push_back(std::move(end));
                                                        // One connection per test: its end
                                                        // ends the scope.
                                                        request_scope_stop(*scope);
                                                      }),
                            rig.blocking()};
    asio::co_spawn(rig.io, tcp_accept_dispatcher(std::move(inputs)), asio::detached);
    asio::co_spawn(rig.io, destination(rig.destination), asio::detached);
    asio::co_spawn(rig.io, [this, game]() -> asio::awaitable<void> {
      error_code ec;
      co_await rig.game.async_connect(rig.listener.local_endpoint(),
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        request_scope_stop(*scope);
        co_return;
      }
      co_await game(*this);
    }, asio::detached);
    rig.io.run();
  }
};

using testing_support::echo;

asio::awaitable<std::string> read_exactly(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  error_code ec;
  co_await asio::async_read(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) out.clear();
  co_return out;
}

TEST(ScopeTcpRoad, ADivertedConnectionIsCarriedRenewedTwiceAndEndsWithFin) {
  ScopeRoad road;
  ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
  EXPECT_EQ(road.rig.driver->publications(), 2u);
  EXPECT_EQ(road.published->policy.scope, road.scope->number);
  std::string echoed;
  error_code game_end;
  road.run(
      [&](ScopeRoad& r) -> asio::awaitable<void> {
        co_await write_text(r.rig.game, "first ");
        // Its echo proves the endpoint open: only grants after that renew it.
        echoed = co_await read_exactly(r.rig.game, 6);
        for (std::uint64_t n = 1; n <= 2; ++n) {
          r.grant();
          co_await wait_for_event(*r.scope, "tcp_endpoint_renewed", n);
        }
        co_await write_text(r.rig.game, "second");
        r.rig.game.shutdown(tcp::socket::shutdown_send);
        auto [bytes, end] = co_await drain(r.rig.game);
        echoed += bytes;
        game_end = end;
      },
      echo);
  ASSERT_EQ(road.ends.size(), 1u);
  EXPECT_EQ(road.ends[0].failure, "");
  ASSERT_TRUE(road.ends[0].outcome.has_value());
  EXPECT_EQ(road.ends[0].outcome->end, EndpointTaskEnd::session_ended);
  EXPECT_EQ(road.ends[0].outcome->session, v1_gen2_tcp::PumpOutcome::completed);
  EXPECT_EQ(echoed, "first second");
  EXPECT_EQ(game_end, asio::error::eof);
  EXPECT_EQ(road.rig.relay.counters().renewals_acknowledged, 2u);
  EXPECT_EQ(road.rig.relay.counters().fins_received, 1u);
  EXPECT_EQ(road.rig.driver->renewals(), 2u);
  // The scope's connection had the driver confirm its lease before the exit's handshake.
  EXPECT_EQ(road.rig.driver->refreshes(), 1u);
  EXPECT_EQ(road.scope->events.count("tcp_endpoint_renewed"), 2u);
  // Admitted, opened and ended, in that order, and no longer counted as open.
  EXPECT_TRUE(road.ends[0].admitted.has_value());
  EXPECT_TRUE(road.ends[0].opened);
  std::vector<std::string> lifecycle;
  for (const auto& event : road.scope->events.snapshot()) {
    if (event.label == "tcp_native_admission" || event.label == "tcp_endpoint_open" ||
        event.label == "tcp_pump_result" || event.label == "tcp_cancelled") {
      lifecycle.push_back(event.label);
    }
  }
  EXPECT_EQ(lifecycle, (std::vector<std::string>{"tcp_native_admission", "tcp_endpoint_open",
                                                 "tcp_pump_result"}));
  EXPECT_EQ(road.scope->tcp_endpoints->pending(), 0u);
}

// A connection that never reaches the relay leaves the destination unused.
asio::awaitable<void> no_destination(tcp::acceptor&) {
  co_return;
}

TEST(ScopeTcpRoad, AConnectionToADestinationOutsideTheApprovalIsNotCarried) {
  struct Case {
    const char* what;
    std::optional<api_types::Destinations> approved;
  };
  const Case cases[] = {
      {"another socket", api_types::Destinations{api_types::Destinations::Exact{
                             {{api_types::SocketAddress::ipv4({8, 8, 4, 4}, 53), 0}}}}},
      {"IPv6 only", api_types::Destinations{api_types::Destinations::DynamicPublicIpv6{}}},
      {"no approval", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopeRoad road;
    ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
    road.approved = c.approved;
    road.run([](ScopeRoad& r) -> asio::awaitable<void> { co_await drain(r.rig.game); },
             no_destination);
    ASSERT_EQ(road.ends.size(), 1u);
    EXPECT_EQ(road.ends[0].failure, "destination outside approved configuration");
    EXPECT_FALSE(road.ends[0].admitted.has_value());
    EXPECT_EQ(road.permits_asked, 0u);
    EXPECT_EQ(road.scope->events.count("tcp_native_admission"), 0u);
  }
}

// The engine's endpoints of the connection's sockets: the accepted one is not the listener, and
// the outbound one is none of the listener, the accepted socket and the diverted flow.
TEST(ScopeTcpRoad, ASocketStandingForAnotherEndpointIsNotRedeemed) {
  namespace wire = platform::classify_wire;
  struct Case {
    const char* what;
    std::uint8_t event;
    std::function<std::uint64_t(ScopeRoad&, std::uint64_t accepted)> endpoint;
    const char* refusal;
  };
  const Case cases[] = {
      {"the accepted socket as the listener", wire::kEventAccept,
       [](ScopeRoad& r, std::uint64_t) { return r.published->policy.listener_endpoint; },
       "accepted is listener"},
      {"the outbound socket as the listener", wire::kEventBind,
       [](ScopeRoad& r, std::uint64_t) { return r.published->policy.listener_endpoint; },
       "endpoint alias"},
      {"the outbound socket as the accepted one", wire::kEventBind,
       [](ScopeRoad&, std::uint64_t accepted) { return accepted; }, "endpoint alias"},
      {"the outbound socket as the diverted flow", wire::kEventBind,
       [](ScopeRoad& r, std::uint64_t) { return r.rig.driver->candidate().flow; },
       "endpoint alias"},
      {"the accepted socket without an endpoint", wire::kEventAccept,
       [](ScopeRoad&, std::uint64_t) { return std::uint64_t{0}; }, "absent endpoint"},
      {"the outbound socket without an endpoint", wire::kEventBind,
       [](ScopeRoad&, std::uint64_t) { return std::uint64_t{0}; }, "absent endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopeRoad road;
    ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
    ASSERT_NE(road.rig.driver->candidate().flow, 0u);
    std::uint64_t accepted = 0;
    road.edit_engine = [&](const platform::SocketEvent& event,
                           platform::SocketEventAnswer& answer) {
      if (event.event == wire::kEventAccept) accepted = answer.endpoint;
      if (event.event == c.event) answer.endpoint = c.endpoint(road, accepted);
    };
    road.run([](ScopeRoad& r) -> asio::awaitable<void> { co_await drain(r.rig.game); },
             no_destination);
    ASSERT_EQ(road.ends.size(), 1u);
    EXPECT_EQ(road.ends[0].failure, c.refusal);
    EXPECT_FALSE(road.ends[0].admitted.has_value());
    EXPECT_EQ(road.scope->events.count("tcp_native_admission"), 0u);
  }
}

// The connection is proved unchanged before the driver is asked to bind it: the endpoints of the
// game's socket as it is now go to the check, and its refusal ends the connection.
TEST(ScopeTcpRoad, AConnectionThatChangedSinceItsAcceptIsNotRedeemed) {
  ScopeRoad road;
  ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
  std::optional<api_types::SocketAddress> checked_peer;
  auto listener = std::make_shared<DivertedLoopbackListener>(road.rig.listener,
                                                             road.rig.driver->candidate());
  listener->reverify = [&](const api_types::SocketAddress&,
                           const api_types::SocketAddress& peer) -> base::Status {
    checked_peer = peer;
    return base::fail("accepted lifetime changed");
  };
  road.scope->native.grant_listener = listener;
  road.run([](ScopeRoad& r) -> asio::awaitable<void> { co_await drain(r.rig.game); },
           no_destination);
  ASSERT_EQ(road.ends.size(), 1u);
  EXPECT_EQ(road.ends[0].failure, "accepted lifetime changed");
  EXPECT_FALSE(road.ends[0].admitted.has_value());
  EXPECT_EQ(road.scope->events.count("tcp_native_admission"), 0u);
  ASSERT_TRUE(checked_peer.has_value());
  EXPECT_EQ(checked_peer->port, road.rig.game.local_endpoint().port());
}

// Only a socket bound to a port of its own and connected nowhere carries a connection.
TEST(ScopeTcpConnection, ThePreparedSocketIsBoundAndUnconnected) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket bound(io);
  bound.open(tcp::v4());
  bound.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  EXPECT_TRUE(check_prepared_socket(bound).ok());
  tcp::socket unbound(io);
  unbound.open(tcp::v4());
  tcp::socket connected(io);
  connected.connect(acceptor.local_endpoint());
  for (const tcp::socket* refused : {&unbound, &connected}) {
    auto checked = check_prepared_socket(*refused);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message, "prepared not unconnected bound");
  }
}

TEST(ScopeTcpRoad, TheBindingWaitsForTheScopesNativeOwnerAndNeedsItsNativeScope) {
  {
    SCOPED_TRACE("no native scope");
    ScopeRoad road;
    ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
    // Its native registration goes while the connection is being accepted.
    road.on_outbound_bound = [&road] {
      run_as_native_owner(*road.scope, [&road] { road.scope->native.native_scope.reset(); });
    };
    road.run([](ScopeRoad& r) -> asio::awaitable<void> { co_await drain(r.rig.game); },
             no_destination);
    ASSERT_EQ(road.ends.size(), 1u);
    EXPECT_EQ(road.ends[0].failure, "scope unavailable");
    EXPECT_FALSE(road.ends[0].admitted.has_value());
  }
  {
    SCOPED_TRACE("the owner busy until the scope stops");
    ScopeRoad road;
    ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
    // Right before the redemption, another step of the native owner (a grant refresh, say)
    // stops the scope and keeps the owner: the redemption waiting behind it ends at the stop.
    std::optional<HeldNativeOwner> holder;
    road.on_outbound_bound = [&road, &holder] {
      holder.emplace(*road.scope, [&road] { request_scope_stop(*road.scope); });
    };
    road.run([](ScopeRoad& r) -> asio::awaitable<void> { co_await drain(r.rig.game); },
             no_destination);
    holder.reset();  // let go only once the connection has ended
    ASSERT_EQ(road.ends.size(), 1u);
    EXPECT_EQ(road.ends[0].failure, "game stopped before native target binding");
    EXPECT_FALSE(road.ends[0].admitted.has_value());
    // The warning says what stopped the scope.
    const auto warning = format_tcp_connection_failed(road.ends[0], "beta", 1, 9);
    ASSERT_TRUE(warning.has_value());
    EXPECT_NE(warning->find(" scope_end=requested/none reason=game stopped before native target "
                            "binding"),
              std::string::npos)
        << *warning;
  }
}

// The native owner kept busy past the redemption's 5 s by another step that outlives it: the
// connection ends with the redemption's time-out while the owner is still busy, and the queued
// redemption, run once it is let go, binds nothing.
TEST(ScopeTcpRoad, ARedemptionThatCannotTakeTheNativeOwnerEndsAtItsDeadline) {
  ScopeRoad road;
  ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
  std::promise<void> ended;
  auto connection_ended = ended.get_future().share();
  std::atomic<bool> held_to_the_end{false};
  std::thread holder;
  road.on_outbound_bound = [&road, &holder, &held_to_the_end, connection_ended] {
    std::promise<void> held;
    auto taken = held.get_future();
    holder = std::thread([&road, &held_to_the_end, connection_ended,
                          held = std::move(held)]() mutable {
      HeldNativeOwner owner(*road.scope);
      held.set_value();
      // Let go only once the connection has ended, or well past its bound when it never does.
      held_to_the_end =
          connection_ended.wait_for(30s) == std::future_status::ready;
    });
    taken.wait();
  };
  road.run([](ScopeRoad& r) -> asio::awaitable<void> { co_await drain(r.rig.game); },
           no_destination);
  ended.set_value();
  if (holder.joinable()) holder.join();
  EXPECT_TRUE(held_to_the_end.load());
  ASSERT_EQ(road.ends.size(), 1u);
  EXPECT_EQ(road.ends[0].failure, "native redemption: timed out");
  EXPECT_FALSE(road.ends[0].admitted.has_value());
}

// The scope stops while the permit is asked for: the stop wins over the backend's answer, also
// over one that is there at the same wake-up, whether a permit or a refusal.
TEST(ScopeTcpRoad, AStopWhileThePermitIsAskedForEndsTheConnectionWithoutOpening) {
  enum class Answer { never, permit_at_once, refusal_at_once };
  struct Case {
    const char* name;
    Answer answer;
  };
  const Case cases[] = {
      {"the backend never answers", Answer::never},
      {"the backend answers with a permit at once", Answer::permit_at_once},
      {"the backend answers with a refusal at once", Answer::refusal_at_once},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopeRoad road;
    ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
    road.backend_permits = [&road, answer = c.answer](const std::array<std::uint8_t, 448>& record)
        -> asio::awaitable<base::Result<std::vector<std::uint8_t>, v1_gen2_tcp::PermitRefusal>> {
      request_scope_stop(*road.scope);
      if (answer == Answer::permit_at_once) co_return road.rig.permit(record, 0);
      if (answer == Answer::refusal_at_once) {
        co_return base::fail(v1_gen2_tcp::PermitRefusal{"backend request refused (HTTP 403)", 403});
      }
      asio::steady_timer never(co_await asio::this_coro::executor, 1h);
      error_code ec;
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return base::fail(v1_gen2_tcp::PermitRefusal{});
    };
    road.run([](ScopeRoad& r) -> asio::awaitable<void> { co_await drain(r.rig.game); },
             no_destination);
    ASSERT_EQ(road.ends.size(), 1u);
    EXPECT_EQ(road.ends[0].failure, "game stopped obtaining relay permit");
    EXPECT_FALSE(road.ends[0].stage.has_value());
    EXPECT_EQ(road.ends[0].permit_http_status, 0);
    EXPECT_TRUE(road.ends[0].admitted.has_value());
    EXPECT_FALSE(road.ends[0].opened);
    EXPECT_EQ(road.scope->events.count("tcp_native_admission"), 1u);
    EXPECT_EQ(road.scope->events.count("tcp_endpoint_open"), 0u);
  }
}

TEST(ScopeTcpRoad, ItsPermitsComeFromTheAccountBackendSession) {
  ScopeRoad road;
  ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
  testing::FixtureBackend backend;
  testing::FixtureAccountBackend account(backend);
  // The backend signs each permit over the record it was sent; the first also opens the
  // endpoint at the exit relay. Called on the backend's own thread.
  std::atomic<std::uint64_t> sequence{1};
  const auto destination = loopback(road.rig.destination.local_endpoint().port());
  account.set_permit_edit([&](std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, 448> record{};
    std::copy_n(bytes.begin(), record.size(), record.begin());
    const auto n = sequence.fetch_add(1);
    bytes = road.rig.permit(record, n);
    if (n == 1) road.rig.relay.register_endpoint(bytes, destination);
  });
  Gen2AccountBackend session;
  session.session = HostPortDouble::open_session(std::chrono::minutes(5));
  session.backend = HostPortDouble::backend_at(backend.host(), backend.port(), backend.ca_pem());
  const auto policy = road.rig.driver->policy();
  session.session->session.account_id = policy.account;
  session.session->session.installation_id = policy.account_session;
  session.session->session.generation = policy.session_value;
  road.backend_permits = backend_endpoint_permits(session);

  std::string echoed;
  road.run(
      [&](ScopeRoad& r) -> asio::awaitable<void> {
        co_await write_text(r.rig.game, "over ");
        echoed = co_await read_exactly(r.rig.game, 5);
        for (std::uint64_t n = 1; n <= 2; ++n) {
          r.grant();
          co_await wait_for_event(*r.scope, "tcp_endpoint_renewed", n);
        }
        co_await write_text(r.rig.game, "backend");
        r.rig.game.shutdown(tcp::socket::shutdown_send);
        auto [bytes, end] = co_await drain(r.rig.game);
        echoed += bytes;
      },
      echo);
  ASSERT_EQ(road.ends.size(), 1u);
  EXPECT_EQ(road.ends[0].failure, "");
  EXPECT_EQ(echoed, "over backend");
  EXPECT_EQ(road.scope->events.count("tcp_endpoint_renewed"), 2u);
  EXPECT_EQ(account.requests(testing::FixtureAccountBackend::kEndpointPermit), 3u);
  EXPECT_EQ(road.rig.relay.counters().renewals_acknowledged, 2u);
}

TEST(ScopeTcpRoad, ADestinationResetEndsTheConnection) {
  ScopeRoad road;
  ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
  bool game_ended = false;
  road.run(
      [&](ScopeRoad& r) -> asio::awaitable<void> {
        co_await write_text(r.rig.game, "ping");
        co_await drain(r.rig.game);
        game_ended = true;
      },
      [](tcp::acceptor& acceptor) -> asio::awaitable<void> {
        error_code ec;
        auto socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::string got(4, '\0');
        co_await asio::async_read(socket, asio::buffer(got),
                                  asio::redirect_error(asio::use_awaitable, ec));
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
      });
  EXPECT_TRUE(game_ended);
  ASSERT_EQ(road.ends.size(), 1u);
  EXPECT_EQ(road.ends[0].failure, "");
  ASSERT_TRUE(road.ends[0].outcome.has_value());
  EXPECT_EQ(road.ends[0].outcome->end, EndpointTaskEnd::session_ended);
  EXPECT_EQ(road.ends[0].outcome->session, v1_gen2_tcp::PumpOutcome::relay_closed);
  EXPECT_EQ(road.rig.relay.counters().resets, 1u);
}

// A relay that refuses the connection (it closes it at its TLS handshake, at the open, or
// before its receipt) fails the game's connection back to it at once: a reset, never a clean end
// of stream the game would read as an empty answer, and the connection's failure names the open.
TEST(ScopeTcpRoad, ARelayThatRefusesResetsTheGamesConnection) {
  for (const auto step : {testing::Gen2Step::handshake, testing::Gen2Step::open,
                          testing::Gen2Step::receipt}) {
    SCOPED_TRACE(static_cast<int>(step));
    ScopeRoad road;
    ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
    road.rig.relay.set_knobs({.reset_at = step});
    error_code game_end;
    road.run(
        [&](ScopeRoad& r) -> asio::awaitable<void> {
          co_await write_text(r.rig.game, "hello");
          game_end = (co_await drain(r.rig.game)).second;
        },
        no_destination);
    EXPECT_EQ(game_end, asio::error::connection_reset) << game_end.message();
    ASSERT_EQ(road.ends.size(), 1u);
    EXPECT_TRUE(road.ends[0].failure.starts_with("endpoint open: ")) << road.ends[0].failure;
    EXPECT_FALSE(road.ends[0].opened);
    EXPECT_GE(road.rig.relay.counters().aborted, 1u);
  }
}

// The road's route selection: a plan of one exit, "exit-a", reached at the published policy's
// ingress.
void plan_one_exit(ScopeRoad& road) {
  namespace rt = v1_data_plane::routing;
  rt::DestinationTarget target;
  target.exit_relay_id = "exit-a";
  target.ingress = policy_ingress(road.published->policy);
  auto plan = rt::build_destination_plan("game", {"", {{"exit-a", "r", 30}}, {}}, {target},
                                         std::chrono::steady_clock::now(), {});
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  road.selection = std::make_shared<rt::RouteSelectionRouter>();
  road.selection->state = rt::route_selection_for_plan(**plan);
  road.selection->plan = *plan;
}

// A connection's exit is the route selection's choice for its endpoint, and whether the exit
// carried it goes back to the route selection: an exit whose relay refused is passed over.
TEST(ScopeTcpRoad, TheRouteSelectionChoosesTheExitAndHearsWhetherItCarried) {
  namespace rt = v1_data_plane::routing;
  for (const bool refusing : {false, true}) {
    SCOPED_TRACE(refusing ? "relay refuses" : "relay carries");
    ScopeRoad road;
    ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
    ASSERT_NO_FATAL_FAILURE(plan_one_exit(road));
    rt::set_candidate_identity(*road.selection, listener_identity(road.published->policy));
    std::function<asio::awaitable<void>(tcp::acceptor&)> destination = echo;
    if (refusing) {
      road.rig.relay.set_knobs({.reset_at = testing::Gen2Step::open});
      destination = no_destination;
    }
    // While the connection is carried, its endpoint holds its exit under the driver's key.
    std::optional<std::pair<rt::EndpointKey, std::string>> live;
    road.run(
        [&](ScopeRoad& r) -> asio::awaitable<void> {
          co_await write_text(r.rig.game, "hello");
          if (!refusing) {
            (void)co_await read_exactly(r.rig.game, 5);
            std::lock_guard lock(road.selection->lock);
            const auto& history = road.selection->state.endpoint_history;
            if (history.size() == 1) {
              live.emplace(history.begin()->first, history.begin()->second.exit_relay_id);
            }
          }
          r.rig.game.shutdown(tcp::socket::shutdown_send);
          (void)co_await drain(r.rig.game);
        },
        destination);
    ASSERT_EQ(road.ends.size(), 1u);
    EXPECT_EQ(road.ends[0].opened, !refusing) << road.ends[0].failure;
    if (!refusing) {
      ASSERT_TRUE(live.has_value());
      const auto candidate = road.rig.driver->candidate();
      EXPECT_EQ(live->first, (rt::EndpointKey{candidate.flow, candidate.receipt}));
      EXPECT_EQ(live->second, "exit-a");
    }
    std::lock_guard lock(road.selection->lock);
    const auto& state = road.selection->state;
    // Ended, the endpoint no longer counts against the history's bound.
    EXPECT_TRUE(state.endpoint_history.empty());
    EXPECT_EQ(rt::exit_available(state.tcp_index, "exit-a", std::chrono::steady_clock::now()),
              !refusing);
  }
}

// A game router that took another listener's connections (the game's next scope) gives this
// listener's connection no exit: it is refused before the relay is dialled.
TEST(ScopeTcpRoad, AConnectionOfAnotherListenerIsNotGivenTheRoutersExit) {
  namespace rt = v1_data_plane::routing;
  ScopeRoad road;
  ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
  ASSERT_NO_FATAL_FAILURE(plan_one_exit(road));
  auto next_scope = road.published->policy;
  ++next_scope.listener_endpoint;
  rt::set_candidate_identity(*road.selection, listener_identity(next_scope));
  road.run(
      [](ScopeRoad& r) -> asio::awaitable<void> {
        co_await write_text(r.rig.game, "hello");
        (void)co_await drain(r.rig.game);
      },
      no_destination);
  ASSERT_EQ(road.ends.size(), 1u);
  EXPECT_EQ(road.ends[0].failure, "route selection: candidate does not belong to live game router");
  EXPECT_FALSE(road.ends[0].opened);
  EXPECT_EQ(road.rig.relay.counters().connections, 0u);
  std::lock_guard lock(road.selection->lock);
  EXPECT_TRUE(road.selection->state.endpoint_history.empty());
}

TEST(ScopeTcpRoad, ARefusedPermitIsReportedWithItsStatusAsTheWorkerEnds) {
  ScopeRoad road;
  ASSERT_TRUE(road.published.has_value()) << road.publication_failure;
  road.backend_permits = [](const std::array<std::uint8_t, 448>&)
      -> asio::awaitable<base::Result<std::vector<std::uint8_t>, v1_gen2_tcp::PermitRefusal>> {
    co_return base::fail(v1_gen2_tcp::PermitRefusal{"backend request refused (HTTP 403)", 403});
  };
  // No connection reaches the destination.
  road.run([](ScopeRoad& r) -> asio::awaitable<void> { co_await drain(r.rig.game); },
           [](tcp::acceptor&) -> asio::awaitable<void> { co_return; });
  ASSERT_EQ(road.ends.size(), 1u);
  EXPECT_EQ(road.ends[0].failure, "endpoint permit: backend request refused (HTTP 403)");
  EXPECT_EQ(road.ends[0].permit_http_status, 403);
  std::vector<std::pair<std::string, std::int32_t>> worker_events;
  for (const auto& e : road.scope->events.snapshot()) {
    if (e.label.starts_with("tcp_")) worker_events.emplace_back(e.label, e.code);
  }
  // Admitted, refused, ended in failure: one counted failure, the breaker still closed.
  EXPECT_EQ(
      worker_events,
      (std::vector<std::pair<std::string, std::int32_t>>{
          {"tcp_native_admission", 0}, {"tcp_permit_http_refused", 403}, {"tcp_worker_end", 1}}));
  // Its reason is what the production listener reports of it.
  EXPECT_EQ(format_tcp_connection_failed(road.ends[0], "alpha", 7, 42),
            "Gen2 TCP connection failed game=alpha scope=7 stage=4 permit_status=403 pid=42 "
            "reason=endpoint permit: backend request refused (HTTP 403)");
}

TEST(ScopeTcpRoad, AConnectionsEndIsReportedOnlyWhenItFailed) {
  ConnectionEnd carried;
  EXPECT_EQ(format_tcp_connection_failed(carried, "alpha", 1, 9), std::nullopt);
  ConnectionEnd failed;
  failed.failure = "relay open: connection refused";
  EXPECT_EQ(format_tcp_connection_failed(failed, "alpha", 1, 9),
            "Gen2 TCP connection failed game=alpha scope=1 stage=none permit_status=none pid=9 "
            "reason=relay open: connection refused");
  // A carried connection the service ended itself: its lease could not be renewed, or ran out.
  ConnectionEnd unrenewed;
  unrenewed.opened = true;
  unrenewed.outcome = EndpointTaskOutcome{};
  unrenewed.outcome->end = EndpointTaskEnd::renewal_failed;
  unrenewed.outcome->error = "native renewal expired";
  EXPECT_EQ(format_tcp_connection_failed(unrenewed, "beta", 2, 9),
            "Gen2 TCP connection failed game=beta scope=2 stage=none permit_status=none pid=9 "
            "reason=lease renewal: native renewal expired");
  ConnectionEnd expired = unrenewed;
  expired.outcome->end = EndpointTaskEnd::session_ended;
  expired.outcome->session = v1_gen2_tcp::PumpOutcome::lease_expired;
  EXPECT_EQ(format_tcp_connection_failed(expired, "beta", 2, 9),
            "Gen2 TCP connection failed game=beta scope=2 stage=none permit_status=none pid=9 "
            "reason=lease expired");
  ConnectionEnd completed = expired;
  completed.outcome->session = v1_gen2_tcp::PumpOutcome::completed;
  EXPECT_EQ(format_tcp_connection_failed(completed, "beta", 2, 9), std::nullopt);
}

}  // namespace
}  // namespace quorvan::v1_client_service
