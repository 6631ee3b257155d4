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
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "support/gen2_backend.hpp"
#include "support/udp_captures.hpp"
#include "testing/fixture_account_backend.hpp"
#include "testing/fixture_udp_tickets.hpp"
#include "testing/test_relay.hpp"
#include "v1_client_service/udp_capture_retry.hpp"
#include "v1_client_service/udp_carry.hpp"
#include "v1_client_service/udp_path.hpp"
#include "v1_client_service/udp_ticket.hpp"
#include "v1_data_plane/catalog.hpp"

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

// Sends to the game's public destination reach the echo server instead.
class NetworkSender final : public UdpExitSender {
 public:
  NetworkSender(std::shared_ptr<UdpExitSender> inner, at::SocketAddress echo)
      : inner_(std::move(inner)), echo_(echo) {}
  bool send_relay_datagram(std::uint64_t flow, std::uint64_t endpoint,
                           const at::SocketAddress& destination,
                           std::vector<std::uint8_t> payload) override {
    EXPECT_EQ(destination, kGameDestination);
    return inner_->send_relay_datagram(flow, endpoint, echo_, std::move(payload));
  }
  bool check_relay_session_open() const override { return inner_->check_relay_session_open(); }

 private:
  std::shared_ptr<UdpExitSender> inner_;
  at::SocketAddress echo_;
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
    asio::post(io, [this] { echo.close(); });
    guard.reset();
    io.stop();
    thread.join();
  }

  void match_game(at::V1RouteClaims& claims) const {
    claims.matchers_sha256 = dp::digest_process_matchers(game.matchers);
    claims.executable_basenames = dp::collect_distinct_executables(game.matchers);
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

  UdpTicketInputs ticket_inputs() {
    UdpTicketInputs inputs;
    inputs.approved_targets = {"127.0.0.1"};
    inputs.route.profile = {"lr1", "exit-a", "0f8fad5b-d9cb-469f-a165-70867728950e"};
    inputs.game = game;
    inputs.udp_paths = true;
    inputs.ticket_clock = &clock;
    return inputs;
  }
  UdpTicketSource ticket_source() {
    return [this] { return request_udp_ticket(plan, ticket_inputs()); };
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
    auto group = manager.next_udp_session_group();
    ASSERT_TRUE(group.ok());
    binding.session_group = *group;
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

TEST_F(UdpRoad, AStalledPathIsReplacedByAFreshTicket) {
  open_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(send_and_receive("before"), "echo:before");
  const auto first_ticket = tickets.last_session_id();

  // Alone on one path, the session asks for a standby; a further ticket answers it.
  auto status = wait_status([](const auto& s) { return s.path_request.has_value(); });
  ASSERT_TRUE(status.path_request);
  auto answered = run(answer_udp_path_request(exit->handle, status.path_request->seq,
                                              ticket_source(), connector()));
  ASSERT_TRUE(answered.ok()) << answered.error().message;
  const auto second_ticket = tickets.last_session_id();
  ASSERT_NE(second_ticket, first_ticket);
  wait_status([](const auto& s) { return s.recovery_state == "protected"; });

  relay.stall_connections_of(first_ticket);
  status = wait_status([](const auto& s) { return s.failover_count == 1; });
  EXPECT_EQ(status.primary_session_id, second_ticket);
  EXPECT_EQ(send_and_receive("after the stall"), "echo:after the stall");
  EXPECT_EQ(tickets.requests(), 2u);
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
  EXPECT_TRUE(scope.stopping.load());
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

}  // namespace
}  // namespace quorvan::v1_client_service
