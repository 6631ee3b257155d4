// Game datagrams carried end to end: a ticket from the fixture backend, a relay session on the
// test relay, associations of captured datagrams, the relay's UDP exit to a destination on
// 127.0.0.1 and the reply matched back to its capture; then a stalled path replaced, the breaker
// opened by counted drops and a pending datagram expired.
//
// The service refuses non-public ingresses and destinations, and every endpoint here is on this
// machine, so the test plays the network between them: the public ingress the backend names
// reaches the test relay, and the public destination of the game reaches the echo server.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <set>
#include <thread>
#include <tuple>

#include "base/async_wait.hpp"
#include "base/json/writer.hpp"
#include "base/little_endian.hpp"
#include "base/task_set.hpp"
#include "driver/native_codes.hpp"
#include "driver/udp_records.hpp"
#include "v1_client_service/held_native_owner.hpp"
#include "support/gen2_backend.hpp"
#include "support/udp_captures.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/fixtures/fixture_udp_paths.hpp"
#include "testing/fixtures/fixture_udp_tickets.hpp"
#include "testing/ids.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "testing/wire/udp_capture_records.hpp"
#include "platform/model/classify_wire.hpp"
#include "platform/files/machine_root.hpp"
#include "support/engine_rig.hpp"
#include "udp_dispatch.hpp"
#include "v1_client_service/destination_probe_pass.hpp"
#include "v1_client_service/udp_capture_retry.hpp"
#include "v1_client_service/udp_capture_worker.hpp"
#include "v1_client_service/udp_carry.hpp"
#include "v1_client_service/udp_destination_binder.hpp"
#include "v1_client_service/udp_native_capture.hpp"
#include "v1_client_service/udp_path.hpp"
#include "v1_client_service/udp_session_path.hpp"
#include "v1_client_service/udp_ticket.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_data_plane/routing/destination_plan.hpp"
#include "v1_gen2_control/native_udp_service.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace at = api_types;
namespace dp = v1_data_plane;
using namespace std::chrono_literals;
using asio::ip::udp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const at::IpAddress kPublicIngress = at::IpAddress::ipv4({93, 184, 216, 10});
const at::SocketAddress kGameDestination = at::SocketAddress::ipv4({93, 184, 216, 34}, 27015);

// Sends to the game's public destination (or to one more the test names) reach the echo server
// instead.
class NetworkSender final : public UdpExitSender {
 public:
  NetworkSender(std::shared_ptr<UdpExitSender> inner, at::SocketAddress echo,
                std::optional<at::SocketAddress> also = std::nullopt)
      : inner_(std::move(inner)), echo_(echo), also_(also) {}
  bool send_relay_datagram(std::uint64_t flow, std::uint64_t endpoint,
                           const at::SocketAddress& destination,
                           std::vector<std::uint8_t> payload) override {
    if (destination != also_) {
      EXPECT_EQ(destination, kGameDestination);
    }
    return inner_->send_relay_datagram(flow, endpoint, echo_, std::move(payload));
  }
  bool check_relay_session_open() const override { return inner_->check_relay_session_open(); }

 private:
  std::shared_ptr<UdpExitSender> inner_;
  at::SocketAddress echo_;
  std::optional<at::SocketAddress> also_;
};

struct RecordingInjector final : UdpInjector {
  std::vector<std::pair<UdpCapture, std::string>> injected;
  base::Result<std::uint32_t> inject_udp_reply(const UdpCapture& capture,
                                               std::span<const std::uint8_t> payload) override {
    injected.emplace_back(capture, std::string(payload.begin(), payload.end()));
    return kUdpReplyInjected;
  }
};

struct GameScope final : UdpCaptureScope {
  std::shared_ptr<const void> owner = std::make_shared<int>(0);
  UdpRouteIdentity identity = test_support::route_identity_of(1);
  UdpInstant lease = std::chrono::steady_clock::now() + 10min;
  base::Status verify_native_udp_capture(std::span<const std::uint8_t> record) override {
    if (record.size() < kLeastNativeUdpRecord) return base::fail("native UDP record too short");
    return {};
  }
  base::Result<UdpInstant> live_native_lease_deadline() override { return lease; }
  std::shared_ptr<const void> native_owner() const override { return owner; }
  const UdpRouteIdentity& route_identity() const override { return identity; }
  UdpScopeBinding scope_binding() const override { return {11, 12, 3}; }
};

dp::RelaySessionConfig quick_config() {
  dp::RelaySessionConfig config;
  config.probe_interval = 100ms;
  config.probe_timeout = 400ms;
  config.max_sample_age = 1500ms;
  config.standby_hold = 100ms;
  config.relay_first = 10s;  // primary-loss grace: room to answer a recovery request
  return config;
}

class UdpRoad : public ::testing::Test {
 protected:
  UdpRoad()
      : account(backend),
        tickets(backend, relay, "acct-1.device-1@" + std::string(kAccountIdentityDomain),
                at::to_string(at::SocketAddress{kPublicIngress, relay.port(), 0})),
        paths(
            backend, relay, [this] { return path_claims(); },
            at::to_string(at::SocketAddress{kPublicIngress, relay.port(), 0})) {
    scope.configuration_deadline = std::chrono::steady_clock::now() + 1h;
    plan.session = testing_support::live_session(5min);
    plan.session->session.backend_binding.account = "acct-1";
    plan.session->session.backend_binding.device = "device-1";
    plan.backend = testing_support::client_of(backend);
    at::PhysicalRelayProbeCatalogResponse catalog;
    catalog.sampled_at = 5;
    catalog.relays.push_back({"p1", "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1, "127.0.0.1",
                              relay.udp_port(), 5, 500});
    account.set_catalog(catalog);
    game.game_slug = "test-game";
    game.matchers = {at::ProcessMatcher{"game.exe", {}, {}, {}, {}, {}}};
    tickets.set_claims_edit([this](at::V1RouteClaims& claims) { match_game(claims); });
    asio::co_spawn(io, echo_loop(), asio::detached);
  }
  ~UdpRoad() override {
    if (exit) (void)run(exit->handle.shutdown());
    exit.reset();
    // A path request still being answered (a slow backend's) reads the members below.
    backend.stop();
    asio::post(io, [this] { echo.close(); });
    guard.reset();
    io.stop();
    thread.join();
    // A network mapping a path request started holds a strand of `io`: it goes before `io`.
    plan.network_map.reset();
  }

  void match_game(at::V1RouteClaims& claims) const {
    claims.matchers_sha256 = dp::digest_process_matchers(game.matchers);
    claims.executable_basenames = dp::collect_distinct_executables(game.matchers);
  }
  // What the backend's path routes offer: the route's own account, device, game and exit.
  at::V1RouteClaims path_claims() {
    auto claims = quorvan::testing::test_route_claims();
    claims.account_id = "acct-1.device-1@" + std::string(kAccountIdentityDomain);
    claims.device_id = paths_device ? *paths_device : ticket_route().profile.device_id;
    claims.game_slug = game.game_slug;
    claims.logical_route = "lr1";
    claims.path = {"exit-a"};
    match_game(claims);
    // A slow backend: the answer comes late.
    if (paths_slow) {
      std::this_thread::sleep_for(3s);
      slow_answered.send(true);
    }
    return claims;
  }

