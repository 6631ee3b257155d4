// The running service's scope listener as the driver sees it: bound by the production opener,
// told to the modelled filtering engine through its door, claimed and published at the driver
// by the endpoint the engine named; a selected game's connect redirected to it, and the driver's
// record of that connection read back by the listener's process only, for as long as the socket
// that accepted the connection lives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async_wait.hpp"
#include "base/task_set.hpp"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "driver/driver_host.hpp"
#include "driver/endpoint_records.hpp"
#include "driver/native_codes.hpp"
#include "platform/model/classify_wire.hpp"
#include "platform/model/device_channel.hpp"
#include "platform/model/engine_socket_events.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/security/tls_identity.hpp"
#include "v1_client_service/held_native_owner.hpp"
#include "support/accept_next.hpp"
#include "support/echo_destination.hpp"
#include "support/engine_rig.hpp"
#include "support/scope_event_wait.hpp"
#include "testing/rigs/driver_rig.hpp"
#include "testing/rigs/gen2_permits.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/fixtures/test_ca.hpp"
#include "testing/fixtures/test_relay_gen2.hpp"
#include "v1_client_service/scope_grant.hpp"
#include "v1_client_service/scope_publication.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/scope_retirement.hpp"
#include "v1_client_service/scope_tcp_connection.hpp"
#include "v1_client_service/scope_tcp_dispatcher.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_control/native_scope_opening.hpp"
#include "v1_gen2_tcp/relay_credentials.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace rig = testing::driver_rig;
namespace kernel = platform::kernel;
namespace wire = platform::classify_wire;
using namespace driver;
using testing_support::DriverPublishedScope;
using testing_support::EngineRig;
using testing_support::kGamePid;
using testing_support::loopback;
using testing_support::open_descriptors;
using testing_support::publish_and_serve;
using testing_support::PublishedListener;

TEST(ScopeEngineListener,
     TheListenerIsPublishedByItsEngineEndpointAndItsRedirectRecordReadWhileTheAcceptedSocketLives) {
  EngineRig r;
  ASSERT_EQ(r.start(), "");
  boost::asio::io_context io;
  auto opened = engine_scope_listener_opener(io.get_executor())(loopback(0));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  ScopeListenerBinding bound = std::move(opened).value();
  EXPECT_NE(bound.address.port, 0);
  EXPECT_NE(bound.nonce, Id16{});
  // The engine knows the listener as this process's socket, under the endpoint it named.
  const auto seen = r.k.wfp.endpoint_by_id(bound.endpoint);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->process_id, r.self);
  EXPECT_EQ(seen->local_port, bound.address.port);
  ASSERT_EQ(r.publish(bound), "");

  // The selected game's connect goes to the listener, and its record names the scope.
  const auto verdict = r.game_connect(50500);
  ASSERT_EQ(verdict.kind, platform::ConnectVerdict::Kind::redirect);
  EXPECT_EQ(verdict.address, (platform::filtering::IpAddress{127, 0, 0, 1}));
  EXPECT_EQ(verdict.port, bound.address.port);
  const auto read = engine_redirect_records();
  // Another peer's record is not this one; another process gets none.
  auto other_peer = read(bound.address, loopback(50501));
  ASSERT_FALSE(other_peer.ok());
  EXPECT_EQ(other_peer.error().message, "connection not redirected by the driver");
  platform::SocketEvent stranger{
      {kGamePid, 1001, 4, 6, {127, 0, 0, 1}, bound.address.port, {127, 0, 0, 1}, 50500},
      wire::kEventRedirectRecord,
      0,
      0};
  EXPECT_FALSE(r.sockets->socket_event(stranger).taken);
  auto record = read(bound.address, loopback(50500));
  ASSERT_TRUE(record.ok()) << record.error().message;
  auto candidate = validate_candidate(*record);
  ASSERT_TRUE(candidate.ok()) << candidate.error().message;
  EXPECT_EQ(candidate->scope, 11u);
  EXPECT_EQ(candidate->listener_endpoint, bound.endpoint);
  EXPECT_EQ(candidate->listener_port, bound.address.port);
  // Where the game was going.
  EXPECT_EQ(candidate->destination_address, (Address{1, 1, 1, 1}));
  EXPECT_EQ(candidate->destination_port, 443);
  // Read again before the connection's use: the same record.
  auto again = read(bound.address, loopback(50500));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, *record);
  // The accepted socket holds it, once the engine hears of it: another process's close of that
  // endpoint lets nothing go, the socket's own close does.
  const auto accepted = engine_tcp_socket(bound.address, loopback(50500));
  auto told = platform::tell_engine_socket_event({accepted, wire::kEventAccept, 0, bound.endpoint});
  ASSERT_TRUE(told.ok()) << told.error().message;
  ASSERT_TRUE(told->taken);
  ASSERT_NE(told->endpoint, bound.endpoint);
  EXPECT_TRUE(read(bound.address, loopback(50500)).ok());
  stranger.event = wire::kEventClose;
  stranger.endpoint = told->endpoint;
  EXPECT_FALSE(r.sockets->socket_event(stranger).taken);
  EXPECT_TRUE(read(bound.address, loopback(50500)).ok());
  auto closed =
      platform::tell_engine_socket_event({accepted, wire::kEventClose, told->endpoint, 0});
  ASSERT_TRUE(closed.ok()) << closed.error().message;
  auto gone = read(bound.address, loopback(50500));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "connection not redirected by the driver");
  // A later connection from the same source port is a new one: its record is the one read.
  ASSERT_EQ(r.game_connect(50502).kind, platform::ConnectVerdict::Kind::redirect);
  auto first = read(bound.address, loopback(50502));
  ASSERT_EQ(r.game_connect(50502).kind, platform::ConnectVerdict::Kind::redirect);
  auto second = read(bound.address, loopback(50502));
  ASSERT_TRUE(first.ok() && second.ok());
  auto earlier = validate_candidate(*first);
  auto later = validate_candidate(*second);
  ASSERT_TRUE(earlier.ok() && later.ok());
  EXPECT_NE(later->flow, earlier->flow);

  // Only the listener's own process closes it; when the listener goes, the engine forgets it.
  stranger.event = wire::kEventClose;
  stranger.endpoint = bound.endpoint;
  EXPECT_FALSE(r.sockets->socket_event(stranger).taken);
  EXPECT_TRUE(r.k.wfp.endpoint_by_id(bound.endpoint).has_value());
  bound.listener.reset();
  EXPECT_FALSE(r.k.wfp.endpoint_by_id(bound.endpoint).has_value());
}

