// A game's TCP road run through the host's router steps: the router verifies the game's
// executable, publishes its scope at the scripted fake device, starts its accept dispatcher, and
// the game's diverted connection is carried through the test relay to a destination on 127.0.0.1
// and back with permits from the account's backend session; the stop retires the scope at the
// driver.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <functional>
#include <thread>

#include "host_router_start.hpp"
#include "route_service_host_port.hpp"
#include "service_failure.hpp"
#include "support/echo_destination.hpp"
#include "support/engine_sockets.hpp"
#include "support/gen2_backend.hpp"
#include "support/publication_rig.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/required.hpp"
#include "testing/run_coroutine.hpp"
#include "v1_client_service/scope_port_double.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_client_service/udp_destination_binder.hpp"
#include "v1_data_plane/routing/route_selection.hpp"
#include "v1_data_plane/relays/transport_client_context.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing::loopback;
using testing_support::PublicationRig;

constexpr const char* kGame = testing_support::kPublishedGame;

// A driver still draining the application's previous route refuses the publication with the kind
// the router retries later.
TEST(ScopePublication, ADrainingDriversRefusalIsTheKindTheRouterRetries) {
  PublicationRig p;
  p.select->refusal = ServiceError::of(IoError::windows(1237));
  auto published = p.publish(p.plan);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().display(), "previous route of this application is still draining");
  EXPECT_TRUE(error_chain_matches_known_kind(published.error()));
  p.retire_all();
}

// The road publishes each scope through its port, with the owner's session, the verified
// executable and the record's plan, and passes the port's refusal on; a record without a plan
// asks nothing. A scope the port published is the road's: its listener is started on the
// road's handles.
TEST(ScopeRoadPublication, TheRoadPublishesThroughItsPortAndKeepsWhatItPublished) {
  asio::io_context io;
  auto port = std::make_shared<ScopePortDouble>();
  port->publication = base::fail(ServiceError::message("native application publication refused"));
  auto road = std::make_shared<HostScopeRoad>();
  road->scope_port = port;
  road->registry = scope_wing_port()->open_registry({}, kControllerShutdownBudget);
  road->publisher = road->registry->open_publisher(nullptr, io.get_executor(), {}, nullptr);
  auto steps = host_dispatcher_steps({}, {}, road);
  auto owner = std::make_shared<Gen2AccountBackend>();
  owner->session = std::make_shared<LockedAccountSession>();
  VerifiedExecutable executable;
  executable.application_id = {1, 2, 3};

  DispatchRecord record;
  auto unplanned = quorvan::testing::run_coroutine(steps.publish(owner, record, executable));
  ASSERT_FALSE(unplanned.ok());
  EXPECT_EQ(unplanned.error().display(), "start record carries no scope publication plan");
  EXPECT_TRUE(port->publications.empty());

  auto plan = std::make_shared<ScopePublicationPlan>();
  plan->family_scope_count = 2;
  record.publication = plan;
  auto refused = quorvan::testing::run_coroutine(steps.publish(owner, record, executable));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "native application publication refused");
  ASSERT_EQ(port->publications.size(), 1u);
  EXPECT_EQ(port->publications[0].session, owner->session);
  EXPECT_EQ(port->publications[0].executable.application_id, executable.application_id);
  EXPECT_EQ(port->publications[0].plan.family_scope_count, 2u);

  auto scope = std::make_shared<Gen2Scope>(7);
  base::Broadcast<bool>::Sender retired(false);
  port->publication = PublishedScope{scope, retired.subscribe(),
                                     std::make_shared<v1_gen2_control::OpenedNativeScope>()};
  auto published = quorvan::testing::run_coroutine(steps.publish(owner, record, executable));
  ASSERT_TRUE(published.ok()) << published.error().display();
  EXPECT_EQ(*published, scope);
  // The road knows the scope now: only its missing TCP handles keep the listener from starting.
  steps.spawn_listener(record, scope, nullptr);
  auto failure = take_scope_failure(*scope);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->display(), "TCP relay connections not available in this build");
  EXPECT_TRUE(port->listeners_started.empty());
}

