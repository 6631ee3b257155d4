#include "client_gui/tasks/gen2_map_ping.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api_types/backend/backend_requests.hpp"
#include "base/json/record.hpp"
#include "client_core/routing/relay_sites.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/fixtures/test_relay.hpp"

namespace quorvan::client_gui {
namespace {

namespace asio = boost::asio;
namespace at = api_types;
namespace cc = client_core;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;
using quorvan::testing::run_coroutine;

constexpr const char* kDestinationProbe = "/v1/gen2/destination-probe";
const at::SocketAddress kGameServer = at::SocketAddress::ipv4({8, 8, 8, 8}, 27015);
// The second relay is reached as the IPv4-mapped form of the same loopback address, so that
// its catalogue entry has an address text of its own.
constexpr const char* kMappedLoopback = "::ffff:7f00:1";

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

at::V1Gen2ServiceDiagnosticEvent injection(std::optional<at::SocketAddress> destination,
                                           std::uint32_t result = 0) {
  at::V1Gen2ServiceDiagnosticEvent event;
  event.kind = "native_udp_injection_ack";
  event.result = result;
  event.destination = destination;
  return event;
}

struct PageLog {
  std::mutex mutex;
  std::vector<at::V1Gen2DiagnosticRequest> asked;
};

// The route service's two pages: the first with its continuation, the second with `events`.
DiagnosticPageReader two_pages(std::shared_ptr<PageLog> log,
                               std::vector<at::V1Gen2ServiceDiagnosticEvent> events) {
  return [log, events](at::Bytes16, at::V1Gen2DiagnosticRequest request)
             -> asio::awaitable<base::Result<at::V1Gen2DiagnosticPage>> {
    std::size_t n = 0;
    {
      std::lock_guard lock(log->mutex);
      log->asked.push_back(request);
      n = log->asked.size();
    }
    at::V1Gen2DiagnosticPage page;
    if (n == 1) {
      page.driver_epoch.fill(7);
      page.native_next = 11;
      page.service.next = 22;
      // Only what came after the first page counts: this address is never probed.
      page.service.events.push_back(injection(at::SocketAddress::ipv4({9, 9, 9, 9}, 27015)));
    } else {
      page.service.events = events;
    }
    co_return page;
  };
}

class Gen2MapPingTest : public ::testing::Test {
 protected:
  Gen2MapPingTest() : account(backend) {
    const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
    auto spawner = [this](std::function<void()> job) {
      asio::post(pool, std::move(job));
      return true;
    };
    auto made = cc::new_client_context({base, base, backend.ca_pem(), spawner}, true);
    EXPECT_TRUE(made) << made.error().message;
    context = std::make_shared<SharedContext>(std::move(*made));

    catalog.sampled_at = unix_now();
    catalog.relays.push_back({"p1", "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1, "127.0.0.1",
                              relay_a.udp_port(), 3, 500});
    catalog.relays.push_back({"p2", "ap", at::PhysicalRelayProbeProtocol::UdpEchoV1,
                              kMappedLoopback, relay_b.udp_port(), 3, 500});
    account.set_catalog(catalog);
    backend.route("POST", kDestinationProbe, [this](const FixtureRequest& r) {
      std::lock_guard lock(grants_mutex);
      grant_requests.push_back(r.body);
      FixtureResponse answer;
      answer.headers["Content-Type"] = "application/json";
      answer.body = base::json::write_json(grants);
      return answer;
    });
  }

  bool sign_in() {
    return run_coroutine(run_sign_in(context->unlocked(), "a@b.c", "pw")).ok();
  }

  // The game's plan: each of the map's ten relays, the first five reached through relay A and
  // the rest through relay B, with the link figures `links`.
  void plan_every_relay(std::vector<at::PhysicalRelayLink> links = {}) {
    account.set_plan_edit([links](at::Gen2InitialRouteResponse& reply) {
      at::Gen2DestinationPlan plan;
      plan.slug = "game-a";
      std::uint32_t n = 0;
      for (const auto& site : cc::relay_sites()) {
        const std::string ip = n < 5 ? "127.0.0.1" : kMappedLoopback;
        plan.candidates.push_back({"game-a", std::string(site.relay_id), "lr1", ip, 10 + n});
        ++n;
      }
      // Not a relay of the map, and an address the catalogue does not know: neither counts.
      plan.candidates.push_back({"game-a", "other-gen2-prod-01", "lr1", "127.0.0.1", 1});
      plan.candidates.push_back({"game-a", "bne-gen2-prod-01", "lr1", "192.0.2.9", 1});
      // A later candidate of the same exit replaces the earlier figure.
      plan.candidates.push_back({"game-a", "fra-gen2-prod-01", "lr1", "127.0.0.1", 99});
      plan.links = links;
      reply.choices.clear();
      reply.plans = {plan};
    });
  }