// The exit relay and its echoing destination on loopback, and the scope's TCP context that
// reaches them through the driver's device: the service's credentials, a permit signed for the
// endpoint each record names (each announced to the relay with the destination), the game's
// approval of 1.1.1.1:443 and a blocking pool of two threads.
struct RelayRoad {
  testing::TestRelayGen2 relay;
  boost::asio::ip::tcp::acceptor destination;
  testing::PermitSigner signer;
  testing::TestCertificateAuthority service_ca{"Quorvan Test Service CA"};
  boost::asio::thread_pool pool{2};
  std::vector<std::array<std::uint8_t, 448>> permitted;
  std::shared_ptr<ScopeTcpContext> ctx = std::make_shared<ScopeTcpContext>();
  std::string failure;  // what could not be set up

  RelayRoad(boost::asio::io_context& io, const EngineRig& r,
            std::shared_ptr<v1_gen2_control::NativeDevice> device)
      : destination(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    namespace asio = boost::asio;
    const auto service = service_ca.issue("route service", {}, {"service.quorvan.test"});
    auto chain = platform::read_pem_certificates(service.certificate_pem);
    if (!chain) {
      failure = "service chain";
      return;
    }
    auto credentials = v1_gen2_tcp::build_relay_credentials(
        {relay.ca_der()}, *chain, service.private_key_pem, signer.public_key());
    if (!credentials) {
      failure = credentials.error().message;
      return;
    }
    ctx->device = std::move(device);
    ctx->policy = r.policy;
    ctx->approved = api_types::Destinations{api_types::Destinations::Exact{
        {{api_types::SocketAddress::ipv4({1, 1, 1, 1}, 443), 0}}}};
    ctx->credentials = *credentials;
    ctx->clock = std::make_shared<v1_data_plane::TicketClock>();
    const auto certificate = credentials->service_certificate;
    const auto policy = r.policy;
    ctx->permits = [this, certificate, policy](const std::array<std::uint8_t, 448>& record)
        -> asio::awaitable<base::Result<std::vector<std::uint8_t>, v1_gen2_tcp::PermitRefusal>> {
      auto fields = testing::good_permit_fields(8000);
      if (auto endpoint = validate_epb(record)) fields.endpoint = *endpoint;
      fields.service_certificate = certificate;
      const auto pin = relay.certificate_der();
      fields.exit_certificate = v1_gen2_tcp::sha256_bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()));
      fields.sequence = permitted.size() + 1;
      fields.ingress = policy_ingress(policy);
      auto permit = signer.sign(fields);
      relay.register_endpoint(permit, loopback(destination.local_endpoint().port()));
      permitted.push_back(record);
      co_return permit;
    };
    // The policy's ingress is a public address: the test relay on 127.0.0.1 stands for it.
    ctx->relay_route = [this](const api_types::SocketAddress&) { return loopback(relay.port()); };
    ctx->relay_name = testing::TestRelayGen2::kTlsName;
    ctx->blocking = [this](std::function<void()> job) {
      asio::post(pool, std::move(job));
      return true;
    };
  }
};