  asio::awaitable<void> echo_loop() {
    std::vector<std::uint8_t> buffer(2048);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await echo.async_receive_from(asio::buffer(buffer), from, kTuple);
      if (ec) co_return;
      std::string reply = "echo:" + std::string(buffer.begin(), buffer.begin() + n);
      (void)co_await echo.async_send_to(asio::buffer(reply), from, kTuple);
    }
  }

  template <class T>
  static asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return std::move(*asio::co_spawn(strand, wrapped(std::move(task)), asio::use_future).get());
  }

  static UdpTicketRoute ticket_route() {
    UdpTicketRoute route;
    route.profile = {"lr1", "exit-a", "0f8fad5b-d9cb-469f-a165-70867728950e"};
    return route;
  }
  UdpTicketInputs ticket_inputs() {
    UdpTicketInputs inputs;
    inputs.approved_targets = {"127.0.0.1"};
    inputs.route = ticket_route();
    inputs.game = game;
    inputs.udp_paths = true;
    inputs.ticket_clock = &clock;
    return inputs;
  }
  // A path request of the route's sessions; no interface of this machine is measured, the
  // relay's probe target is from the default route.
  std::shared_ptr<const UdpSessionPathInputs> path_inputs(std::shared_ptr<Gen2Scope> on) {
    auto in = std::make_shared<UdpSessionPathInputs>();
    in->scope = std::move(on);
    in->account = std::shared_ptr<Gen2AccountBackend>(std::shared_ptr<void>(), &plan);
    in->session.route = ticket_route();
    in->session.game = game;
    in->session.ticket_clock = &clock;
    in->connect = connector();
    in->probing.adapters = [] {
      return base::Result<std::vector<platform::NetworkAdapter>, platform::IoError>(
          std::vector<platform::NetworkAdapter>{});
    };
    return in;
  }
  // The backend's public ingress reaches the test relay on this machine.
  RelayPathConnector connector() {
    return [this](at::V1TransportOffer offer) {
      offer.ingress_address = relay.ingress_address();
      return ticketed_path_connector(clock, {relay.ca_der()})(std::move(offer));
    };
  }
  void open_exit() {
    auto first = run(request_udp_ticket(plan, ticket_inputs()));
    ASSERT_TRUE(first.ok()) << first.error().message;
    auto opened = run(open_udp_exit_session(strand, quick_config(), dp::SessionApplication{game},
                                            *first, connector()));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    exit = *opened;
    session_group = std::make_shared<UdpSessionGroup>(
        UdpSessionGroup{first->ticket.claims.account_id, first->ticket.claims});
    auto number = manager.next_udp_session_group();
    ASSERT_TRUE(number.ok());
    binding.session_group = *number;
    binding.exit_tag = test_support::exit_tag_of();
    binding.exit = {"exit-a", relay.ingress_address(),
                    std::make_shared<NetworkSender>(std::make_shared<RelayExitSender>(exit->handle),
                                                    echo_address())};
  }
  at::SocketAddress echo_address() const {
    return at::SocketAddress::ipv4({127, 0, 0, 1}, echo.local_endpoint().port());
  }
  CapturedDatagram captured(UdpInstant bound) const {
    CapturedDatagram d;
    d.native_record = test_support::native_udp_record();
    d.capture_bound = bound;
    d.flow = {21, 22, 3, 0, 0};
    d.local_address = {10, 0, 0, 2};
    d.remote_address = {93, 184, 216, 34};
    d.local_port = 50000;
    d.remote_port = 27015;
    d.family = 4;
    return d;
  }
  UdpCapture admit(UdpInstant bound) {
    auto accepted = accept_native_udp_capture(scope_context, captured(bound),
                                              std::chrono::steady_clock::now());
    EXPECT_TRUE(accepted.ok() && accepted->has_value());
    return accepted.ok() && accepted->has_value() ? **accepted : UdpCapture{};
  }
  // The next datagram the relay returns, carried back to the game as the reply of its flow.
  bool carry_back(std::chrono::seconds within = 20s) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto datagram = exit->datagrams->try_receive()) {
        // The echo server's reply comes from the game's public destination.
        EXPECT_EQ(datagram->source, echo_address());
        auto carried = carry_relay_reply(manager, injector, datagram->flow_id,
                                         datagram->endpoint_id, kGameDestination,
                                         datagram->payload, binding, scope_context.identity,
                                         std::chrono::steady_clock::now());
        EXPECT_TRUE(carried.ok()) << carried.error().message;
        return carried.ok();
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      exit->datagram_waker->wait_until(until);
    }
  }
  // Sends as a game does: a datagram the session's queue has no room for is dropped, and the
  // game sends again; here again after the session's next status change.
  std::string send_and_receive(const std::string& text) {
    auto capture = admit(std::chrono::steady_clock::now() + 2min);
    auto watch = exit->handle.status();
    base::Result<std::uint64_t> sent = base::fail("not tried");
    for (int attempt = 0; attempt < 50; ++attempt) {
      sent = carry_captured_datagram(manager, breaker, scope, capture,
                                     std::vector<std::uint8_t>(text.begin(), text.end()), binding,
                                     std::chrono::steady_clock::now());
      if (sent || sent.error().message != "UDP send queue full") break;
      watch.borrow_and_update();
      if (!watch.wait_changed_until(std::chrono::steady_clock::now() + 2s)) break;
    }
    if (!sent) return "not sent: " + sent.error().message;
    const auto before = injector.injected.size();
    if (!carry_back()) return "no reply";
    if (injector.injected.size() != before + 1) return "not injected";
    return injector.injected.back().second;
  }
  template <class Pred>
  at::V1MultipathStatus wait_status(Pred done) {
    auto watch = exit->handle.status();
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

  quorvan::testing::TestRelay relay;
  quorvan::testing::FixtureBackend backend;
  quorvan::testing::FixtureAccountBackend account;
  quorvan::testing::FixtureUdpTickets tickets;
  quorvan::testing::FixtureUdpPaths paths;
  Gen2AccountBackend plan;
  dp::SessionApplication game;
  dp::TicketClock clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  udp::socket echo{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread{[this] { io.run(); }};

  GameScope scope_context;
  Gen2Scope scope{1};
  UdpAssociationManager manager;
  UdpBreaker breaker;
  RecordingInjector injector;
  std::optional<UdpExitSession> exit;
  std::shared_ptr<UdpSessionGroup> session_group;
  std::optional<std::string> paths_device;  // none: the route's
  std::atomic<bool> paths_slow{false};
  base::Broadcast<bool>::Sender slow_answered{false};
  UdpExitBinding binding;
};

TEST_F(UdpRoad, ADatagramGoesOutThroughItsAssociationAndItsReplyComesBack) {
  // Captured before the exit is ready: one datagram waits in the pending queue, another one
  // outlives its bound there.
  PendingQueues pending;
  const auto now = std::chrono::steady_clock::now();
  auto& queue = pending[PendingQueueKey{1}];
  queue.items.push_back({admit(now + 2min), {'f', 'i', 'r', 's', 't'}});
  queue.items.push_back({admit(now + 1s), {'s', 't', 'a', 'l', 'e'}});
  queue.bytes = 10;
  expire_pending_datagrams(pending, scope, now + 1s);
  EXPECT_EQ(scope.events.count("pending_expired_drop"), 1u);
  ASSERT_EQ(queue.items.size(), 1u);
  EXPECT_EQ(queue.bytes, 5u);

  open_exit();
  ASSERT_TRUE(exit);
  const auto asked = tickets.last_request();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->headers.at("x-quorvan-gen2-udp-paths"), "1");
  EXPECT_EQ(asked->headers.at("authorization"), "Bearer bearer-1");

  auto item = std::move(queue.items.front());
  auto sent = carry_captured_datagram(manager, breaker, scope, item.capture, item.payload, binding,
                                      std::chrono::steady_clock::now());
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(*sent, 1u);
  ASSERT_TRUE(carry_back());
  ASSERT_EQ(injector.injected.size(), 1u);
  EXPECT_EQ(injector.injected[0].second, "echo:first");
  EXPECT_EQ(injector.injected[0].first.local_port, 50000);
  EXPECT_EQ(scope.events.count("relay_association"), 1u);

  // The same game socket keeps its association.
  EXPECT_EQ(send_and_receive("second"), "echo:second");
  EXPECT_EQ(manager.association_count(), 1u);
}

TEST_F(UdpRoad, TheOwnersEndShutsTheSessionAndAwaitsItsLoop) {
  open_exit();
  ASSERT_TRUE(exit);
  auto watch = exit->handle.status();
  EXPECT_TRUE(run(shut_udp_exit_session(*exit)));
  // The loop owns the session's state: its status sender is gone once the loop has ended.
  EXPECT_TRUE(watch.sender_gone());
  EXPECT_FALSE(run(shut_udp_exit_session(*exit)));
}

TEST_F(UdpRoad, AStalledPathIsReplacedByThePathTheBackendOffers) {
  open_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(send_and_receive("before"), "echo:before");
  const auto first_ticket = tickets.last_session_id();
  const auto not_owned = std::shared_ptr<Gen2Scope>(std::shared_ptr<void>(), &scope);

  // Alone on one path, the session asks for a standby; the backend's standby route answers it.
  auto status = wait_status([](const auto& s) { return s.path_request.has_value(); });
  ASSERT_TRUE(status.path_request);
  auto answered = run(
      request_udp_path(path_inputs(not_owned), exit->handle, *status.path_request, session_group));
  ASSERT_TRUE(answered.ok()) << answered.error().message;
  ASSERT_EQ(paths.requests().size(), 1u);
  EXPECT_EQ(paths.requests()[0].target, "/v1/routes/standby");
  auto body = base::json::read_json<PathRequestBody>(paths.requests()[0].body);
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(body->primary_session_id, first_ticket);
  EXPECT_EQ(body->device_id, ticket_route().profile.device_id);
  EXPECT_EQ(body->game_slug, game.game_slug);
  EXPECT_FALSE(body->client_latencies.empty());  // measured from the default route
  EXPECT_EQ(session_group->claims.session_id, "udp-path-1");
  wait_status([](const auto& s) { return s.recovery_state == "protected"; });

  relay.stall_connections_of(first_ticket);
  status = wait_status([](const auto& s) { return s.failover_count == 1; });
  EXPECT_EQ(status.primary_session_id, "udp-path-1");
  EXPECT_EQ(send_and_receive("after the stall"), "echo:after the stall");
  EXPECT_EQ(tickets.requests(), 1u);
}

TEST_F(UdpRoad, ALostPathIsRecoveredThroughTheBackendsRecoveryRoute) {
  open_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(send_and_receive("before"), "echo:before");
  // The only path stalls before a standby was given: the session asks for a recovery path.
  relay.stall_connections_of(tickets.last_session_id());
  auto status = wait_status([](const auto& s) {
    return s.path_request.has_value() && s.path_request->kind == "recovery";
  });
  ASSERT_TRUE(status.path_request);
  const auto not_owned = std::shared_ptr<Gen2Scope>(std::shared_ptr<void>(), &scope);
  auto answered = run(
      request_udp_path(path_inputs(not_owned), exit->handle, *status.path_request, session_group));
  ASSERT_TRUE(answered.ok()) << answered.error().message;
  ASSERT_FALSE(paths.requests().empty());
  EXPECT_EQ(paths.requests().back().target, "/v1/routes/recover");
  status = wait_status(
      [&](const auto& s) { return s.primary_session_id == session_group->claims.session_id; });
  EXPECT_EQ(send_and_receive("recovered"), "echo:recovered");
}

TEST_F(UdpRoad, APathRequestEndsWithoutTrafficWhenItsScopeOrAccountNoLongerHolds) {
  open_exit();
  ASSERT_TRUE(exit);
  auto status = wait_status([](const auto& s) { return s.path_request.has_value(); });
  ASSERT_TRUE(status.path_request);
  const auto request = *status.path_request;
  const auto not_owned = std::shared_ptr<Gen2Scope>(std::shared_ptr<void>(), &scope);
  auto ask = [&] {
    return run(request_udp_path(path_inputs(not_owned), exit->handle, request, session_group));
  };

  // Signed out and in again since the group was formed: another account identity.
  plan.session->session.backend_binding.device = "device-2";
  auto changed = ask();
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message, kPathAccountChanged);
  plan.session->session.backend_binding.device = "device-1";

  // A session group whose claims name another game: the request check refuses it.
  auto other = std::make_shared<UdpSessionGroup>(*session_group);
  other->claims.game_slug = "another-game";
  auto refused = run(request_udp_path(path_inputs(not_owned), exit->handle, request, other));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "UDP path session changed");

  // A proof already past stops the request before any traffic.
  const auto proof = plan.session->session.proof_deadline();
  plan.session->session.set_proof_deadline(std::chrono::steady_clock::now() - 1s);
  auto lapsed = ask();
  ASSERT_FALSE(lapsed.ok());
  EXPECT_EQ(lapsed.error().message, "backend refresh required");
  plan.session->session.set_proof_deadline(proof);

  scope.configuration_deadline = std::chrono::steady_clock::now() - 1s;
  auto stopped = ask();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, kPathScopeStoppedBefore);
  EXPECT_TRUE(paths.requests().empty());
}

TEST_F(UdpRoad, AProofEndingDuringThePathRequestEndsItAtTheProofsDeadline) {
  open_exit();
  ASSERT_TRUE(exit);
  auto status = wait_status([](const auto& s) { return s.path_request.has_value(); });
  ASSERT_TRUE(status.path_request);
  // The backend answers after 3 s, well within the request's own 12 s; the proof ends first.
  paths_slow = true;
  auto late = slow_answered.subscribe();
  plan.session->session.set_proof_deadline(std::chrono::steady_clock::now() + 500ms);
  const auto not_owned = std::shared_ptr<Gen2Scope>(std::shared_ptr<void>(), &scope);
  auto answered = run(
      request_udp_path(path_inputs(not_owned), exit->handle, *status.path_request, session_group));
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error().message, kPathRequestDeadlineExceeded);
  EXPECT_EQ(session_group->claims.session_id, tickets.last_session_id());
  // The backend's late answer is given before the fixture goes.
  EXPECT_TRUE(late.wait_changed_until(std::chrono::steady_clock::now() + 20s));
}