  Gen2MapPingServices services(std::shared_ptr<PageLog> log,
                               std::vector<at::V1Gen2ServiceDiagnosticEvent> events) {
    Gen2MapPingServices s;
    s.read_page = two_pages(std::move(log), std::move(events));
    return s;
  }

  Gen2DiagnosticTarget target() {
    Gen2DiagnosticTarget t;
    t.service_epoch.fill(3);
    t.request.selection_revision = 4;
    t.request.application.fill(5);
    t.request.scope = 6;
    t.request.limit = 16;
    return t;
  }

  ApiResult<Gen2MapPing> ping(std::optional<Gen2DiagnosticTarget> t, Gen2MapPingServices s) {
    return run_coroutine(gen2_map_ping_task(context, "game-a", std::move(t), std::move(s)));
  }

  std::size_t grants_asked() {
    std::lock_guard lock(grants_mutex);
    return grant_requests.size();
  }

  test::TemporaryMachine machine;
  asio::thread_pool pool{1};
  quorvan::testing::TestRelay relay_a;
  quorvan::testing::TestRelay relay_b;
  FixtureBackend backend;
  FixtureAccountBackend account;
  at::PhysicalRelayProbeCatalogResponse catalog;
  SharedContextHandle context;
  std::mutex grants_mutex;
  std::vector<at::Gen2DestinationProbeGrant> grants;
  std::vector<std::string> grant_requests;
};

TEST_F(Gen2MapPingTest, FillsTheMapsRelaysAndProbesTheGameServerThroughEachGrantedExit) {
  ASSERT_TRUE(sign_in());
  const auto sampled = catalog.sampled_at;
  plan_every_relay({
      {"fra-gen2-prod-01", "sgp-gen2-prod-01", 150, true, sampled + 45},  // 45 s still counts
      {"sgp-gen2-prod-01", "syd-gen2-prod-01", 90, true, sampled - 45},
      {"syd-gen2-prod-01", "mel-gen2-prod-01", 12, true, sampled - 46},   // 46 s does not
      {"mel-gen2-prod-01", "adl-gen2-prod-01", 11, false, sampled},       // unhealthy
      {"adl-gen2-prod-01", "perth-gen2-prod-01", std::nullopt, true, sampled},  // unmeasured
      {"fra-gen2-prod-01", "other-gen2-prod-01", 5, true, sampled},       // not on the map
  });
  auto fra = relay_a.grant_destination_probe("fra-gen2-prod-01", kGameServer.ip, 31);
  auto lax = relay_b.grant_destination_probe("lax-gen2-prod-01", kGameServer.ip, 144);
  lax.endpoint = *at::parse_socket_address(std::string("[") + kMappedLoopback + "]:" +
                                           std::to_string(relay_b.udp_port()));
  // Granted at relay A's endpoint although the catalogue reaches this exit through relay B.
  auto dfw = relay_a.grant_destination_probe("dfw-gen2-prod-01", kGameServer.ip, 77);
  grants = {fra, lax, dfw};
  auto log = std::make_shared<PageLog>();
  // The device reply carries a member the client does not list: it is skipped.
  backend.route("GET", "/v1/gen2/registered-device", [](const FixtureRequest&) {
    FixtureResponse answer;
    answer.headers["Content-Type"] = "application/json";
    answer.body =
        R"({"later":{"x":[1]},"registered_device_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
    return answer;
  });

  auto result = ping(target(), services(log, {injection(kGameServer), injection(kGameServer)}));
  ASSERT_TRUE(result) << result.error().display();

  // Every relay of the map has its estimate; the repeated exit keeps its later figure.
  ASSERT_EQ(result->exit_estimates_ms.size(), 10u);
  std::uint32_t n = 0;
  for (const auto& site : cc::relay_sites()) {
    const std::uint32_t expected = site.relay_id == "fra-gen2-prod-01" ? 99 : 10 + n;
    EXPECT_EQ(result->exit_estimates_ms.at(std::string(site.relay_id)), expected) << site.relay_id;
    ++n;
  }
  const std::map<std::pair<std::string, std::string>, std::uint32_t> links{
      {{"fra-gen2-prod-01", "sgp-gen2-prod-01"}, 150}, {{"sgp-gen2-prod-01", "syd-gen2-prod-01"}, 90}};
  EXPECT_EQ(result->relay_links_ms, links);
  // Each relay's own verified answer; the grant at the wrong endpoint was never probed.
  const std::map<std::string, std::uint16_t> destinations{{"fra-gen2-prod-01", 31},
                                                          {"lax-gen2-prod-01", 144}};
  EXPECT_EQ(result->destination_ms, destinations);

  // The plan asked for the map's ten relays in table order, with the measured latencies.
  auto sent = account.last_request(FixtureAccountBackend::kInitialRoutePlan);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->headers.at("x-quorvan-gen2-udp-paths"), "1");
  EXPECT_EQ(sent->headers.at("authorization"), "Bearer " + account.access_token(1));
  auto body = base::json::read_json<at::Gen2InitialRouteRequest>(sent->body);
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(body->registered_device_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_EQ(body->games.size(), 1u);
  EXPECT_EQ(body->games[0].eligible_exit_relay_ids, gen2_map_relay_ids());
  EXPECT_FALSE(body->client_latencies.empty());

  // The second page continues the first; the grants were asked for the game server through
  // every exit with an endpoint, in name order.
  ASSERT_EQ(log->asked.size(), 2u);
  EXPECT_FALSE(log->asked[0].driver_epoch);
  ASSERT_TRUE(log->asked[1].driver_epoch);
  EXPECT_EQ((*log->asked[1].driver_epoch)[0], 7);
  EXPECT_EQ(log->asked[1].native_after, 11u);
  EXPECT_EQ(log->asked[1].service_after, 22u);
  ASSERT_EQ(grants_asked(), 1u);
  auto asked = base::json::read_json<at::Gen2DestinationProbeRequest>(grant_requests[0]);
  ASSERT_TRUE(asked.ok()) << grant_requests[0];
  EXPECT_EQ(asked->game_slug, "game-a");
  EXPECT_EQ(asked->destination, kGameServer);
  auto exits = gen2_map_relay_ids();
  std::sort(exits.begin(), exits.end());
  EXPECT_EQ(asked->exits, exits);
  EXPECT_NE(grant_requests[0].find("\"destination\":\"8.8.8.8:27015\""), std::string::npos);
}

// Without one game server on the second page the relays are not asked about it; the estimates
// stand.
TEST_F(Gen2MapPingTest, NoSingleRoutableGameServerMeansNoDestinationProbe) {
  ASSERT_TRUE(sign_in());
  plan_every_relay();
  const auto v6 = at::SocketAddress::ipv6({0x26, 0x06, 0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 27015);
  const struct Case {
    const char* what;
    std::vector<at::V1Gen2ServiceDiagnosticEvent> events;
  } cases[] = {
      {"two ports", {injection(kGameServer), injection(at::SocketAddress::ipv4({8, 8, 8, 8}, 27016))}},
      {"IPv6", {injection(v6)}},
      {"port 25", {injection(at::SocketAddress::ipv4({8, 8, 8, 8}, 25))}},
      {"private", {injection(at::SocketAddress::ipv4({192, 168, 1, 2}, 27015))}},
      {"failed injection", {injection(kGameServer, 1)}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    auto result = ping(target(), services(std::make_shared<PageLog>(), c.events));
    ASSERT_TRUE(result) << c.what << ": " << result.error().display();
    EXPECT_EQ(result->exit_estimates_ms.size(), 10u) << c.what;
    EXPECT_TRUE(result->destination_ms.empty()) << c.what;
  }
  // Nor without a page to ask for.
  auto log = std::make_shared<PageLog>();
  auto untargeted = ping(std::nullopt, services(log, {injection(kGameServer)}));
  ASSERT_TRUE(untargeted) << untargeted.error().display();
  EXPECT_EQ(untargeted->exit_estimates_ms.size(), 10u);
  EXPECT_TRUE(log->asked.empty());
  EXPECT_EQ(grants_asked(), 0u);
}

TEST_F(Gen2MapPingTest, AMissingPlanAnEndedSignInOrNoneAtAllEndTheRun) {
  // Not signed in: nothing is asked of the backend.
  auto signed_out = ping(std::nullopt, {});
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().display(), "sign in first");
  EXPECT_EQ(account.requests(FixtureAccountBackend::kRegisteredDevice), 0u);

  ASSERT_TRUE(sign_in());
  account.set_plan_edit([](at::Gen2InitialRouteResponse& reply) {
    reply.plans = {{"game-b", {}, {}, {}}};
  });
  auto missing = ping(std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), kMissingGameRoutePlan);

  // A handle of a sign-in that has since been replaced asks nothing more.
  auto handle = prepare_api_request(context->unlocked());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(sign_in());
  const auto asked_before = account.requests(FixtureAccountBackend::kRegisteredDevice);
  auto stale = run_coroutine(
      run_gen2_map_ping(*handle, "game-a", gen2_map_relay_ids(), std::nullopt, {}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), kMapLoginChanged);
  EXPECT_EQ(account.requests(FixtureAccountBackend::kRegisteredDevice), asked_before);
}

// The catalogue goes by the routing request sender: its 401 rejects the routing access and
// retires the credential, and a run with the same credential asks nothing more, failing with the
// sender's own words rather than a changed login.
TEST_F(Gen2MapPingTest, A401ToTheProbeCatalogueRejectsTheRoutingAccessOnce) {
  ASSERT_TRUE(sign_in());
  plan_every_relay();
  constexpr const char* kProbes = FixtureAccountBackend::kProbeCatalog;
  constexpr const char* kDevice = FixtureAccountBackend::kRegisteredDevice;
  account.set_knobs(kProbes,
                    quorvan::testing::FixtureRouteKnobs::refuse(401, std::nullopt, " token revoked\n"));
  auto handle = prepare_api_request(context->unlocked());
  ASSERT_TRUE(handle);
  const auto credential = std::get<cc::CredentialId>(handle->credential);
  const auto run = [&] {
    return run_coroutine(
        run_gen2_map_ping(*handle, "game-a", gen2_map_relay_ids(), std::nullopt, {}));
  };
  auto refused = run();
  ASSERT_FALSE(refused);
  const auto* rejected = std::get_if<cc::V1AccessRejected>(refused.error().kind());
  ASSERT_NE(rejected, nullptr) << refused.error().display();
  EXPECT_EQ(refused.error().display(), "Quorvan routing access needs renewing (token revoked)");
  EXPECT_EQ(rejected->credential(), credential);
  EXPECT_EQ(context->unlocked().generation_floor->retired_mark(), credential.acquisition + 1);
  EXPECT_EQ(account.requests(kProbes), 1u);
  EXPECT_EQ(account.requests(kDevice), 1u);

  auto again = run();
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::holds_alternative<cc::V1AccessRejected>(*again.error().kind()));
  EXPECT_EQ(again.error().display(),
            "Quorvan routing access needs renewing (this V1 credential was already refused)");
  EXPECT_EQ(account.requests(kProbes), 1u);
  EXPECT_EQ(account.requests(kDevice), 1u);
}

asio::awaitable<bool> finished(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// The window's side: a task per shown game and sign-in, its figures taken in only for the game
// still shown.
TEST(RouteMapFeedTest, EachShownGameGetsOneTaskAndOnlyItsOwnFigures) {
  RouteMapFeed feed;
  RouteMapState state;
  auto context = std::make_shared<SharedContext>(cc::ClientContext{});
  const std::optional<std::string> account = "a@b.c";
  std::vector<asio::awaitable<void>> started;
  asio::io_context io;  // the handles' strand; an abort waits there unrun
  RouteMapStarter start = [&](asio::awaitable<void> task) {
    started.push_back(std::move(task));
    return AbortHandle(std::make_shared<AbortHandle::State>(asio::make_strand(io.get_executor())));
  };
  std::atomic<int> repaints{0};
  auto repaint = [&] { ++repaints; };
  const auto frame = [&] { supervise_route_map(feed, state, context, account, std::nullopt, {}, start, repaint); };

  frame();
  EXPECT_TRUE(started.empty());  // the map shows no game
  state.shown_slug = "game-a";
  state.latencies.client_relay_ms["fra-gen2-prod-01"] = 1;
  frame();
  frame();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(state.latencies.client_relay_ms.empty());  // nothing of another game stays

  // The task here is signed out: it delivers empty maps once, and the frame takes them in.
  EXPECT_TRUE(run_coroutine(finished(std::move(started[0]))));
  EXPECT_EQ(repaints.load(), 1);
  state.latencies.client_relay_ms["fra-gen2-prod-01"] = 1;
  frame();
  EXPECT_TRUE(state.latencies.client_relay_ms.empty());
  EXPECT_EQ(repaints.load(), 2);

  // Another game: a new task, and the earlier game's late figures are not taken.
  state.shown_slug = "game-b";
  frame();
  ASSERT_EQ(started.size(), 2u);
  {
    std::lock_guard lock(feed.delivery->mutex);
    feed.delivery->ping.emplace("game-a", Gen2MapPing{{{"fra-gen2-prod-01", 5}}, {}, {}});
  }
  frame();
  EXPECT_TRUE(state.latencies.client_relay_ms.empty());
  {
    std::lock_guard lock(feed.delivery->mutex);
    feed.delivery->ping.emplace("game-b", Gen2MapPing{{{"fra-gen2-prod-01", 5}}, {}, {}});
  }
  frame();
  EXPECT_EQ(state.latencies.client_relay_ms.at("fra-gen2-prod-01"), 5u);
  EXPECT_EQ(started.size(), 2u);
  // Signed out: nothing runs.
  supervise_route_map(feed, state, context, std::nullopt, std::nullopt, {}, start, repaint);
  EXPECT_FALSE(feed.slug);
}

}  // namespace
}  // namespace quorvan::client_gui