// The scope's grant extended by 30 s at the driver and recorded, as the scope's lifecycle extends
// it: the failure's text, or "".
std::string extend_scope_grant(Gen2Scope& scope) {
  std::string failure;
  run_as_native_owner(scope, [&scope, &failure] {
    auto extended = scope.native.grant->extend(std::chrono::seconds(30));
    if (!extended) {
      failure = extended.error().display();
      return;
    }
    record_scope_grant(scope, extended->deadline, std::chrono::steady_clock::now(),
                       extended->count);
  });
  return failure;
}

// A game's socket on loopback, redirected by the driver and connected to the scope's listener:
// the failure's text, or "".
boost::asio::awaitable<std::string> connect_redirected_game(boost::asio::ip::tcp::socket& game,
                                                            EngineRig& r,
                                                            std::uint16_t listener_port) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  game.open(asio::ip::tcp::v4(), ec);
  if (!ec) game.bind({asio::ip::make_address("127.0.0.1"), 0}, ec);
  if (ec) co_return "game socket: " + ec.message();
  if (r.game_connect(game.local_endpoint().port()).kind !=
      platform::ConnectVerdict::Kind::redirect) {
    co_return "not redirected";
  }
  co_await game.async_connect({asio::ip::make_address("127.0.0.1"), listener_port},
                              asio::redirect_error(asio::use_awaitable, ec));
  co_return ec ? "connect: " + ec.message() : "";
}

// `sent` written by the game and read back whole from the echoing destination: the failure's
// text, or "".
boost::asio::awaitable<std::string> echo_exchange(boost::asio::ip::tcp::socket& game,
                                                  std::string sent) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  co_await asio::async_write(game, asio::buffer(sent),
                             asio::redirect_error(asio::use_awaitable, ec));
  std::string got(sent.size(), '\0');
  if (!ec) {
    co_await asio::async_read(game, asio::buffer(got),
                              asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec ? "echo: " + ec.message() : got == sent ? "" : "echo altered: " + got;
}

// The game's own clean end: its half closed, then the carried end of stream (a reset reads as a
// failure): the failure's text, or "".
boost::asio::awaitable<std::string> end_game_connection(boost::asio::ip::tcp::socket& game) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  game.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  char rest = 0;
  co_await game.async_read_some(asio::buffer(&rest, 1),
                                asio::redirect_error(asio::use_awaitable, ec));
  co_return ec == asio::error::eof ? "" : "end: " + ec.message();
}