// The router, given a start record for the game, publishes its scope and starts its listener;
// the game's diverted connection is carried through the test relay and back.
struct RoutedGame {
  PublicationRig p;
  testing::FixtureBackend backend;
  testing::FixtureAccountBackend account{backend};
  std::shared_ptr<base::TaskSet<bool>> tasks =
      std::make_shared<base::TaskSet<bool>>(p.rig.io.get_executor(), nullptr);
  StopFlag::Sender stop{false};
  std::shared_ptr<GameFailureCell> failure = std::make_shared<GameFailureCell>();
  GameRouterFlags flags;
  std::optional<ControllerTask> task;
  // The router's setup events, which tell why a run did not get ready.
  std::vector<std::string> setup_events;
  // The lane the road runs its scopes' flows on (none: the router's strand), and how many of the
  // connections' relay look-ups ran on its thread.
  asio::io_context* flows = nullptr;
  std::atomic<int> relay_looked_up{0};
  std::atomic<int> looked_up_on_flows{0};

  explicit RoutedGame(asio::io_context* flow_lane = nullptr,
                      std::shared_ptr<GameRouterLink> link = nullptr)
      : flows(flow_lane) {
    // The backend signs each permit over the record it was sent; the first also opens the
    // endpoint at the exit relay. Called on the backend's own thread.
    auto sequence = std::make_shared<std::atomic<std::uint64_t>>(1);
    const auto destination = loopback(p.rig.destination.local_endpoint().port());
    account.set_permit_edit([this, sequence, destination](std::vector<std::uint8_t>& bytes) {
      std::array<std::uint8_t, 448> record{};
      std::copy_n(bytes.begin(), record.size(), record.begin());
      const auto n = sequence->fetch_add(1);
      bytes = p.rig.permit(record, n);
      if (n == 1) p.rig.relay.register_endpoint(bytes, destination);
    });
    p.owner->backend = testing_support::client_of(backend);
    // The road's scopes ask the host's own port, as the running service's do.
    p.publisher->host = route_service_host_port();

    auto road = std::make_shared<HostScopeRoad>();
    road->publisher = p.publisher;
    road->registry = p.controller;
    auto tcp = std::make_shared<ScopeTcpContext>();
    tcp->device = p.rig.native_device;
    tcp->clock = p.rig.clock;
    tcp->relay_route = [this](const api_types::SocketAddress&) {
      relay_looked_up.fetch_add(1);
      if (flows && flows->get_executor().running_in_this_thread()) looked_up_on_flows.fetch_add(1);
      return loopback(p.rig.relay.port());
    };
    tcp->blocking = p.rig.blocking();
    tcp->engine_sockets = testing_support::scripted_engine_sockets();
    road->tcp = std::move(tcp);
    if (flows) road->flows = flows->get_executor();

    // The scope's relay credentials are those of the selection's transport context, as the
    // protected inputs build it from the issued identity, the relay roots and the permit key.
    auto identity = v1_data_plane::parse_service_tls_identity(p.rig.service.certificate_pem,
                                                              p.rig.service.private_key_pem);
    quorvan::testing::required(identity);
    const auto& key = p.rig.signer.public_key();
    auto transport = v1_data_plane::build_transport_client_context(
        std::make_shared<const platform::RelayPeerRoots>(
            platform::RelayPeerRoots{{p.rig.relay.ca_der()}}),
        *identity, std::string(key.begin(), key.end()));
    quorvan::testing::required(transport);
    auto plan = p.plan;
    plan.transport = std::move(transport).value();
    plan.relay_name = testing::TestRelayGen2::kTlsName;
    // The fake driver's diverted connection dials a public IPv4 destination.
    plan.approved = api_types::Destinations{api_types::Destinations::DynamicPublicIpv4{}};

    DispatchRecord record;
    record.game_id = "g-alpha";
    record.game_name = "alpha";
    record.executables = {kGame};
    record.publication = std::make_shared<const ScopePublicationPlan>(std::move(plan));
    auto starter = host_router_starter(
        tasks, std::make_shared<TaskPermits>(kProcessStartPermits),
        host_dispatcher_steps(
            p.rig.blocking(),
            [this](std::uint32_t, std::string text) { setup_events.push_back(std::move(text)); },
            road));
    GameRouterStart start;
    start.start = std::make_shared<const DispatchRecord>(std::move(record));
    start.owner = p.owner;
    start.failure = failure;
    start.stop = stop.subscribe();
    start.start_permits = std::make_shared<TaskPermits>(kRouterStartPermits);
    start.flags = flags;
    start.state = std::make_shared<Broadcast<std::string>::Sender>(std::string{});
    start.link = std::move(link);
    task = starter(std::move(start));
  }