TEST_F(UdpRoad, ARefusedPathOfferIsReportedToTheSession) {
  open_exit();
  ASSERT_TRUE(exit);
  auto status = wait_status([](const auto& s) { return s.path_request.has_value(); });
  ASSERT_TRUE(status.path_request);
  // The backend offers a path for another registered device.
  paths_device = "11111111-2222-4333-8444-555555555555";
  const auto not_owned = std::shared_ptr<Gen2Scope>(std::shared_ptr<void>(), &scope);
  auto answered = run(
      request_udp_path(path_inputs(not_owned), exit->handle, *status.path_request, session_group));
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error().message, "UDP ticket account/device/route/physical exit changed");
  EXPECT_EQ(paths.requests().size(), 1u);
  status = wait_status([](const auto& s) {
    return s.last_request_error == "UDP ticket account/device/route/physical exit changed";
  });
  EXPECT_EQ(session_group->claims.session_id, tickets.last_session_id());  // the group is unchanged
}

TEST_F(UdpRoad, DropsOnAClosedExitOpenTheBreaker) {
  open_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(send_and_receive("once"), "echo:once");
  ASSERT_TRUE(run(exit->handle.shutdown()).ok());
  ASSERT_FALSE(binding.exit.sender->check_relay_session_open());

  const auto start = std::chrono::steady_clock::now();
  const auto capture = admit(start + 2min);
  for (auto at = start; at <= start + 3s; at += 500ms) {
    auto dropped = carry_captured_datagram(manager, breaker, scope, capture, {'x'}, binding, at);
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().message, "relay session not open");
  }
  EXPECT_EQ(scope.events.count("relay_connect_failed_drop"), 7u);
  EXPECT_EQ(scope.events.count("udp_breaker_open"), 1u);
  EXPECT_TRUE(scope_stopping(scope));
  const auto end = scope.status.subscribe().borrow();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->origin, ScopeStopOrigin::udp_breaker);
}

TEST_F(UdpRoad, TicketsAreCheckedBeforeTheyAreUsed) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"another account", [&] { tickets.set_account_identity("acct-2.device-1@gen2.quorvan"); },
       "UDP ticket account/device/route/physical exit changed"},
      {"another exit",
       [&] {
         tickets.set_claims_edit([this](at::V1RouteClaims& c) {
           match_game(c);
           c.path = {"exit-b"};
         });
       },
       "UDP ticket account/device/route/physical exit changed"},
      {"refused", [&] { tickets.set_refusal(503); }, "UDP route ticket refused/unavailable"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto offer = run(request_udp_ticket(plan, ticket_inputs()));
    ASSERT_FALSE(offer.ok()) << c.name;
    EXPECT_EQ(offer.error().message, c.expect) << c.name;
    tickets.set_refusal(std::nullopt);
    tickets.set_account_identity("acct-1.device-1@gen2.quorvan");
    tickets.set_claims_edit([this](at::V1RouteClaims& claims) { match_game(claims); });
  }
  EXPECT_TRUE(run(request_udp_ticket(plan, ticket_inputs())).ok());
}

// A ticket reply of 16,384 bytes is read; one byte more is refused before it is parsed.
TEST_F(UdpRoad, ATicketReplyIsReadUpToItsBound) {
  tickets.set_padded_to(16'384);
  EXPECT_TRUE(run(request_udp_ticket(plan, ticket_inputs())).ok());
  tickets.set_padded_to(16'385);
  auto offer = run(request_udp_ticket(plan, ticket_inputs()));
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().message, "UDP route ticket response bound");
}

TEST_F(UdpRoad, ATicketForADeviceReplacedMeanwhileIsRefused) {
  // The session's binding moves to another device while the backend answers.
  tickets.set_claims_edit([this](at::V1RouteClaims& claims) {
    match_game(claims);
    std::lock_guard lock(plan.session->lock);
    plan.session->session.backend_binding.device = "device-2";
  });
  auto offer = run(request_udp_ticket(plan, ticket_inputs()));
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().message, "UDP account identity changed");
  EXPECT_EQ(tickets.requests(), 1u);
}

// The driver's capture as the scope's worker reads it: the datagrams the test queued, in order;
// a selection is acknowledged as asked.
struct QueuedCaptures final : UdpCaptureSource {
  std::mutex mutex;
  std::deque<UdpCaptureRead> reads;
  void push(UdpCaptureRead read) {
    std::lock_guard lock(mutex);
    reads.push_back(std::move(read));
  }
  base::Result<std::optional<UdpCaptureRead>, ServiceError> read_capture() override {
    std::lock_guard lock(mutex);
    if (reads.empty()) return std::optional<UdpCaptureRead>();
    auto read = std::move(reads.front());
    reads.pop_front();
    return std::optional<UdpCaptureRead>(std::move(read));
  }
  base::Result<std::optional<UdpCapture>, ServiceError> select_capture_exit(
      const UdpCapture& capture, const UdpExitTag& exit) override {
    std::lock_guard lock(mutex);
    selected.push_back(exit);
    // With the scope's targets known, the driver acknowledges the flow as bound to the one
    // asked for.
    auto bound = capture;
    const auto target = std::find(targets.begin(), targets.end(), exit);
    if (target != targets.end() && bound.native_record) {
      bound.exit_tag = exit;
      auto& record = *bound.native_record;
      std::copy(exit.begin(), exit.end(), record.begin() + kCaptureExitTagOffset);
      base::store_le<std::uint32_t>(record.data() + kCaptureDispositionOffset,
                                    driver::kUdpTargetBound);
      base::store_le<std::uint32_t>(record.data() + kCaptureDispositionOffset + 4,
                                    static_cast<std::uint32_t>(target - targets.begin()));
    }
    return std::optional<UdpCapture>(std::move(bound));
  }
  std::vector<UdpExitTag> selections() {
    std::lock_guard lock(mutex);
    return selected;
  }
  std::vector<UdpExitTag> selected;
  std::vector<UdpExitTag> targets;  // the scope's native targets, in the driver's order
};

// Counts the injections it hands on, so that a test can wait for them.
struct CountingInjector final : UdpInjector {
  explicit CountingInjector(std::shared_ptr<UdpInjector> to) : inner(std::move(to)) {}
  base::Result<std::uint32_t> inject_udp_reply(const UdpCapture& capture,
                                               std::span<const std::uint8_t> payload) override {
    auto injected = inner->inject_udp_reply(capture, payload);
    std::lock_guard lock(mutex);
    done.send(++count);
    return injected;
  }
  std::shared_ptr<UdpInjector> inner;
  std::mutex mutex;
  std::uint64_t count = 0;
  base::Broadcast<std::uint64_t>::Sender done{0};
};

using testing::id16;

// The relay's reply datagrams as the network delivers them: from the game's public destination.
asio::awaitable<void*> deliver_replies(
    std::shared_ptr<base::BoundedQueue<dp::ReceivedDatagram>::Receiver> from,
    std::shared_ptr<base::Waker> arrived, base::BoundedQueue<dp::ReceivedDatagram>::Sender to,
    at::SocketAddress echo) {
  for (;;) {
    while (auto datagram = from->try_receive()) {
      if (datagram->source == echo) datagram->source = kGameDestination;
      if (to.try_send(*datagram) == base::SendOutcome::closed) co_return nullptr;
    }
    if (from->ended()) co_return nullptr;
    co_await base::wait_notified(arrived, base::Clock::now() + std::chrono::hours(1));
  }
}

// The scope's UDP worker over the driver's scripted device (its injections), the fixture
// backend's tickets and the test relay.
class UdpWorkerRoad : public UdpRoad {
 protected:
  UdpWorkerRoad() {
    worker_scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    std::vector<testing::FakeStep> steps{testing::OpenStep{0}};
    for (int i = 0; i < 8; ++i) {
      steps.push_back(testing::AnswerStep{
          driver::native_code(driver::function::kUdpInject),
          [](std::span<const std::uint8_t> input) {
            auto sent = driver::parse_udp_record(input, true);
            return testing::FakeReply{
                0, driver::udp_answer(sent ? sent->header.record_id : 0, driver::kUdpAnswerOk), {}};
          }});
    }
    auto started = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
    if (!started) return;
    device = std::move(started).value();
    auto native = v1_gen2_control::open_gen2_device();
    if (!native) return;
    (*native)->registration = v1_gen2_control::NativeRegistration{policy.driver, policy.service, 4};
    native_device = *native;
    use_native_targets({});
  }
  // Over a device of the caller's whose driver published the scope under `published`: no
  // scripted device is started.
  UdpWorkerRoad(std::shared_ptr<v1_gen2_control::NativeDevice> served, const driver::Epw1& published) {
    worker_scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    policy = published;
    native_exit = published.target_key;  // the driver's default exit of the scope
    native_device = std::move(served);
    if (native_device) use_native_targets({});
  }
  // The scope's native opening with these relay targets (none: the driver binds no flow).
  void use_native_targets(const std::vector<UdpExitTag>& tags) {
    v1_gen2_control::OpenedNativeScope opened;
    opened.policy = policy;
    opened.grant_deadline = std::chrono::steady_clock::now() + 10min;
    std::vector<v1_gen2_control::NativeUdpTarget> targets;
    for (const auto& tag : tags)
      targets.push_back({driver::NativeTarget{tag, {}, {}, {}, 0, 4, 0}, tag});
    native_scope = std::make_shared<v1_gen2_control::NativeUdpScope>(native_device, opened,
                                                                     native_exit, std::move(targets));
    capture_scope->owner = native_scope->epoch();
    captures->targets = tags;
    injector =
        std::make_shared<CountingInjector>(std::make_shared<DriverUdpInjector>(native_scope));
  }
  ~UdpWorkerRoad() override { pool.join(); }

  UdpCaptureRead read_of(const std::string& text, std::uint16_t remote_port = 27015) const {
    UdpCaptureRead read;
    read.datagram = captured(std::chrono::steady_clock::now() + 2min);
    read.datagram.native_record = testing::udp_capture_record(policy, '1', 1, id16(90), 0, 0, 0);
    read.datagram.remote_port = remote_port;
    read.payload.assign(text.begin(), text.end());
    return read;
  }