// The game's connection, redirected by the driver to the scope's listener, accepted there, and
// redeemed at the driver under the endpoints the engine gave the service's two sockets: the
// endpoint record names the game's own flow, and its bytes go through the test relay to the
// destination and back.
TEST(ScopeEngineListener, ARedirectedConnectionIsRedeemedByTheDriverCarriedAndRenewedThere) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  using boost::system::error_code;
  EngineRig r;
  ASSERT_EQ(r.start(), "");
  asio::io_context io;
  PublishedListener published;
  ASSERT_EQ(publish_and_serve(r, io, published), "");
  auto& bound = published.bound;
  const auto& device = published.device;

  RelayRoad road(io, r, device);
  ASSERT_EQ(road.failure, "");
  const auto& ctx = road.ctx;
  const auto& permitted = road.permitted;
  auto& relay = road.relay;
  auto& destination = road.destination;

  // The game's socket, from its own port, is redirected to the listener and accepted there.
  tcp::socket game(io);
  game.open(tcp::v4());
  game.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t game_port = game.local_endpoint().port();
  ASSERT_EQ(r.game_connect(game_port).kind, platform::ConnectVerdict::Kind::redirect);
  game.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bound.address.port));
  std::optional<AcceptedConnection> accepted;
  {
    auto one = testing_support::accept_next(io, *bound.listener);
    ASSERT_TRUE(one.ok()) << one.error().text;
    accepted = std::move(one).value();
  }

  auto scope = std::make_shared<Gen2Scope>(11);
  scope->configuration_deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  scope->native.native_scope = std::make_shared<int>(1);  // published at the driver above
  record_scope_grant(*scope, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                     std::chrono::steady_clock::now());
  base::Broadcast<std::uint64_t>::Sender stops(0);
  std::optional<ConnectionEnd> end;
  std::string echoed;
  asio::co_spawn(io, testing_support::echo(destination), asio::detached);
  // The task outlives its coroutine: the coroutine's captures are the task's.
  const ConnectionTask task =
      scope_tcp_connection_task(ctx, [&](ConnectionEnd e) { end = std::move(e); });
  asio::co_spawn(io, task(std::move(*accepted), scope, stops.subscribe()), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        error_code ec;
        const std::string sent = "through the driver";
        co_await asio::async_write(game, asio::buffer(sent),
                                   asio::redirect_error(asio::use_awaitable, ec));
        std::string got(sent.size(), '\0');
        co_await asio::async_read(game, asio::buffer(got),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) echoed = got;
        // A new scope grant renews the endpoint at the driver, and the connection goes on.
        record_scope_grant(*scope, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                           std::chrono::steady_clock::now());
        co_await testing_support::wait_for_event(*scope, "tcp_endpoint_renewed", 1);
        const std::string more = " and renewed";
        co_await asio::async_write(game, asio::buffer(more),
                                   asio::redirect_error(asio::use_awaitable, ec));
        std::string again(more.size(), '\0');
        co_await asio::async_read(game, asio::buffer(again),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) echoed += again;
        game.shutdown(tcp::socket::shutdown_send, ec);
        std::vector<char> rest(64);
        co_await game.async_read_some(asio::buffer(rest),
                                      asio::redirect_error(asio::use_awaitable, ec));
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  road.pool.join();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->failure, "");
  EXPECT_EQ(echoed, "through the driver and renewed");
  EXPECT_EQ(scope->events.count("tcp_renew_prepare_failed"), 0u);
  EXPECT_EQ(scope->events.count("tcp_endpoint_renewed"), 1u);
  EXPECT_EQ(relay.counters().renewals_acknowledged, 1u);
  // The permit was asked over the driver's record of the game's own connection.
  ASSERT_FALSE(permitted.empty());
  auto record = validate_epb(permitted.front());
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->scope, 11u);
  EXPECT_EQ(record->source_port, game_port);
  EXPECT_EQ(record->destination_address, (Address{1, 1, 1, 1}));
  EXPECT_EQ(record->destination_port, 443);
  EXPECT_EQ(relay.counters().fins_received, 1u);
}