  bool finished() const { return task->finished.borrow() || task->finished.sender_gone(); }

  // Once the router is ready, the game connects as the driver diverts it, to the scope's
  // listener, and plays `game`; then the router is stopped and everything run to its end.
  void play(std::function<asio::awaitable<void>()> game);
};

asio::awaitable<void> wait_until(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(5ms);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void RoutedGame::play(std::function<asio::awaitable<void>()> game) {
  asio::co_spawn(
      p.rig.io,
      [this, game]() -> asio::awaitable<void> {
        auto ready = wait_until([this] { return flags.setup_ready->load() || finished(); });
        co_await std::move(ready);
        error_code ec;
        if (flags.setup_ready->load()) {
          co_await p.rig.game.async_connect(p.rig.listener.local_endpoint(),
                                            asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) co_await game();
        }
        stop.send(true);
      },
      asio::detached);
  p.rig.io.run();
}

using testing_support::echo;

// The game's side of one exchange: it writes `sent`, reads as many bytes back into `echoed`,
// then closes its sending side and waits for the router to close.
asio::awaitable<void> echo_once(tcp::socket& game, std::string sent, std::string& echoed) {
  error_code ec;
  co_await asio::async_write(game, asio::buffer(sent),
                             asio::redirect_error(asio::use_awaitable, ec));
  std::string got(sent.size(), '\0');
  co_await asio::async_read(game, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) echoed = got;
  game.shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> rest(64);
  co_await game.async_read_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
}

TEST(ScopePublication, ARoutersGameConnectionIsCarriedThroughTheRelayAndTheScopeRetiresAtStop) {
  RoutedGame g;
  auto& rig = g.p.rig;
  std::string echoed;
  asio::co_spawn(rig.io, echo(rig.destination), asio::detached);
  g.play([&] { return echo_once(rig.game, "through the relay", echoed); });
  EXPECT_TRUE(g.flags.setup_ready->load()) << ::testing::PrintToString(g.setup_events);
  EXPECT_EQ(echoed, "through the relay");
  EXPECT_TRUE(g.finished());
  EXPECT_FALSE(g.failure->failure.has_value());
  EXPECT_EQ(rig.driver->publications(), 2u);
  EXPECT_EQ(g.account.requests(testing::FixtureAccountBackend::kEndpointPermit), 1u);
  EXPECT_EQ(rig.relay.counters().fins_received, 1u);
  // The stop retired the scope at the driver and the controller forgot it.
  EXPECT_GE(rig.driver->revocations(), 1u);
  EXPECT_EQ(g.p.controller->registered_scope_count(), 0u);
}

// A game router whose plan is the publication's single target, and optionally one exit more.
std::shared_ptr<GameRouterLink> router_link(bool with_unpublished_exit) {
  namespace routing = v1_data_plane::routing;
  const auto policy = PublicationRig{}.plan.target;
  routing::DestinationTarget published;
  published.exit_relay_id = "a";
  published.ingress = api_types::SocketAddress{{false, policy.ingress_address}, policy.ingress_port};
  published.physical_exit_id = policy.target_key;
  published.source_address = {false, policy.target_address};
  published.source_binding = policy.target_binding;
  published.compartment = 5;  // the publication's
  std::vector<routing::DestinationTarget> targets{published};
  routing::RoutingInputs tcp{"", {{"a", "r", 20}}, {}};
  if (with_unpublished_exit) {
    auto other = published;
    other.exit_relay_id = "b";
    other.physical_exit_id[0] ^= 1;
    targets.push_back(other);
    tcp.exits.push_back({"b", "r", 30});
  }
  auto plan = routing::build_destination_plan("alpha", std::move(tcp), std::move(targets),
                                              std::chrono::steady_clock::now(), {});
  quorvan::testing::required(plan);
  return game_router_link(std::move(plan).value());
}

// The router's route selection is set up from what the driver published for the scope: a plan
// the publication carries routes the game's connection; a plan with an exit the driver did not
// publish leaves the router without its listener's connections.
TEST(ScopePublication, ARoutersListenerIsSetUpOnlyFromAPublicationThatCarriesItsPlan) {
  {
    RoutedGame g(nullptr, router_link(false));
    auto& rig = g.p.rig;
    std::string echoed;
    asio::co_spawn(rig.io, echo(rig.destination), asio::detached);
    g.play([&] { return echo_once(rig.game, "routed by its plan", echoed); });
    EXPECT_TRUE(g.flags.setup_ready->load()) << ::testing::PrintToString(g.setup_events);
    EXPECT_EQ(echoed, "routed by its plan");
    EXPECT_FALSE(g.failure->failure.has_value());
  }
  RoutedGame g(nullptr, router_link(true));
  auto& rig = g.p.rig;
  asio::co_spawn(
      rig.io,
      [&]() -> asio::awaitable<void> {
        co_await wait_until([&] { return g.finished(); });
        g.stop.send(true);
      },
      asio::detached);
  rig.io.run();
  // The scope's listener refused the plan: the scope stopped and the router's run ended with a
  // setup failure, before any stop was asked of it.
  EXPECT_TRUE(g.finished());
  EXPECT_TRUE(g.failure->failure.has_value());
  EXPECT_EQ(rig.relay.counters().fins_received, 0u);
}

// With a flow lane on the road, the scope's connection runs on that lane's thread, not on the
// router's, and is still carried through the relay and back.
TEST(ScopePublication, AScopesConnectionsRunOnTheRoadsFlowLane) {
  asio::io_context lane(1);
  auto working = asio::make_work_guard(lane);
  std::thread lane_thread([&lane] { lane.run(); });
  {
    RoutedGame g(&lane);
    auto& rig = g.p.rig;
    std::string echoed;
    asio::co_spawn(rig.io, echo(rig.destination), asio::detached);
    g.play([&] { return echo_once(rig.game, "on the flow lane", echoed); });
    // The router ends once the scope's workers on the lane have drained.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!g.finished() && std::chrono::steady_clock::now() < give_up) {
      rig.io.restart();
      rig.io.run_for(5ms);
    }
    EXPECT_EQ(echoed, "on the flow lane");
    EXPECT_TRUE(g.finished());
    EXPECT_EQ(g.relay_looked_up.load(), 1);
    EXPECT_EQ(g.looked_up_on_flows.load(), 1);
  }
  working.reset();
  lane_thread.join();
}