  UdpExitProvisioning provisioning() {
    return {worker_scope, &plan, ticket_inputs(), connector(), quick_config(), associations,
            strand,       {},    exit_routes};
  }
  // Provisions through the network this test plays: the exit's sends reach the echo server and
  // its replies come from the game's destination.
  UdpExitProvisioner network_provisioner() {
    return [this](UdpTicketRoute request, UdpExitTag tag, std::optional<std::uint16_t> previous,
                  std::shared_ptr<base::Waker> replies) {
      return provision_through_network(this, std::move(request), tag, previous, std::move(replies));
    };
  }
  static asio::awaitable<base::Result<ProvisionedUdpExit>> provision_through_network(
      UdpWorkerRoad* self, UdpTicketRoute request, UdpExitTag tag,
      std::optional<std::uint16_t> previous, std::shared_ptr<base::Waker> replies) {
    auto arrived = std::make_shared<base::Waker>();
    auto provisioning = self->provisioning();
    provisioning.ticket.route = std::move(request);
    auto task = provision_udp_exit(std::move(provisioning), tag, previous, arrived);
    auto provisioned = co_await std::move(task);
    if (!provisioned) co_return provisioned;
    auto [to, delivered] = base::BoundedQueue<dp::ReceivedDatagram>::make(64, replies);
    auto from = provisioned->session.datagrams;
    provisioned->session.datagrams =
        std::make_shared<base::BoundedQueue<dp::ReceivedDatagram>::Receiver>(std::move(delivered));
    provisioned->session.datagram_waker = replies;
    provisioned->sender = std::make_shared<NetworkSender>(provisioned->sender, self->echo_address(),
                                                          self->second_destination);
    {
      std::lock_guard lock(self->handles_mutex);
      self->handles.push_back(provisioned->session.handle);
    }
    self->deliveries.spawn(deliver_replies(from, arrived, std::move(to), self->echo_address()));
    co_return provisioned;
  }
  UdpPathAnswerer path_answerer() {
    return [in = path_inputs(worker_scope)](const dp::RelaySessionHandle& session,
                                            const at::V1PathRequest& request,
                                            std::shared_ptr<UdpSessionGroup> group) {
      return request_udp_path(in, session, request, std::move(group));
    };
  }

  // Starts the worker with a path answer that never comes, runs `stop` once the answer is under
  // way, and gives what the session was told about its request.
  std::string abandoned_request(const std::function<void()>& stop);

  UdpWorkerInputs inputs() {
    UdpWorkerInputs in;
    in.scope = worker_scope;
    in.source = captures;
    in.capture_scope = capture_scope;
    in.injector = injector;
    in.associations = associations;
    in.approved.value = at::Destinations::DynamicPublicIpv4{};
    in.native_exit = native_exit;
    in.native_exit_name = "exit-a";
    in.provision = network_provisioner();
    in.answer_path = path_answerer();
    in.blocking = [this](std::function<void()> job) {
      asio::post(pool, std::move(job));
      return true;
    };
    in.route = ticket_inputs().route;
    in.lookup_device = registered_device_lookup(plan);
    // The game's destination is a public address: no echo leaves this machine.
    in.remote_echo = [this](std::array<std::uint8_t, 4> address, std::chrono::milliseconds) {
      std::lock_guard lock(pinged_mutex);
      pinged.push_back(address);
      return std::optional<std::uint32_t>(23);
    };
    return in;
  }

  // The inputs of a worker whose scope's router has `link` (its exits 90 and 91 the scope's
  // native targets), one datagram queued that the driver bound to no target, so that the
  // service chooses its exit.
  UdpWorkerInputs linked_inputs(const std::shared_ptr<GameRouterLink>& link,
                                const std::string& text) {
    capture_scope->identity = link->route_identity;
    exit_routes = link_exit_routes(*link);
    use_native_targets({id16(90), id16(91)});
    auto read = read_of(text);
    read.datagram.native_record =
        testing::udp_capture_record(policy, '1', 1, id16(90), driver::kUdpTargetsUnbound, 0, 0);
    captures->push(std::move(read));
    auto in = inputs();
    in.select_route = link_route_selector(link);
    in.endpoint_marks = link->endpoint_marks;
    return in;
  }

  // Waits until `label` was posted `count` times on the worker's scope.
  bool wait_events(std::string_view label, std::uint64_t count) {
    auto posted = worker_scope->events.subscribe();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (worker_scope->events.count(label) < count) {
      if (!posted.wait_changed_until(until)) return false;
      posted.borrow_and_update();
    }
    return true;
  }
  bool wait_injections(std::uint64_t count) {
    auto done = injector->done.subscribe();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (done.borrow_and_update() < count) {
      if (!done.wait_changed_until(until)) return false;
    }
    return true;
  }
  // Stops the scope and drains its workers: whether the worker ended as a stop ends it: without
  // an error when the stop came during the idle wait, with the scope's end when it came during a
  // capture read or between two cycles.
  bool stop_worker() {
    request_scope_stop(*worker_scope);
    const auto ends = run(drain_scope_workers(*worker_scope, *worker_scope->workers)).errors;
    const bool by_stop = ends.size() == 1 && (ends[0].empty() || ends[0] == kUdpScopeStopped ||
                                              ends[0] == kUdpScopeEndedDuringCapture);
    EXPECT_TRUE(by_stop) << (ends.empty() ? "no worker end" : ends[0]);
    return by_stop && worker_scope->events.count("udp_worker_end") == 1;
  }
  std::vector<std::string> injected_payloads() const {
    std::vector<std::string> out;
    for (const auto& input : device->inputs()) {
      auto sent = driver::parse_udp_record(input, true);
      if (sent) out.emplace_back(sent->payload.begin(), sent->payload.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TemporaryMachine root;
  driver::Epw1 policy = testing::udp_scope_policy();
  // The exit the scope's captures carry while it names no relay targets.
  UdpExitTag native_exit = id16(90);
  std::unique_ptr<testing::FakeDevice> device;
  std::shared_ptr<v1_gen2_control::NativeDevice> native_device;
  std::shared_ptr<v1_gen2_control::NativeUdpScope> native_scope;
  std::shared_ptr<Gen2Scope> worker_scope = std::make_shared<Gen2Scope>(2);
  std::shared_ptr<GameScope> capture_scope = std::make_shared<GameScope>();
  std::shared_ptr<QueuedCaptures> captures = std::make_shared<QueuedCaptures>();
  std::shared_ptr<UdpAssociationManager> associations = std::make_shared<UdpAssociationManager>();
  std::shared_ptr<CountingInjector> injector;
  // Empty: every exit is provisioned on the ticket's route.
  std::map<UdpExitTag, UdpTicketRoute> exit_routes;
  std::mutex handles_mutex;
  std::vector<dp::RelaySessionHandle> handles;
  std::mutex pinged_mutex;
  std::vector<std::array<std::uint8_t, 4>> pinged;
  // A second public destination a test's game sends to, set before the worker starts.
  std::optional<at::SocketAddress> second_destination;
  base::TaskSet<void*> deliveries{io.get_executor(), nullptr};
  asio::thread_pool pool{2};
};

// A path request whose answer never comes.
asio::awaitable<base::Status> never_answered() {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await forever.async_wait(asio::use_awaitable);
  co_return base::Status{};
}

// The account and the scope stopped in one step on the caller's strand.
asio::awaitable<bool> both_stop(std::shared_ptr<LockedAccountSession> account,
                                std::shared_ptr<Gen2Scope> scope) {
  {
    std::lock_guard lock(account->lock);
    stop_account_session(account->session);
  }
  request_scope_stop(*scope);
  co_return true;
}

// A device lookup that says it was asked and then never answers.
asio::awaitable<base::Result<std::string>> unanswered_lookup(
    std::shared_ptr<base::Broadcast<std::uint64_t>::Sender> asked) {
  asked->send(1);
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await forever.async_wait(asio::use_awaitable);
  co_return std::string("never");
}

asio::awaitable<base::Result<std::string>> registered_as(std::string device) {
  co_return device;
}

// A destination probe that ends at once, counting itself and keeping its task's game.
asio::awaitable<bool> counted_probe(std::shared_ptr<std::atomic<int>> count,
                                    std::shared_ptr<std::string> game, UdpProbeTask task) {
  *game = task.game_slug;
  ++*count;
  co_return true;
}

// An exit whose provisioning is under way until the scope stops.
asio::awaitable<base::Result<ProvisionedUdpExit>> provisioning_until_stop(
    std::shared_ptr<Gen2Scope> scope) {
  auto waker = std::make_shared<base::Waker>();
  auto stop = scope->stop_signal.subscribe();
  stop.add_waker(waker);
  while (!scope_stopping(*scope)) {
    co_await base::wait_notified(waker, base::Clock::now() + std::chrono::hours(1));
  }
  co_return base::fail("scope stopped");
}

asio::awaitable<base::Result<ProvisionedUdpExit>> provisioning_refused(std::string reason) {
  co_return base::fail(std::move(reason));
}

// The game router's link over a plan of two exits with UDP routes of their own: the route's own
// exit "exit-a" (90) and "exit-b" (91), which the plan gives new UDP destinations.
std::shared_ptr<GameRouterLink> two_exit_link(const std::string& device) {
  auto target = [&](const std::string& name, std::uint8_t tag, const std::string& route) {
    dp::routing::DestinationTarget exit;
    exit.exit_relay_id = name;
    exit.physical_exit_id = id16(tag);
    exit.udp_route_id = route;
    exit.udp_profile = at::gen2_config::Profile{route, name, device};
    exit.ingress = at::SocketAddress::ipv4({93, 184, 216, tag}, 443);
    return exit;
  };
  auto plan = dp::routing::build_destination_plan(
      "test-game", {"exit-b", {{"exit-a", "", 90}, {"exit-b", "", 5}}, {}},
      {target("exit-a", 90, "lr1"), target("exit-b", 91, "lr2")}, std::chrono::steady_clock::now(),
      {});
  if (!plan) return nullptr;
  return game_router_link(*plan);
}

TEST_F(UdpWorkerRoad, ADatagramWhoseDestinationThePlanGivesAnotherExitLeavesThroughThatExit) {
  ASSERT_TRUE(native_scope);
  auto link = two_exit_link(ticket_route().profile.device_id);
  ASSERT_TRUE(link);
  auto in = linked_inputs(link, "elsewhere");
  ASSERT_TRUE(start_udp_worker(strand, std::move(in)).ok());

  ASSERT_TRUE(wait_injections(1));
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"echo:elsewhere"}));
  // The flow was bound at the driver to exit-b and its exit provisioned on exit-b's own route.
  EXPECT_EQ(captures->selections(), (std::vector<UdpExitTag>{id16(91)}));
  ASSERT_EQ(tickets.requests(), 1u);
  const auto body = tickets.last_request()->body;
  EXPECT_NE(body.find("\"route_id\":\"lr2\",\"exit_relay_id\":\"exit-b\""), std::string::npos)
      << body;
  EXPECT_TRUE(stop_worker());

  // Once the router has ended, its link chooses nothing: the next flow is dropped.
  stop_game_router_link(*link);
  auto after = link_route_selector(link);
  auto capture = test_support::good_capture(std::chrono::steady_clock::now());
  capture.route_identity = link->route_identity;
  capture.native_record = test_support::native_udp_record(1);
  const auto refused = after(capture, {});
  EXPECT_EQ(refused.error, "game router stopped");
}