// A stopped scope's retirement at the driver: the driver drains the scope only once its
// listener is closed, so the retirement closes the listener the scope still holds before it
// revokes the grant, and the revoke then completes instead of staying busy.
TEST(ScopeEngineListener, TheRetirementClosesTheListenerSoTheDriverDrainsTheScope) {
  DriverPublishedScope published;
  ASSERT_EQ(published.start(), "");
  auto& r = published.r;
  auto& scope = published.scope;
  request_scope_stop(*scope);

  // Each attempt that finds the drain pending is answered busy and repeated, as the stop path
  // does, for at most 5 s.
  base::Result<void, ServiceError> retired = base::fail(ServiceError::message("not attempted"));
  for (int attempt = 0; attempt < 250; ++attempt) {
    retired = retire_scope_native_state(*scope);
    if (retired) break;
    const auto* io_error = retired.error().find_in_chain<IoError>();
    ASSERT_NE(io_error, nullptr) << retired.error().display();
    ASSERT_EQ(io_error->windows_error, std::optional<std::uint32_t>(170u))
        << retired.error().display();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(retired.ok()) << retired.error().display();
  EXPECT_FALSE(scope->native.grant_listener);
  EXPECT_FALSE(r.k.wfp.endpoint_by_id(published.endpoint).has_value());
  EXPECT_TRUE(scope->native_released.borrow());
  EXPECT_EQ(scope->events.count("native_retirement_ack"), 1u);
}

// The soak's routed connections: one after another, then 64 at a time. The full figures are
// 5,000 of each; the sanitizers slow every connection several times, so their build carries
// fewer unless QUORVAN_SOAK_CONNECTIONS names the total (split the same way), as the full run,
// ScopeEngineListener.TenThousandRoutedConnections, does.
struct SoakCounts {
  std::size_t one_by_one = 0;
  std::size_t batches = 0;  // of 64
};
constexpr std::size_t kSoakBatch = 64;
SoakCounts soak_counts() {
#if defined(__SANITIZE_ADDRESS__)
  std::size_t total = 1024;
#else
  std::size_t total = 10000;
#endif
  if (const char* named = std::getenv("QUORVAN_SOAK_CONNECTIONS")) {
    total = std::strtoul(named, nullptr, 10);
  }
  const std::size_t batches = (total / 2 + kSoakBatch - 1) / kSoakBatch;
  return {total > batches * kSoakBatch ? total - batches * kSoakBatch : 0, batches};
}

// The service's sockets as the engine heard of them: every endpoint it was given and every one
// the service told closed.
struct EngineSocketLog {
  std::mutex mutex;
  std::set<std::uint64_t> given, closed;
};

// Thousands of the game's connections, one after another and then 64 at a time, through one
// scope published once under one enrollment: each is redirected by the driver, accepted by the
// scope's dispatcher, redeemed, carried through the relay to the destination and back, and ended
// by the game, whose socket the engine hears close. Far more stream leases are taken than the
// driver has slots, so a slot not given back stops the routing. At the end nothing is left: every
// socket the engine gave the service was told closed and is gone from it, no descriptor is left
// open, and the stopped scope's retirement finds the driver's drain (its flows, stream leases and
// endpoints) done within a second: at most four attempts on the 100 ms doubling schedule, where
// anything left would hold it to the drain's 20 s deadline.
TEST(ScopeEngineListener, ThousandsOfRoutedConnectionsThroughOneScopeLeaveNothingBehind) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  using boost::system::error_code;
  const SoakCounts counts = soak_counts();
  DriverPublishedScope published;
  ASSERT_EQ(published.start(), "");
  auto& r = published.r;
  auto& io = published.io;
  auto& scope = published.scope;
  const auto listener_port = published.listener.bound.address.port;
  RelayRoad road(io, r, published.listener.device);
  ASSERT_EQ(road.failure, "");
  auto sockets = std::make_shared<EngineSocketLog>();
  road.ctx->engine_sockets = [sockets](const platform::SocketEvent& event) {
    auto told = platform::tell_engine_socket_event(event);
    std::lock_guard lock(sockets->mutex);
    if (event.event == wire::kEventClose) {
      sockets->closed.insert(event.endpoint);
    } else if (told && told->endpoint != 0 &&
               (event.event == wire::kEventAccept || event.event == wire::kEventBind)) {
      sockets->given.insert(told->endpoint);
    }
    return told;
  };

  std::size_t ended = 0;
  std::vector<std::string> service_failures;
  const ConnectionTask task = scope_tcp_connection_task(road.ctx, [&](ConnectionEnd end) {
    ++ended;
    if (!end.failure.empty() && service_failures.size() < 8) {
      service_failures.push_back(end.failure);
    }
  });

  // One routed connection as the game makes it: "" once its bytes came back and its end was
  // seen, else the first step that failed.
  const auto carry = [&](std::size_t n) -> asio::awaitable<std::string> {
    tcp::socket game(io);
    error_code ec;
    game.open(tcp::v4(), ec);
    // Its port comes free at once for the next game socket: thousands are bound in a minute.
    if (!ec) game.set_option(tcp::socket::reuse_address(true), ec);
    if (!ec) game.bind({asio::ip::make_address("127.0.0.1"), 0}, ec);
    if (ec) co_return "game socket: " + ec.message();
    const auto port = game.local_endpoint().port();
    if (r.game_connect(port).kind != platform::ConnectVerdict::Kind::redirect) {
      co_return "not redirected";
    }
    // A connection the service never ends is cut off, so that the soak reports it.
    asio::steady_timer watchdog(io, std::chrono::seconds(30));
    watchdog.async_wait([&game](error_code waited) {
      if (!waited) game.close(waited);
    });
    co_await game.async_connect({asio::ip::make_address("127.0.0.1"), listener_port},
                                asio::redirect_error(asio::use_awaitable, ec));
    std::string outcome;
    const std::string sent = "connection " + std::to_string(n);
    std::string got(sent.size(), '\0');
    if (!ec) {
      co_await asio::async_write(game, asio::buffer(sent),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) {
      co_await asio::async_read(game, asio::buffer(got),
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || got != sent) outcome = "echo: " + (ec ? ec.message() : got);
    if (std::string end = co_await end_game_connection(game); outcome.empty()) outcome = end;
    watchdog.cancel();
    game.close(ec);
    r.sockets->closed(EngineRig::game_socket(port));
    co_return outcome;
  };
  // The scope's grant kept ahead of the run, as its lifecycle would, between connections.
  auto next_extension = std::chrono::steady_clock::now();
  const auto keep_grant = [&]() -> std::string {
    if (std::chrono::steady_clock::now() < next_extension) return "";
    next_extension = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    return extend_scope_grant(*scope);
  };
  // The dispatcher takes connections only under a grant.
  ASSERT_EQ(keep_grant(), "");
  asio::co_spawn(io, testing_support::echo_each(road.destination), asio::detached);
  asio::co_spawn(io, tcp_accept_dispatcher({scope, task, road.ctx->blocking}), asio::detached);

  std::size_t carried = 0;
  std::vector<std::string> game_failures;
  const auto note = [&](const std::string& outcome) {
    if (outcome.empty()) {
      ++carried;
    } else if (game_failures.size() < 8) {
      game_failures.push_back(outcome);
    }
  };
  const auto carry_noted = [&](std::size_t n) -> asio::awaitable<bool> {
    const std::string outcome = co_await carry(n);
    note(outcome);
    co_return true;
  };
  std::optional<std::size_t> warm_descriptors;
  testing_support::ScopeRetirementRun retirement;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t n = 0; n < counts.one_by_one; ++n) {
          if (auto failed = keep_grant(); !failed.empty()) note("grant: " + failed);
          const std::string outcome = co_await carry(n);
          note(outcome);
          // Counted once the first connection has set up what every later one reuses.
          if (!warm_descriptors) warm_descriptors = open_descriptors();
        }
        auto waker = std::make_shared<base::Waker>();
        for (std::size_t b = 0; b < counts.batches; ++b) {
          if (auto failed = keep_grant(); !failed.empty()) note("grant: " + failed);
          base::TaskSet<bool> batch(io.get_executor(), waker, base::TaskExecutor::serial);
          for (std::size_t i = 0; i < kSoakBatch; ++i) {
            batch.spawn(carry_noted(counts.one_by_one + b * kSoakBatch + i));
          }
          while (!batch.empty()) {
            while (auto end = batch.take_finished()) {
              // A task that ended without its carry's outcome.
              if (end->outcome.index() != 0) note("task: " + std::get<1>(end->outcome));
            }
            if (!batch.empty()) co_await base::wait_notified(waker, base::kNoDeadline);
          }
        }
        // The scope stops after its last connection and is retired as its stop path does it.
        co_await testing_support::retire_published_scope(scope, road.ctx->blocking, retirement);
        road.destination.close();
      },
      asio::detached);
  // A bound against a hang, five minutes for each 5,000 connections begun: the sanitizers' build
  // carries about 30 a second under the load of a whole test run, and a run ends with its work.
  const std::size_t total = counts.one_by_one + counts.batches * kSoakBatch;
  io.run_for(std::chrono::minutes(5) * static_cast<int>((total + 4999) / 5000));
  road.pool.join();

  EXPECT_EQ(carried, total) << ::testing::PrintToString(game_failures);
  EXPECT_EQ(ended, total) << ::testing::PrintToString(service_failures);
  EXPECT_EQ(service_failures, std::vector<std::string>{});
  EXPECT_EQ(road.relay.counters().fins_received, total);
  ASSERT_TRUE(retirement.last.ok()) << retirement.last.error().display();
  EXPECT_LE(retirement.attempts, 4u);
  EXPECT_TRUE(scope->native_released.borrow());
  EXPECT_FALSE(r.k.wfp.endpoint_by_id(published.endpoint).has_value());
  {
    std::lock_guard lock(sockets->mutex);
    EXPECT_EQ(sockets->given.size(), 2 * total);
    EXPECT_EQ(sockets->closed, sockets->given);
    for (const auto endpoint : sockets->given) {
      EXPECT_FALSE(r.k.wfp.endpoint_by_id(endpoint).has_value()) << endpoint;
    }
  }
  // The listener closed; whatever the relay's side still closes, nothing grew with the count.
  ASSERT_TRUE(warm_descriptors.has_value());
  EXPECT_LE(open_descriptors(), *warm_descriptors);
}