// A connection whose driver record cannot be read fails the accept checks: it is refused and
// the scope keeps routing.
TEST(ScopePublication, AConnectionWithoutItsDriverRecordIsRefused) {
  RoutedGame g;
  g.p.records_readable = false;
  auto& rig = g.p.rig;
  std::uint64_t refused = 0;
  g.play([&]() -> asio::awaitable<void> {
    error_code ec;
    std::vector<char> rest(64);
    co_await rig.game.async_read_some(asio::buffer(rest),
                                      asio::redirect_error(asio::use_awaitable, ec));
    auto scope = g.p.publisher->history_lane.call([&]() -> std::shared_ptr<Gen2Scope> {
      const auto& history = g.p.publisher->history;
      return history.empty() ? nullptr : history.back().second;
    });
    if (scope) {
      auto seen = wait_until([&] { return scope->events.count("tcp_accept_refused") > 0; });
      co_await std::move(seen);
      refused = scope->events.count("tcp_accept_refused");
      EXPECT_TRUE(scope_grant_valid(*scope));
    }
  });
  EXPECT_TRUE(g.flags.setup_ready->load()) << ::testing::PrintToString(g.setup_events);
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(g.account.requests(testing::FixtureAccountBackend::kEndpointPermit), 0u);
  EXPECT_TRUE(g.finished());
}

}  // namespace
}  // namespace quorvan::v1_client_service