// The system's clock, telling each read of the wall clock: the route selection reads it once
// for each sample a relay session hands back.
class SampleClock final : public dp::RouteClock {
 public:
  dp::RouteInstant now() const override { return std::chrono::steady_clock::now(); }
  std::optional<std::uint64_t> unix_seconds() const override {
    wall_reads.send(wall_reads.borrow() + 1);
    return dp::system_route_clock()->unix_seconds();
  }
  mutable base::Broadcast<std::uint64_t>::Sender wall_reads{0};
};

// While an exit's relay session carries the game's datagrams, what it measures goes back to the
// game router: its primary path's round trip becomes the exit's measured latency in the router's
// UDP index, and no other exit is given one.
TEST_F(UdpWorkerRoad, AnExitsSessionHandsItsRoundTripBackToTheGameRouter) {
  ASSERT_TRUE(native_scope);
  auto link = two_exit_link(ticket_route().profile.device_id);
  ASSERT_TRUE(link);
  auto sample_clock = std::make_shared<SampleClock>();
  link->selection->clock = sample_clock;
  auto reads = sample_clock->wall_reads.subscribe();
  auto in = linked_inputs(link, "sampled");
  in.game_slug = "test-game";
  ASSERT_TRUE(start_udp_worker(strand, std::move(in)).ok());
  ASSERT_TRUE(wait_injections(1));

  // A sample taken before the path's first round trip measures nothing yet: the next ones do.
  std::optional<float> measured;
  bool other_measured = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!measured && reads.wait_changed_until(until)) {
    reads.borrow_and_update();
    std::lock_guard lock(link->selection->lock);
    const auto& latencies = link->selection->state.udp_index.measured_client_to_exit;
    if (auto found = latencies.find("exit-b"); found != latencies.end()) measured = found->second;
    other_measured = latencies.contains("exit-a");
  }
  EXPECT_TRUE(stop_worker());
  ASSERT_TRUE(measured) << "no sample of exit-b's session reached the router";
  EXPECT_GE(*measured, 0.0f);
  EXPECT_LT(*measured, 1000.0f);  // the test relay is on loopback
  EXPECT_FALSE(other_measured);
}

// A slow exit measured by its own session is passed over for the game's next new destination:
// the plan puts exit-a nearer, but once exit-a's session measured its round trip at the
// relay's added 150 ms, a datagram to another destination leaves through exit-b.
TEST_F(UdpWorkerRoad, ANewDestinationLeavesThroughTheExitMeasuredQuicker) {
  ASSERT_TRUE(native_scope);
  auto target = [&](const std::string& name, std::uint8_t tag, const std::string& route) {
    dp::routing::DestinationTarget planned;
    planned.exit_relay_id = name;
    planned.physical_exit_id = id16(tag);
    planned.udp_route_id = route;
    planned.udp_profile = at::gen2_config::Profile{route, name, ticket_route().profile.device_id};
    planned.ingress = at::SocketAddress::ipv4({93, 184, 216, tag}, 443);
    return planned;
  };
  auto plan_of_two = dp::routing::build_destination_plan(
      "test-game", {"", {{"exit-a", "", 5}, {"exit-b", "", 30}}, {}},
      {target("exit-a", 90, "lr1"), target("exit-b", 91, "lr2")}, std::chrono::steady_clock::now(),
      {});
  ASSERT_TRUE(plan_of_two.ok()) << plan_of_two.error().message;
  auto link = game_router_link(*plan_of_two);
  auto sample_clock = std::make_shared<SampleClock>();
  link->selection->clock = sample_clock;
  auto reads = sample_clock->wall_reads.subscribe();
  relay.set_knobs({.pong_delay = 150ms});
  second_destination = at::SocketAddress::ipv4({93, 184, 216, 35}, kGameDestination.port);
  auto in = linked_inputs(link, "first");
  in.game_slug = "test-game";
  ASSERT_TRUE(start_udp_worker(strand, std::move(in)).ok());
  ASSERT_TRUE(wait_events("relay_session_ready", 1));

  std::optional<float> slow;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!slow && reads.wait_changed_until(until)) {
    reads.borrow_and_update();
    std::lock_guard lock(link->selection->lock);
    const auto& latencies = link->selection->state.udp_index.measured_client_to_exit;
    if (auto found = latencies.find("exit-a"); found != latencies.end()) slow = found->second;
  }
  relay.set_knobs({});
  auto next = read_of("second");
  next.datagram.native_record =
      testing::udp_capture_record(policy, '2', 2, id16(90), driver::kUdpTargetsUnbound, 0, 0);
  next.datagram.flow = {23, 24, 3, 0, 0};
  next.datagram.remote_address[3] = 35;
  captures->push(std::move(next));
  const bool second_session = slow && wait_events("relay_session_ready", 2);

  EXPECT_TRUE(stop_worker());
  ASSERT_TRUE(slow) << "exit-a's session measured nothing";
  EXPECT_GE(*slow, 150.0f);
  ASSERT_TRUE(second_session);
  EXPECT_EQ(captures->selections(), (std::vector<UdpExitTag>{id16(90), id16(91)}));
}

// An exit route of the plan that names no device is provisioned for the one the worker bound: its
// ticket offer names the backend's device and the exit's session opens.
TEST_F(UdpWorkerRoad, AnExitRouteNamingNoDeviceTakesTheDeviceTheWorkerBound) {
  ASSERT_TRUE(native_scope);
  auto link = two_exit_link("");
  ASSERT_TRUE(link);
  ASSERT_TRUE(start_udp_worker(strand, linked_inputs(link, "elsewhere")).ok());

  // The worker is stopped before any check can end the test, so none outlives the fixture.
  const bool injected = wait_injections(1);
  EXPECT_TRUE(stop_worker());
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"echo:elsewhere"}));
  ASSERT_EQ(tickets.requests(), 1u);
  EXPECT_NE(tickets.last_request()->body.find("\"route_id\":\"lr2\""), std::string::npos);
}

// The backend's destination probe grants as JSON.
std::string grants_json(const std::vector<at::Gen2DestinationProbeGrant>& grants) {
  std::string out = "[";
  for (const auto& grant : grants) {
    if (out.size() > 1) out += ',';
    out += "{\"exit\":";
    base::json::append_json_string(out, grant.exit);
    out += ",\"endpoint\":";
    base::json::append_json_string(out, at::to_string(grant.endpoint));
    out += ",\"request_hex\":";
    base::json::append_json_string(out, grant.request_hex);
    out += ",\"reply_key_hex\":";
    base::json::append_json_string(out, grant.reply_key_hex);
    out += '}';
  }
  return out + "]";
}

TEST_F(UdpWorkerRoad, ADestinationTheDriverDoesNotRelayIsProbedAndTakesTheExitMeasuredQuickest) {
  ASSERT_TRUE(native_scope);
  // Both exits are reached at the test relay; exit-a is the nearer one, but the destination
  // answers through exit-b sooner.
  auto at_relay = [&](const std::string& name, std::uint8_t tag, const std::string& route) {
    dp::routing::DestinationTarget target;
    target.exit_relay_id = name;
    target.physical_exit_id = id16(tag);
    target.udp_route_id = route;
    target.udp_profile = at::gen2_config::Profile{route, name, ticket_route().profile.device_id};
    target.ingress = at::SocketAddress::ipv4({127, 0, 0, 1}, 443);
    return target;
  };
  auto planned = dp::routing::build_destination_plan(
      "test-game", {"", {{"exit-a", "", 5}, {"exit-b", "", 90}}, {}},
      {at_relay("exit-a", 90, "lr1"), at_relay("exit-b", 91, "lr2")},
      std::chrono::steady_clock::now(), {});
  ASSERT_TRUE(planned.ok()) << planned.error().message;
  auto link = game_router_link(*planned);
  const auto grants =
      grants_json({relay.grant_destination_probe("exit-a", kGameDestination.ip, 80),
                   relay.grant_destination_probe("exit-b", kGameDestination.ip, 6)});
  std::mutex asked_mutex;
  std::vector<std::string> asked;
  backend.route("POST", "/v1/gen2/destination-probe",
                [&](const quorvan::testing::FixtureRequest& r) {
                  std::lock_guard lock(asked_mutex);
                  asked.push_back(r.body);
                  quorvan::testing::FixtureResponse answer;
                  answer.headers["Content-Type"] = "application/json";
                  answer.body = grants;
                  return answer;
                });

  auto in = linked_inputs(link, "probed");
  in.probe_admission = link_probe_admission(link);
  // The fixture's account lives as long as the test.
  in.run_probe = link_probe_runner(
      link, account_destination_probe_exchange(
                std::shared_ptr<Gen2AccountBackend>(std::shared_ptr<void>(), &plan)));
  in.game_slug = "test-game";
  ASSERT_TRUE(start_udp_worker(strand, std::move(in)).ok());

  ASSERT_TRUE(wait_injections(1));
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"echo:probed"}));
  EXPECT_EQ(captures->selections(), (std::vector<UdpExitTag>{id16(91)}));
  {
    std::lock_guard lock(asked_mutex);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("\"game_slug\":\"test-game\""), std::string::npos) << asked[0];
    EXPECT_NE(asked[0].find("\"exits\":[\"exit-a\",\"exit-b\"]"), std::string::npos) << asked[0];
  }
  // The destination's sample holds: it is not probed again meanwhile.
  EXPECT_FALSE(link_probe_admission(link)(kGameDestination.ip));
  EXPECT_TRUE(stop_worker());
}