// A lobby connection that idles 30 s and a stream that trickles 8 bytes every 500 ms for 20 s,
// each carried through the driver and the test relay far past its first lease: the scope's grant
// is extended every 2 s as its lifecycle extends it, each extension renews both endpoints at the
// driver and in band, and both carry every byte to the game's own clean end.
TEST(ScopeEngineListener, AnIdleAndATricklingConnectionLiveThroughEveryRenewal) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  using boost::system::error_code;
  DriverPublishedScope published;
  ASSERT_EQ(published.start(), "");
  auto& r = published.r;
  auto& io = published.io;
  auto& scope = published.scope;
  const auto listener_port = published.listener.bound.address.port;
  RelayRoad road(io, r, published.listener.device);
  ASSERT_EQ(road.failure, "");
  std::vector<ConnectionEnd> ends;
  auto ended = std::make_shared<base::Waker>();
  const ConnectionTask task = scope_tcp_connection_task(road.ctx, [&](ConnectionEnd end) {
    ends.push_back(std::move(end));
    ended->notify();
  });
  const auto extend = [&] { return extend_scope_grant(*scope); };
  ASSERT_EQ(extend(), "");
  bool played = false;
  std::string grant_failure;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(io);
    for (;;) {
      pause.expires_after(std::chrono::seconds(2));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (played) co_return;
      if (auto failed = extend(); !failed.empty() && grant_failure.empty()) grant_failure = failed;
    }
  }, asio::detached);
  asio::co_spawn(io, testing_support::echo_each(road.destination), asio::detached);
  asio::co_spawn(io, tcp_accept_dispatcher({scope, task, road.ctx->blocking}), asio::detached);

  // The game's connection, redirected to the scope's listener; then `play` over it, and its end.
  using Play = std::function<asio::awaitable<std::string>(tcp::socket&)>;
  const auto connection = [&](Play play) -> asio::awaitable<std::string> {
    tcp::socket game(io);
    if (auto failed = co_await connect_redirected_game(game, r, listener_port); !failed.empty()) {
      co_return failed;
    }
    std::string outcome = co_await play(game);
    std::string game_end = co_await end_game_connection(game);
    co_return outcome.empty() ? game_end : outcome;
  };
  const auto exchange = echo_exchange;
  const Play idles = [&](tcp::socket& game) -> asio::awaitable<std::string> {
    if (auto failed = co_await exchange(game, "hello lobby"); !failed.empty()) co_return failed;
    asio::steady_timer quiet(io, std::chrono::seconds(30));
    co_await quiet.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return co_await exchange(game, "still here after thirty seconds");
  };
  const Play trickles = [&](tcp::socket& game) -> asio::awaitable<std::string> {
    asio::steady_timer pause(io);
    for (int line = 0; line < 40; ++line) {
      if (auto failed = co_await exchange(game, "trickle\n"); !failed.empty()) {
        co_return "line " + std::to_string(line) + ": " + failed;
      }
      pause.expires_after(std::chrono::milliseconds(500));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return "";
  };
  std::string idle_outcome = "not played", trickle_outcome = "not played";
  testing_support::ScopeRetirementRun retirement;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    trickle_outcome = co_await connection(trickles);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    idle_outcome = co_await connection(idles);
    // The trickle ended well before; once both connections' tasks have ended too, the scope
    // stops and is retired.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ends.size() < 2 && std::chrono::steady_clock::now() < give_up) {
      co_await base::wait_notified(ended, give_up);
    }
    played = true;
    request_scope_stop(*scope);
    co_await testing_support::retire_published_scope(scope, road.ctx->blocking, retirement);
    road.destination.close();
  }, asio::detached);
  io.run_for(std::chrono::seconds(90));
  road.pool.join();

  EXPECT_EQ(idle_outcome, "");
  EXPECT_EQ(trickle_outcome, "");
  EXPECT_EQ(grant_failure, "");
  EXPECT_EQ(scope->events.count("tcp_renew_prepare_failed"), 0u);
  ASSERT_EQ(ends.size(), 2u);
  for (const auto& end : ends) {
    EXPECT_EQ(end.failure, "");
    ASSERT_TRUE(end.outcome.has_value());
    EXPECT_EQ(end.outcome->end, EndpointTaskEnd::session_ended) << end.outcome->error;
    EXPECT_EQ(end.outcome->session, v1_gen2_tcp::PumpOutcome::completed);
  }
  // Every grant renewed each endpoint open under it: some fifteen for the idle one alone.
  EXPECT_GE(scope->events.count("tcp_endpoint_renewed"), 20u);
  EXPECT_EQ(road.relay.counters().fins_received, 2u);
}