TEST_F(UdpWorkerRoad, DatagramsParkedForTheirExitGoOutAndTheRepliesAreInjectedThroughTheDriver) {
  ASSERT_TRUE(native_scope);
  captures->push(read_of("first"));
  captures->push(read_of("second"));
  ASSERT_TRUE(start_udp_worker(strand, inputs()).ok());

  ASSERT_TRUE(wait_injections(2));
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"echo:first", "echo:second"}));
  EXPECT_EQ(worker_scope->events.count("relay_session_ready"), 1u);
  EXPECT_EQ(worker_scope->events.count("relay_enqueue_result"), 2u);
  EXPECT_EQ(worker_scope->events.count("relay_reply_association"), 2u);
  EXPECT_EQ(associations->association_count(), 1u);  // one game socket, one association

  // Once the exit is up, a new datagram goes straight to its session.
  captures->push(read_of("third"));
  ASSERT_TRUE(wait_injections(3));
  EXPECT_EQ(tickets.requests(), 1u);

  // The replying remote is published without its address, with the relay path it answered on
  // and, once the next upkeep collected it, its direct ping; beside it the relay metrics of the
  // exit session's healthy primary path, with when they were measured.
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto status = read_scope_udp_status(*worker_scope);
  while ((status.remotes.empty() || !status.remotes[0].ping_ms || !status.quality) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    status = read_scope_udp_status(*worker_scope);
  }
  ASSERT_TRUE(status.quality);
  ASSERT_TRUE(status.measured);
  EXPECT_LE(std::chrono::system_clock::now() - *status.measured, 3s);
  // The test relay is on loopback and loses nothing.
  EXPECT_LT(status.quality->ping_ms, 1000u);
  EXPECT_EQ(status.quality->loss_permille, 0u);
  ASSERT_TRUE(status.remotes_at);
  EXPECT_LE(std::chrono::steady_clock::now() - *status.remotes_at, 3s);
  ASSERT_EQ(status.remotes.size(), 1u);
  EXPECT_EQ(status.remotes[0].ping_ms, std::optional<std::uint16_t>(23));
  EXPECT_EQ(status.remotes[0].hops, (std::vector<std::string>{"exit-a"}));
  EXPECT_EQ(status.remotes[0].id, 1u);
  {
    std::lock_guard lock(pinged_mutex);
    EXPECT_EQ(pinged, (std::vector<std::array<std::uint8_t, 4>>{{93, 184, 216, 34}}));
  }

  EXPECT_TRUE(stop_worker());
  std::lock_guard lock(handles_mutex);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_FALSE(handles[0].check_relay_session_open());  // shut down at the worker's end
}

// A configuration's route may leave the registered device out: the exit is provisioned for the
// device the backend registered.
TEST_F(UdpWorkerRoad, ARouteWithoutARegisteredDeviceIsProvisionedForTheBackendsDevice) {
  ASSERT_TRUE(native_scope);
  captures->push(read_of("first"));
  auto in = inputs();
  in.route.profile.device_id.clear();
  ASSERT_TRUE(start_udp_worker(strand, std::move(in)).ok());

  ASSERT_TRUE(wait_injections(1));
  EXPECT_EQ(injected_payloads(), (std::vector<std::string>{"echo:first"}));
  EXPECT_EQ(worker_scope->events.count("relay_connect_failed_drop"), 0u);
  const auto asked = tickets.last_request();
  ASSERT_TRUE(asked);
  auto body = base::json::read_json<at::Gen2UdpTicketRequest>(asked->body);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->registered_device_id, ticket_route().profile.device_id);
  EXPECT_TRUE(stop_worker());
}

TEST_F(UdpWorkerRoad, TheSessionsPathRequestIsAnsweredWithThePathTheBackendOffers) {
  ASSERT_TRUE(native_scope);
  captures->push(read_of("before"));
  ASSERT_TRUE(start_udp_worker(strand, inputs()).ok());
  ASSERT_TRUE(wait_injections(1));
  dp::RelaySessionHandle session;
  {
    std::lock_guard lock(handles_mutex);
    ASSERT_EQ(handles.size(), 1u);
    session = handles[0];
  }
  // Alone on one path, the session asks for a standby; the worker answers it.
  auto watch = session.status();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (watch.borrow_and_update().recovery_state != "protected") {
    ASSERT_TRUE(watch.wait_changed_until(until)) << "the standby path never arrived";
  }
  EXPECT_EQ(tickets.requests(), 1u);
  ASSERT_EQ(paths.requests().size(), 1u);
  EXPECT_EQ(paths.requests()[0].target, "/v1/routes/standby");
  EXPECT_TRUE(stop_worker());
}

std::string UdpWorkerRoad::abandoned_request(const std::function<void()>& stop) {
  captures->push(read_of("before"));
  auto in = inputs();
  {
    std::lock_guard lock(plan.session->lock);
    in.account_stop = plan.session->session.stop_signal.subscribe();
  }
  auto asked = std::make_shared<base::Broadcast<std::uint64_t>::Sender>(0);
  in.answer_path = [asked](const dp::RelaySessionHandle&, const at::V1PathRequest& request,
                           std::shared_ptr<UdpSessionGroup>) {
    asked->send(request.seq);
    return never_answered();
  };
  auto answering = asked->subscribe();
  if (!start_udp_worker(strand, std::move(in)).ok()) return "not started";
  if (!answering.wait_changed_until(std::chrono::steady_clock::now() + 20s)) return "not asked";
  dp::RelaySessionHandle session;
  {
    std::lock_guard lock(handles_mutex);
    if (handles.size() != 1) return "no session";
    session = handles[0];
  }
  auto watch = session.status();
  stop();
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const auto told = watch.borrow_and_update().last_request_error;
    if (told) return *told;
    if (!watch.wait_changed_until(until)) return "never told";
  }
}

TEST_F(UdpWorkerRoad, AStopAbandonsAPathRequestAndTheSessionIsToldWhy) {
  ASSERT_TRUE(native_scope);
  EXPECT_EQ(abandoned_request([this] { EXPECT_TRUE(stop_worker()); }), kPathRequestScopeStopped);
  EXPECT_EQ(tickets.requests(), 1u);  // the abandoned answer asked for nothing
  EXPECT_TRUE(paths.requests().empty());
}

TEST_F(UdpWorkerRoad, AScopeAndAnAccountStoppingAtOnceAbandonAPathRequestAsTheScopes) {
  ASSERT_TRUE(native_scope);
  // Both change in one turn of the worker's strand, before its tasks look again.
  EXPECT_EQ(abandoned_request([this] {
              run(both_stop(plan.session, worker_scope));
              EXPECT_TRUE(stop_worker());
            }),
            kPathRequestScopeStopped);
}

TEST_F(UdpWorkerRoad, DatagramsThatCannotBeCarriedDropUnderTheirLabels) {
  ASSERT_TRUE(native_scope);
  using Counts = std::map<std::string, std::uint64_t>;
  struct Case {
    std::string name;
    std::function<void(UdpWorkerInputs&)> arrange;
    std::size_t datagrams;
    Counts while_running;
    Counts at_end;
  };
  const auto other_port = at::SocketAddress::ipv4({93, 184, 216, 34}, 27016);
  const std::vector<Case> cases = {
      {"a destination the game may not reach",
       [&](UdpWorkerInputs& in) {
         in.approved.value = at::Destinations::Exact{{at::DestinationSocket{other_port, 0}}};
       },
       1,
       {{"approved_destination_drop", 1}},
       {{"relay_enqueue_result", 0}}},
      {"a stale route plan",
       [](UdpWorkerInputs& in) {
         in.select_route = [](const UdpCapture&, const UdpExitMap&) {
           UdpExitSelection refused;
           refused.kind = RouteSelectionKind::StaleUdpPlan;
           return refused;
         };
       },
       1,
       {{"route_plan_stale_drop", 1}},
       {{"relay_session_ready", 0}}},
      // The first datagram's exit cannot be provisioned and backs off; while it waits it parks
      // one datagram, and the third finds the queue full.
      {"an exit nothing can provision",
       [](UdpWorkerInputs& in) { in.provision = nullptr; },
       3,
       {{"relay_connect_failed_drop", 1}, {"pending_capacity_drop", 1}},
       {{"scope_end_pending_drop", 1}}},
      // Through the scope link the failed provisioning marks the exit's endpoint failed: the
      // datagram that finds the waiting queue full drops under the mark's label.
      {"an exit nothing can provision, chosen by route selection",
       [](UdpWorkerInputs& in) {
         in.provision = nullptr;
         in.endpoint_marks = std::make_shared<UdpExitEndpointMarks>();
         in.select_route = [](const UdpCapture&, const UdpExitMap&) {
           UdpExitSelection chosen;
           chosen.outcome = UdpSelectionOutcome::chosen;
           chosen.choice = UdpExitChoice{"exit-a", id16(90), "exit-a", {}};
           return chosen;
         };
       },
       3,
       {{"relay_connect_failed_drop", 1}, {"failed_exit_endpoint_drop", 1}},
       {{"scope_end_pending_drop", 1}, {"pending_capacity_drop", 0}}},
      // The protected install's device is not the one the backend has registered: nothing is
      // provisioned for it.
      {"a registered device other than the route's",
       [](UdpWorkerInputs& in) {
         in.lookup_device = [] { return registered_as("1b4e28ba-2fa1-11d2-883f-0016d3cca427"); };
       },
       1,
       {{"relay_connect_failed_drop", 1}},
       {{"relay_session_ready", 0}}},
      // While provisioning runs, 64 datagrams wait; the 65th drops without feeding the breaker.
      {"an exit being provisioned",
       [this](UdpWorkerInputs& in) {
         in.provision = [scope = worker_scope](UdpTicketRoute, UdpExitTag,
                                               std::optional<std::uint16_t>,
                                               std::shared_ptr<base::Waker>) {
           return provisioning_until_stop(scope);
         };
       },
       65,
       {{"pending_capacity_drop", 1}},
       {{"scope_end_pending_drop", 64}, {"udp_breaker_open", 0}}},
  };
  std::uint64_t number = 10;
  for (const auto& c : cases) {
    worker_scope = std::make_shared<Gen2Scope>(++number);
    worker_scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    captures = std::make_shared<QueuedCaptures>();
    for (std::size_t i = 0; i < c.datagrams; ++i) captures->push(read_of("d" + std::to_string(i)));
    auto in = inputs();
    c.arrange(in);
    ASSERT_TRUE(start_udp_worker(strand, std::move(in)).ok()) << c.name;
    for (const auto& [label, count] : c.while_running) {
      EXPECT_TRUE(wait_events(label, count)) << c.name << ": " << label;
    }
    EXPECT_TRUE(stop_worker()) << c.name;
    for (const auto& [label, count] : c.while_running) {
      EXPECT_EQ(worker_scope->events.count(label), count) << c.name << ": " << label;
    }
    for (const auto& [label, count] : c.at_end) {
      EXPECT_EQ(worker_scope->events.count(label), count) << c.name << ": " << label;
    }
  }
  EXPECT_TRUE(injected_payloads().empty());
}

TEST_F(UdpWorkerRoad, AnExitThatCannotBeProvisionedWritesWhyToTheServiceLog) {
  ASSERT_TRUE(native_scope);
  struct Case {
    std::string name;
    std::function<void(UdpWorkerInputs&)> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the provisioning task failed",
       [](UdpWorkerInputs& in) {
         in.provision = [](UdpTicketRoute, UdpExitTag, std::optional<std::uint16_t>,
                           std::shared_ptr<base::Waker>) {
           return provisioning_refused("provide between 1 and 16 process matchers");
         };
       },
       "provide between 1 and 16 process matchers"},
      {"the route's device is not the registered one",
       [](UdpWorkerInputs& in) {
         in.lookup_device = [] { return registered_as("1b4e28ba-2fa1-11d2-883f-0016d3cca427"); };
       },
       "protected UDP device differs from actual registered install"},
  };
  std::uint64_t number = 40;
  for (const auto& c : cases) {
    worker_scope = std::make_shared<Gen2Scope>(++number);
    worker_scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    captures = std::make_shared<QueuedCaptures>();
    captures->push(read_of("d0"));
    auto in = inputs();
    c.arrange(in);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_udp_worker(strand, std::move(in)).ok()) << c.name;
    EXPECT_TRUE(wait_events("relay_connect_failed_drop", 1)) << c.name;
    EXPECT_TRUE(stop_worker()) << c.name;
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Gen2 UDP exit provisioning failed scope=" + std::to_string(number) +
                       " exit=exit-a reason=" + c.reason + "\n"),
              std::string::npos)
        << c.name << ": " << log;
  }
}