// The road's grants come about every 5 s, the first one after the connection's redemption bound
// (5 s): a connection opened under one grant lives until the next grant's renewal reaches it, its
// lease taken from the grant and the permit rather than from how long the redemption may take.
TEST(ScopeEngineListener, AConnectionLivesPastTheRedemptionBoundUntilTheNextGrantRenewsIt) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  using boost::system::error_code;
  DriverPublishedScope published;
  ASSERT_EQ(published.start(), "");
  auto& r = published.r;
  auto& io = published.io;
  auto& scope = published.scope;
  const auto listener_port = published.listener.bound.address.port;
  RelayRoad road(io, r, published.listener.device);
  ASSERT_EQ(road.failure, "");
  std::vector<ConnectionEnd> ends;
  auto ended = std::make_shared<base::Waker>();
  const ConnectionTask task = scope_tcp_connection_task(road.ctx, [&](ConnectionEnd end) {
    ends.push_back(std::move(end));
    ended->notify();
  });
  const auto extend = [&] { return extend_scope_grant(*scope); };
  ASSERT_EQ(extend(), "");
  asio::co_spawn(io, testing_support::echo_each(road.destination), asio::detached);
  asio::co_spawn(io, tcp_accept_dispatcher({scope, task, road.ctx->blocking}), asio::detached);

  std::string outcome = "not played", grant_failure;
  testing_support::ScopeRetirementRun retirement;
  asio::co_spawn(io, [&]() -> asio::awaitable<std::string> {
    tcp::socket game(io);
    if (auto failed = co_await connect_redirected_game(game, r, listener_port); !failed.empty()) {
      co_return failed;
    }
    if (auto failed = co_await echo_exchange(game, "hello lobby"); !failed.empty()) {
      co_return failed;
    }
    // The next grant 6 s after the opening; the game speaks again a second after it.
    asio::steady_timer pause(io, std::chrono::seconds(6));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    grant_failure = extend();
    pause.expires_after(std::chrono::seconds(1));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    auto failed = co_await echo_exchange(game, "still here after the next grant");
    std::string game_end = co_await end_game_connection(game);
    co_return failed.empty() ? game_end : failed;
  }, [&](std::exception_ptr, std::string played) {
    outcome = std::move(played);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (ends.empty() && std::chrono::steady_clock::now() < give_up) {
        co_await base::wait_notified(ended, give_up);
      }
      request_scope_stop(*scope);
      co_await testing_support::retire_published_scope(scope, road.ctx->blocking, retirement);
      road.destination.close();
    }, asio::detached);
  });
  io.run_for(std::chrono::seconds(60));
  road.pool.join();

  EXPECT_EQ(outcome, "");
  EXPECT_EQ(grant_failure, "");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].failure, "");
  ASSERT_TRUE(ends[0].outcome.has_value());
  EXPECT_EQ(ends[0].outcome->end, EndpointTaskEnd::session_ended) << ends[0].outcome->error;
  EXPECT_EQ(ends[0].outcome->session, v1_gen2_tcp::PumpOutcome::completed);
  EXPECT_GE(scope->events.count("tcp_endpoint_renewed"), 1u);
}

TEST(ScopeEngineListener, WithoutAnEngineNoListenerIsOpenedAndNoRecordRead) {
  test::TemporaryMachine machine;
  boost::asio::io_context io;
  auto opened = engine_scope_listener_opener(io.get_executor())(loopback(0));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().display(),
            "scope listener endpoint not known to the filtering engine: filtering engine not "
            "reachable");
  auto record = engine_redirect_records()(loopback(40000), loopback(50500));
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().message,
            "redirected connection checks unavailable: driver redirect records not readable");
}

}  // namespace
}  // namespace quorvan::v1_client_service