TEST_F(UdpWorkerRoad, AWorkerThatCannotStartOrFindItsDeviceEndsUnderItsText) {
  ASSERT_TRUE(native_scope);
  struct Case {
    std::string name;
    std::function<void(UdpWorkerInputs&)> arrange;
    // Once the lookup was asked: what stops the worker.
    std::function<void(Gen2Scope&, base::StopFlag::Sender&)> stop;
    std::string error;
    ScopeStopOp op;
    bool stopped_first = false;  // the scope was asked to stop before the worker started
  };
  auto asked = std::make_shared<base::Broadcast<std::uint64_t>::Sender>(0);
  auto hanging = [asked](UdpWorkerInputs& in) {
    in.lookup_device = [asked] { return unanswered_lookup(asked); };
  };
  const std::vector<Case> cases = {
      {"a route of the wrong shape", [](UdpWorkerInputs& in) { in.route.profile.route_id = "Lr1"; },
       nullptr, "UDP route shape", ScopeStopOp::udp_start},
      {"no native exit", [](UdpWorkerInputs& in) { in.native_exit = {}; }, nullptr,
       std::string(kUdpNativeExitMissing), ScopeStopOp::udp_start},
      // The snapshot is still read for a scope asked to stop first, and refuses it.
      {"a scope asked to stop before its snapshot",
       [this](UdpWorkerInputs&) { request_scope_stop(*worker_scope); }, nullptr,
       std::string(kUdpApplicationStopped), ScopeStopOp::udp_start, true},
      {"no native scope", [](UdpWorkerInputs& in) { in.capture_scope = nullptr; }, nullptr,
       std::string(kUdpScopeUnavailable), ScopeStopOp::udp_start},
      {"a lookup the scope's stop cancels", hanging,
       [](Gen2Scope& stopped, base::StopFlag::Sender&) { request_scope_stop(stopped); },
       std::string(kUdpScopeCancelledLookup), ScopeStopOp::udp_ended},
      {"a lookup the account's stop cancels", hanging,
       [](Gen2Scope&, base::StopFlag::Sender& account_flag) { account_flag.send(true); },
       std::string(kUdpAccountCancelledLookup), ScopeStopOp::udp_ended},
      {"a lookup the backend answers with no device",
       [this](UdpWorkerInputs&) { account.set_registered_device("not-a-device"); }, nullptr,
       "UDP registered device UUID shape", ScopeStopOp::udp_ended},
  };
  std::uint64_t number = 40;
  for (const auto& c : cases) {
    worker_scope = std::make_shared<Gen2Scope>(++number);
    worker_scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    base::StopFlag::Sender account_stop{false};
    auto in = inputs();
    in.account_stop = account_stop.subscribe();
    c.arrange(in);
    auto lookup_asked = asked->subscribe();
    ASSERT_TRUE(start_udp_worker(strand, std::move(in)).ok()) << c.name;
    if (c.stop) {
      ASSERT_TRUE(lookup_asked.wait_changed_until(std::chrono::steady_clock::now() + 20s))
          << c.name;
      c.stop(*worker_scope, account_stop);
    }
    const auto ends = run(drain_scope_workers(*worker_scope, *worker_scope->workers)).errors;
    ASSERT_EQ(ends.size(), 1u) << c.name;
    EXPECT_EQ(ends[0], c.error) << c.name;
    // A failed start reports only through the scope's end; a loop that ran posts its end.
    EXPECT_EQ(worker_scope->events.count("udp_worker_end"),
              c.op == ScopeStopOp::udp_ended ? 1u : 0u)
        << c.name;
    if (c.stop || c.stopped_first) continue;  // a stop that came first keeps its own end
    const auto ended = worker_scope->ending.record();
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(ended->origin, ScopeStopOrigin::udp_dispatcher) << c.name;
    EXPECT_EQ(ended->operation, c.op) << c.name;
  }
  EXPECT_EQ(tickets.requests(), 0u);
}

TEST_F(UdpWorkerRoad, ACaptureTheDriverDoesNotRelayWaitsForItsDestinationProbe) {
  ASSERT_TRUE(native_scope);
  auto read = read_of("probed");
  read.datagram.native_record = testing::udp_capture_record(policy, '1', 1, id16(90), 1, 0, 0);
  captures->push(std::move(read));
  auto probes = std::make_shared<std::atomic<int>>(0);
  auto game_of_probe = std::make_shared<std::string>();
  auto in = inputs();
  in.select_route = [](const UdpCapture&, const UdpExitMap&) {
    UdpExitSelection refused;
    refused.kind = RouteSelectionKind::StaleUdpPlan;
    return refused;
  };
  in.probe_admission = [](const at::IpAddress&) {
    return std::make_shared<const UdpProbeReservation>();
  };
  in.run_probe = [probes, game_of_probe](UdpProbeTask task) {
    return counted_probe(probes, game_of_probe, std::move(task));
  };
  in.game_slug = "test-game";
  ASSERT_TRUE(start_udp_worker(strand, std::move(in)).ok());
  // Held while its probe ran, then handled once: route selection sees it after the probe.
  EXPECT_TRUE(wait_events("route_plan_stale_drop", 1));
  EXPECT_TRUE(stop_worker());
  EXPECT_EQ(probes->load(), 1);
  EXPECT_EQ(*game_of_probe, "test-game");
  EXPECT_EQ(worker_scope->events.count("route_plan_stale_drop"), 1u);
}

// The soak's datagrams: 1,024 unless QUORVAN_SOAK_DATAGRAMS names another total (the full run,
// 100,000, is a test of its own: UdpDriverSoak.HundredThousandDatagrams). Even the short run
// passes the driver's 128 capture entries of a scope eight times over, so a capture or a reply
// slot not given back stops the carrying within it.
std::size_t soak_datagrams() {
  if (const char* named = std::getenv("QUORVAN_SOAK_DATAGRAMS")) {
    return std::strtoul(named, nullptr, 10);
  }
  return 1024;
}

// How many datagrams the soak sends between two extensions of the scope's grant: 256 unless
// QUORVAN_SOAK_EXTEND_EVERY names another count. Even the short run extends the grant while its
// datagrams are carried, as the scope's lifecycle does while the game plays; a read holds the
// channel to the driver's remaining time (at most 10 s), which only an extension moves on.
std::size_t soak_extension_interval() {
  if (const char* named = std::getenv("QUORVAN_SOAK_EXTEND_EVERY")) {
    return std::max<std::size_t>(1, std::strtoul(named, nullptr, 10));
  }
  return 256;
}

// The capture source as the worker has it, the flow of every capture it hands over noted.
struct NotedCaptures final : UdpCaptureSource {
  explicit NotedCaptures(std::shared_ptr<UdpCaptureSource> to) : inner(std::move(to)) {}
  base::Result<std::optional<UdpCaptureRead>, ServiceError> read_capture() override {
    auto read = inner->read_capture();
    if (read && *read) {
      std::lock_guard lock(mutex);
      flows.insert((*read)->datagram.flow.key_a);
    }
    return read;
  }
  base::Result<std::optional<UdpCapture>, ServiceError> select_capture_exit(
      const UdpCapture& capture, const UdpExitTag& exit) override {
    return inner->select_capture_exit(capture, exit);
  }
  std::shared_ptr<UdpCaptureSource> inner;
  std::mutex mutex;
  std::set<std::uint64_t> flows;
};

// The driver's scope 11, published for the game on our own driver over its modelled kernel,
// served in this process; the worker's road is laid over the device the service opened on it.
struct PublishedDriverScope {
  PublishedDriverScope() : started(published.start()) {}
  testing_support::DriverPublishedScope published;
  std::string started;
};

// The scope's UDP worker over the real driver: the game's datagrams are classified by the
// engine as the preload library's socket layer would hand them over, captured by the driver,
// read by the service through the device, carried through the test relay's exit and back, and
// the replies injected through the driver to the game's own sockets.
class UdpDriverSoak : public PublishedDriverScope, public UdpWorkerRoad {
 protected:
  // The road's own machine root was named after the driver's: the driver's machine is named
  // again, so that what this process tells the filtering engine (the scope listener's close
  // among it) reaches the engine the driver serves, not an empty root.
  UdpDriverSoak() : UdpWorkerRoad(published.listener.device, published.r.policy) {
    ::setenv(platform::kMachineRootVariable, published.r.machine.root().c_str(), 1);
  }
};

// One game socket on 127.0.0.1, as the engine knows it: the game's process, its port, the
// game's public destination.
struct GameSocket {
  explicit GameSocket(asio::io_context& io)
      : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    query.pid = testing_support::kGamePid;
    query.uid = 1001;
    query.family = 4;
    query.protocol = 17;
    query.local = {127, 0, 0, 1};
    query.local_port = socket.local_endpoint().port();
    const auto to = kGameDestination.ip.ipv4_octets();
    std::copy(to.begin(), to.end(), query.remote.begin());
    query.remote_port = kGameDestination.port;
  }
  udp::socket socket;
  platform::ConnectQuery query;
};

// The game's datagrams from one socket, up to 16 in
// flight: every one is captured, carried and answered with its own echo, delivered to the socket
// as from the destination it was sent to. At the end nothing is left: the captures are all read,
// the game's flow is gone from the engine once its socket closes, the worker's associations and
// relay session are gone with its end, and no descriptor is left open.
// Extends the scope's driver grant by 30 s as a step of its native owner and has the UDP
// capture follow it; the failure's text, empty when it held.
std::string extend_scope_grant(Gen2Scope& driver_scope, Gen2Scope& worker_scope,
                               v1_gen2_control::NativeUdpScope& native_scope) {
  std::string failure;
  run_as_native_owner(driver_scope, [&] {
    auto extended = driver_scope.native.grant->extend(std::chrono::seconds(30));
    if (!extended) {
      failure = extended.error().display();
      return;
    }
    worker_scope.udp_channel.exchange([&](ScopeUdpChannel::Native&) {
      native_scope.follow_renewal(extended->deadline, extended->count);
    });
  });
  return failure;
}

TEST_F(UdpDriverSoak, ThousandsOfDatagramsThroughOneScopeAreAllCarriedAndLeaveNothingBehind) {
  ASSERT_EQ(started, "");
  ASSERT_TRUE(native_scope);
  const std::size_t total = soak_datagrams();
  constexpr std::size_t kInFlight = 16;
  auto& r = published.r;
  auto noted = std::make_shared<NotedCaptures>(
      std::make_shared<DriverUdpCaptureSource>(worker_scope, native_scope));
  auto in = inputs();
  in.source = noted;
  in.capture_scope = std::make_shared<NativeUdpCaptureScope>(native_scope, capture_scope->identity);
  ASSERT_TRUE(start_udp_worker(strand, std::move(in)).ok());

  // The scope's grant kept ahead of the run, as its lifecycle would, and the exchange told of it
  // as the grant's refresh tells it: before the first datagram, after every interval's worth and
  // at least every second. The lifecycle renews the grant each time the account's proof (10 s,
  // renewed in its last 5 s) moves; a read holds the exchange to the driver's remaining time (at
  // most 10 s), so a grant not renewed for 10 s ends the reads.
  const std::size_t interval = soak_extension_interval();
  std::size_t next_extension = 0, extensions = 0;
  auto renew_by = std::chrono::steady_clock::now();
  std::string grant_failure;
  const auto keep_grant = [&](std::size_t sent) {
    if ((sent < next_extension && std::chrono::steady_clock::now() < renew_by) ||
        !grant_failure.empty()) {
      return;
    }
    grant_failure = extend_scope_grant(*published.scope, *worker_scope, *native_scope);
    if (!grant_failure.empty()) return;
    ++extensions;
    next_extension = sent + interval;
    renew_by = std::chrono::steady_clock::now() + 1s;
  };
  keep_grant(0);
  ASSERT_EQ(grant_failure, "");

  GameSocket player(io);
  std::size_t carried = 0;
  std::vector<std::string> failures;
  const auto note_failure = [&](std::string failure) {
    if (failures.size() < 8) failures.push_back(std::move(failure));
  };
  std::optional<std::size_t> warm_descriptors;
  // Sends while fewer than kInFlight wait for their reply; a wait of 10 s with no reply loses
  // every datagram still waiting, and they are reported. The grant is kept while a reply is
  // awaited too.
  run([&]() -> asio::awaitable<bool> {
    namespace wire = platform::classify_wire;
    std::set<std::size_t> waiting;
    std::size_t next = 0;
    std::vector<std::uint8_t> envelope(2048);
    while (next < total || !waiting.empty()) {
      keep_grant(next);
      while (waiting.size() < kInFlight && next < total) {
        const std::string text = "datagram " + std::to_string(next);
        platform::DatagramQuery sent{player.query, 0, {text.begin(), text.end()}};
        if (r.sockets->datagram(sent).kind == platform::ConnectVerdict::Kind::absorb) {
          waiting.insert(next);
        } else {
          note_failure(text + ": not captured");
        }
        ++next;
      }
      if (waiting.empty()) continue;
      boost::system::error_code ec;
      std::size_t got = 0;
      for (int second = 0; second < 10; ++second) {
        keep_grant(next);
        asio::steady_timer limit(co_await asio::this_coro::executor, 1s);
        limit.async_wait([&player](boost::system::error_code waited) {
          if (!waited) player.socket.cancel();
        });
        std::tie(ec, got) = co_await player.socket.async_receive(asio::buffer(envelope), kTuple);
        limit.cancel();
        if (ec != asio::error::operation_aborted) break;
      }
      if (ec) {
        std::string lost = std::to_string(waiting.size()) + " lost: " + ec.message() + ", datagrams";
        for (const auto n : waiting) lost += " " + std::to_string(n);
        note_failure(std::move(lost));
        waiting.clear();
        continue;
      }
      const bool wrapped = got >= wire::kEnvelopeBytes &&
                           std::equal(wire::kEnvelopeTag.begin(), wire::kEnvelopeTag.end(),
                                      envelope.begin());
      const bool from_destination =
          wrapped && base::load_le<std::uint16_t>(envelope.data() + 6) == kGameDestination.port &&
          std::equal(player.query.remote.begin(), player.query.remote.begin() + 4,
                     envelope.begin() + 8);
      const std::string reply =
          wrapped ? std::string(envelope.begin() + wire::kEnvelopeBytes,
                                envelope.begin() + static_cast<std::ptrdiff_t>(got))
                  : std::string();
      constexpr std::string_view kEcho = "echo:datagram ";
      const std::size_t n = reply.starts_with(kEcho)
                                ? std::strtoul(reply.c_str() + kEcho.size(), nullptr, 10)
                                : total;
      if (!from_destination || reply != std::string(kEcho) + std::to_string(n) ||
          waiting.erase(n) == 0) {
        note_failure("answered " + reply);
        continue;
      }
      ++carried;
      if (!warm_descriptors) warm_descriptors = testing_support::open_descriptors();
    }
    co_return true;
  }());
  EXPECT_EQ(carried, total) << ::testing::PrintToString(failures);
  EXPECT_EQ(grant_failure, "");
  // The grant was extended while datagrams were under way, not only before the first.
  if (total > interval) {
    EXPECT_GT(extensions, 1u);
  }

  // The game's socket closes: the engine holds none of its flows any more.
  player.socket.close();
  r.sockets->closed(player.query);
  {
    std::lock_guard lock(noted->mutex);
    EXPECT_EQ(noted->flows.size(), 1u);
    for (const auto flow : noted->flows) {
      EXPECT_FALSE(r.k.wfp.flow_held(flow, platform::filtering::Layer::datagram_data_v4)) << flow;
    }
  }
  // The worker ends with the scope: its associations and its relay session go with it.
  EXPECT_TRUE(stop_worker());
  EXPECT_EQ(associations->association_count(), 0u);
  {
    std::lock_guard lock(handles_mutex);
    EXPECT_EQ(handles.size(), 1u);
    for (const auto& handle : handles) EXPECT_FALSE(handle.check_relay_session_open());
  }
  // Every capture was read: the scope's queue at the driver is empty.
  const auto left = testing::driver_rig::request(r.k, r.file, driver::function::kUdpRead,
                                                 driver::encode(driver::UdpRead{~0ull >> 1, 11}),
                                                 1024, r.self);
  EXPECT_EQ(left.status, 0x8000001Au) << "a capture left unread";
  // The stopped scope is retired as its stop path does it: the driver holds nothing of it (no
  // socket, flow, capture or reply slot), so its drain is done within a second, at most four
  // attempts on the 100 ms doubling schedule.
  testing_support::ScopeRetirementRun retirement;
  const v1_gen2_tcp::BlockingSpawner blocking = [this](std::function<void()> job) {
    asio::post(pool, std::move(job));
    return true;
  };
  // Bounded, so that a drain held by something left over fails the test instead of holding it.
  const bool retired = run([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto retiring = testing_support::retire_published_scope(published.scope, blocking, retirement);
    auto bound = base::pause_for(10s);
    auto either = std::move(retiring) || std::move(bound);
    auto first = co_await std::move(either);
    co_return first.index() == 0;
  }());
  // An attempt still under way when the bound passed ends before the run it writes to.
  if (!retired) pool.join();
  EXPECT_TRUE(retired) << "retirement still busy after " << retirement.attempts << " attempts";
  ASSERT_TRUE(retirement.last.ok()) << retirement.last.error().display();
  EXPECT_LE(retirement.attempts, 4u);
  EXPECT_TRUE(published.scope->native_released.borrow());
  ASSERT_TRUE(warm_descriptors.has_value());
  EXPECT_LE(testing_support::open_descriptors(), *warm_descriptors);
}

// Sends `count` datagrams from `player`, one at a time, each awaited for up to 10 s: how many
// came back as their own echo from the destination they were sent to.
asio::awaitable<std::size_t> echoed_datagrams(testing_support::EngineRig& r, GameSocket& player,
                                              const std::string& name, std::size_t count) {
  namespace wire = platform::classify_wire;
  std::size_t carried = 0;
  std::vector<std::uint8_t> envelope(2048);
  for (std::size_t n = 0; n < count; ++n) {
    const std::string text = name + " " + std::to_string(n);
    platform::DatagramQuery sent{player.query, 0, {text.begin(), text.end()}};
    if (r.sockets->datagram(sent).kind != platform::ConnectVerdict::Kind::absorb) continue;
    asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
    limit.async_wait([&player](boost::system::error_code waited) {
      if (!waited) player.socket.cancel();
    });
    auto [ec, got] = co_await player.socket.async_receive(asio::buffer(envelope), kTuple);
    limit.cancel();
    if (ec || got < wire::kEnvelopeBytes) continue;
    const std::string reply(envelope.begin() + wire::kEnvelopeBytes,
                            envelope.begin() + static_cast<std::ptrdiff_t>(got));
    if (reply == "echo:" + text) ++carried;
  }
  co_return carried;
}

// A live scope whose game opens a second socket while its first is still associated, then
// closes the first and opens a third (a game that restarts): each socket's datagrams are carried
// from the first one, every one answered to the socket that sent it.
TEST_F(UdpDriverSoak, ASecondSocketInALiveScopeIsCarriedFromItsFirstDatagram) {
  ASSERT_EQ(started, "");
  ASSERT_TRUE(native_scope);
  auto& r = published.r;
  auto noted = std::make_shared<NotedCaptures>(
      std::make_shared<DriverUdpCaptureSource>(worker_scope, native_scope));
  auto in = inputs();
  in.source = noted;
  in.capture_scope = std::make_shared<NativeUdpCaptureScope>(native_scope, capture_scope->identity);
  ASSERT_TRUE(start_udp_worker(strand, std::move(in)).ok());
  const auto keep_grant = [&] {
    ASSERT_EQ(extend_scope_grant(*published.scope, *worker_scope, *native_scope), "");
  };
  constexpr std::size_t kEach = 8;
  GameSocket first(io);
  GameSocket second(io);
  keep_grant();
  EXPECT_EQ(run(echoed_datagrams(r, first, "first", kEach)), kEach);
  keep_grant();
  EXPECT_EQ(run(echoed_datagrams(r, second, "second", kEach)), kEach);
  EXPECT_EQ(run(echoed_datagrams(r, first, "first again", kEach)), kEach);
  first.socket.close();
  r.sockets->closed(first.query);
  GameSocket restarted(io);
  keep_grant();
  EXPECT_EQ(run(echoed_datagrams(r, restarted, "restarted", kEach)), kEach);
  {
    std::lock_guard lock(noted->mutex);
    EXPECT_EQ(noted->flows.size(), 3u);
  }
  EXPECT_TRUE(stop_worker());
  EXPECT_EQ(associations->association_count(), 0u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
