/*
 * Runs backend_udp_path_request from start to finish against local doubles: an account backend
 * that serves the probe catalogue, a path backend that answers the posted request with a ticket
 * built from claims(), and a relay that answers UDP probes. The interface list and the
 * per-interface measurement are injected through `probing`, so a test can count them, change the
 * list in mid-request or hold the first measurement open. Coroutines run on one io thread while
 * the test thread blocks on futures. A NetworkMapStore passed to several requests is the state
 * they share, and its build_sequence shows how many mappings were started on it.
 */
#include "v1_client_service/udp_path_request.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "base/async_wait.hpp"
#include "v1_client_service/host_port_double.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/fixtures/fixture_udp_paths.hpp"
#include "testing/fixtures/test_relay.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
namespace at = api_types;
namespace dp = v1_data_plane;
using namespace std::chrono_literals;
using Fixtures = quorvan::testing::FixtureAccountBackend;

// The same id goes into the ticket claims, the request body and the session's route profile, so an
// offer agrees with its request unless a test edits the claims.
constexpr const char* kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Adapters made here differ only in luid and in the name derived from it; address, gateway and
// index are the same, so ethernet(42) and ethernet(43) are two interfaces by luid alone.
platform::NetworkAdapter ethernet(std::uint64_t luid) {
  platform::NetworkAdapter a;
  a.luid = luid;
  a.friendly_name = "eth" + std::to_string(luid);
  a.if_type = platform::kIfTypeEthernet;
  a.operational_up = true;
  platform::AdapterIp address;
  address.octets = {10, 0, 0, 10};
  platform::AdapterIp gateway;
  gateway.octets = {10, 0, 0, 1};
  a.unicast = {address};
  a.gateways = {gateway};
  a.ipv4_index = 3;
  return a;
}

// Keeps the order of the ids it is given. Every target has the same address and port, so results
// can be told apart only by probe id.
at::PhysicalRelayProbeCatalogResponse catalog_of(std::vector<std::string> probe_ids,
                                                 std::uint16_t port) {
  at::PhysicalRelayProbeCatalogResponse catalog;
  catalog.sampled_at = 5;
  for (auto& id : probe_ids) {
    // The id is moved out of the by-value parameter, which is not read again afterwards.
    catalog.relays.push_back({std::move(id), "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1,
                              "127.0.0.1", port, 5, 500});
  }
  return catalog;
}

// Member order matters here. The relay and the backend come before the doubles built on them, and
// the thread comes last because io.run() starts at once and must find every other member
// constructed. Hooks such as on_adapters and on_first_measure run on the io thread, so they must
// not block on another request.
struct UdpPathRequest : ::testing::Test {
  UdpPathRequest()
      : account(backend),
        paths(
            backend, relay, [this] { return claims(); }, "93.184.216.10:443") {
    // The plan joins this session to the address and CA of the same backend object that `account`
    // and `paths` are set up on.
    plan.session = HostPortDouble::open_session(5min);
    // Both names return at the front of the account_id that claims() writes; the wrong-account
    // case changes the first of them.
    plan.session->session.backend_binding.account = "acct-1";
    plan.session->session.backend_binding.device = "device-1";
    plan.backend = HostPortDouble::backend_at(backend.host(), backend.port(), backend.ca_pem());
    // p2 is listed before p1, so a posted body that shows p1 first proves that the mapping sorted
    // the targets.
    account.set_catalog(catalog_of({"p2", "p1"}, relay.udp_port()));
    probing.adapters =
        [this]() -> base::Result<std::vector<platform::NetworkAdapter>, platform::IoError> {
      // Calls are numbered from 1. The hook runs before the list is copied into the result, so a
      // hook that clears `adapters` already affects the call it was invoked for.
      const auto call = ++adapter_calls;
      if (on_adapters) on_adapters(call);
      return adapters;
    };
    probing.measure = [this](dp::NetworkInterface interface,
                             std::vector<at::PhysicalRelayProbeTarget> targets,
                             std::uint64_t sampled_at) {
      return fake_measure(std::move(interface), std::move(targets), sampled_at);
    };
  }
  ~UdpPathRequest() override {
    // The thread uses nearly every member, so it has to be joined before any of them is destroyed.
    // Releasing the guard and stopping the context makes run() return even if a coroutine is still
    // waiting; without the join, destroying the thread object would terminate the process.
    guard.reset();
    io.stop();
    thread.join();
  }

  // Builds the ticket claims from the same `game` that session() hands to the request, so digest
  // and executable names match. claims_edit is applied last and can therefore override any field;
  // it is read on each call, so a test may set it long after construction.
  at::V1RouteClaims claims() const {
    auto c = quorvan::testing::test_route_claims();
    c.account_id = "acct-1.device-1@gen2.quorvan";
    c.device_id = kDevice;
    c.game_slug = game.game_slug;
    c.logical_route = "lr1";
    c.path = {"exit-a"};
    c.matchers_sha256 = dp::digest_process_matchers(game.matchers);
    c.executable_basenames = dp::collect_distinct_executables(game.matchers);
    if (claims_edit) claims_edit(c);
    return c;
  }

  // Every target answered once in 12 ms; the first call waits for `release` when asked to.
  asio::awaitable<route_rules::InterfaceMeasurement> fake_measure(
      dp::NetworkInterface interface, std::vector<at::PhysicalRelayProbeTarget> targets,
      std::uint64_t sampled_at) {
    const auto call = ++measure_calls;
    // Only the first measurement is ever held. A later one, such as that of a replacing mapping,
    // runs straight through even while hold_first is still set.
    if (call == 1 && hold_first) {
      // Called before the wait begins, so a test can act at a moment when the mapping is known to
      // be running.
      if (on_first_measure) on_first_measure();
      try {
        // The 30 s limit bounds the wait in case a test never notifies `release`.
        co_await base::wait_notified(release, std::chrono::steady_clock::now() + 30s);
      } catch (const boost::system::system_error&) {
        // Records the abort and throws on, so the mapping still sees the cancellation as it would
        // from a real measurement.
        first_aborted = true;
        throw;
      }
    }
    route_rules::InterfaceMeasurement m;
    m.interface_id = interface.id;
    m.interface_kind = std::string(route_rules::interface_kind_text(interface.kind));
    for (const auto& target : targets) {
      at::PhysicalRelayProbeResult r;
      r.probe_id = target.probe_id;
      r.endpoint_ip = target.endpoint_ip;
      r.samples.push_back({12, 7, std::string(64, 'a')});
      r.attempted_samples = 5;
      r.sampled_at = sampled_at;
      m.latencies.push_back(std::move(r));
    }
    co_return m;
  }

  // Leaves interface_measurements and client_latencies unset. Whatever posted() later finds in
  // them was put there by the request under test.
  PreparedPathRequest prepared(std::string endpoint = std::string(kOptimizePath)) const {
    PreparedPathRequest request;
    request.endpoint = std::move(endpoint);
    request.body.primary_session_id = "udp-path-0";
    request.body.session_group = "group-1";
    request.body.device_id = kDevice;
    request.body.game_slug = game.game_slug;
    request.body.destination_region_id = "eu";
    request.body.measurement_context_id = "ctx-1";
    return request;
  }
  UdpPathSession session() {
    UdpPathSession s;
    // Must agree with logical_route, path and device_id in claims(), since the offer is checked
    // against this profile.
    s.route.profile = {"lr1", "exit-a", kDevice};
    s.game = game;
    // A pointer into the fixture: the session must not outlive it.
    s.ticket_clock = &clock;
    return s;
  }
  // Wrapped for the future, which needs a value it can make empty.
  asio::awaitable<std::optional<base::Result<CheckedPathOffer>>> ask(
      std::string endpoint, std::shared_ptr<route_rules::NetworkMapStore> on) {
    // The coroutine starts only after co_spawn has queued it, so its parameters are taken by value
    // and live in its frame. References to the caller's temporaries could dangle by then.
    auto prepared_request = prepared(std::move(endpoint));
    auto checked = session();
    co_return co_await backend_udp_path_request(plan, std::move(prepared_request), std::move(on),
                                                std::move(checked), probing);
  }
  base::Result<CheckedPathOffer> run(std::string endpoint,
                                     std::shared_ptr<route_rules::NetworkMapStore> on) {
    // Blocks the calling thread until the coroutine ends, so it belongs on the test thread. From a
    // hook it would deadlock, because the hook occupies the one thread that could finish the work.
    // The leading star unwraps the optional that ask() adds.
    return *asio::co_spawn(strand, ask(std::move(endpoint), std::move(on)), asio::use_future).get();
  }
  PathRequestBody posted(std::size_t index) const {
    const auto all = paths.requests();
    // ASSERT macros need a function returning void, so failures are recorded with EXPECT and an
    // empty body is returned to let the test go on.
    EXPECT_LT(index, all.size());
    if (index >= all.size()) return {};
    auto body = base::json::read_json<PathRequestBody>(all[index].body);
    EXPECT_TRUE(body.ok()) << all[index].body;
    return body.ok() ? *body : PathRequestBody{};
  }

  quorvan::testing::TestRelay relay;
  quorvan::testing::FixtureBackend backend;
  Fixtures account;
  // Feeds both claims() and session(); changing it changes the two sides together.
  dp::SessionApplication game{"test-game", {at::ProcessMatcher{"game.exe", {}, {}, {}, {}, {}}}};
  std::function<void(at::V1RouteClaims&)> claims_edit;
  quorvan::testing::FixtureUdpPaths paths;
  Gen2AccountBackend plan;
  dp::TicketClock clock;
  std::vector<platform::NetworkAdapter> adapters{ethernet(42)};
  std::function<void(int)> on_adapters;
  // The counters are raised on the io thread and read from the test thread, hence atomic.
  std::atomic<int> adapter_calls{0};
  std::atomic<int> measure_calls{0};
  bool hold_first = false;
  std::function<void()> on_first_measure;
  std::shared_ptr<base::Waker> release = std::make_shared<base::Waker>();
  std::atomic<bool> first_aborted{false};
  route_rules::NetworkProbing probing;
  asio::io_context io;
  // Keeps io.run() from returning while no request is pending, for instance between two run()
  // calls in one test.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  // One thread: the requests and the mapping tasks interleave only at their waits.
  std::thread thread{[this] { io.run(); }};
};

// The match is exact: a trailing letter, a leading slash or a capital V is enough for a refusal.
// Recovery gets half the time of the other two endpoints, 6 s against 12 s.
TEST(UdpPathDeadline, OnlyTheThreeEndpointsAreAccepted) {
  struct Case {
    const char* endpoint;
    std::optional<std::chrono::seconds> deadline;
  };
  const std::vector<Case> cases = {
      {"v1/routes/optimize", 12s},
      {"v1/routes/standby", 12s},
      {"v1/routes/recover", 6s},
      {"v1/routes/recovers", {}},
      {"/v1/routes/recover", {}},
      {"V1/routes/optimize", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto deadline = path_request_deadline(c.endpoint);
    if (c.deadline) {
      ASSERT_TRUE(deadline.ok()) << c.endpoint;
      EXPECT_EQ(*deadline, *c.deadline) << c.endpoint;
    } else {
      ASSERT_FALSE(deadline.ok()) << c.endpoint;
      EXPECT_EQ(deadline.error().message, kInvalidPathEndpoint) << c.endpoint;
    }
  }
}

// The endpoint is checked before anything else goes out, so neither the catalogue nor the path
// backend sees a request.
TEST_F(UdpPathRequest, AnInvalidEndpointSendsNothing) {
  auto cell = std::make_shared<route_rules::NetworkMapStore>();
  auto result = run("v1/routes/recovers", cell);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, kInvalidPathEndpoint);
  EXPECT_EQ(account.requests(Fixtures::kProbeCatalog), 0u);
  EXPECT_TRUE(paths.requests().empty());
}

TEST_F(UdpPathRequest, TheMapIsMeasuredOnceAndServesTheNextRequest) {
  auto cell = std::make_shared<route_rules::NetworkMapStore>();
  auto first = run(std::string(kOptimizePath), cell);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->offer.ticket.claims.session_id, "udp-path-1");
  EXPECT_FALSE(first->interface);  // the offer names no interface: the default route

  const auto requests = paths.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/routes/optimize");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer bearer-1");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // Looks at the raw text, because a parsed body need not tell whether the key was present.
  EXPECT_EQ(requests[0].body.find("route_set_id"), std::string::npos);
  auto body = posted(0);
  EXPECT_EQ(body.measurement_context_id, "ctx-1");
  ASSERT_EQ(body.interface_measurements.size(), 1u);
  const auto listed = dp::enumerate_network_interfaces(probing.adapters);
  ASSERT_TRUE(listed.ok());
  // The expected id is computed from the adapter list with the same function the data plane
  // offers, so the test does not fix its format.
  EXPECT_EQ(body.interface_measurements[0].interface_id, listed->front().id);
  EXPECT_EQ(body.interface_measurements[0].interface_kind, "Ethernet");
  // The mapping measures the targets in probe id order.
  ASSERT_EQ(body.interface_measurements[0].latencies.size(), 2u);
  EXPECT_EQ(body.interface_measurements[0].latencies[0].probe_id, "p1");
  EXPECT_EQ(body.interface_measurements[0].latencies[1].probe_id, "p2");
  // Measurements go under the interfaces or under client_latencies; with one interface listed, the
  // second stays empty.
  EXPECT_TRUE(body.client_latencies.empty());

  auto second = run(std::string(kStandbyPath), cell);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(measure_calls.load(), 1);
  EXPECT_EQ(cell->build_sequence, 1u);
  ASSERT_EQ(paths.requests().size(), 2u);
  EXPECT_EQ(paths.requests()[1].target, "/v1/routes/standby");
  EXPECT_EQ(posted(1).interface_measurements.size(), 1u);

  // Another interface list is another map.
  adapters.push_back(ethernet(43));
  // The previous run() has returned, so no coroutine was reading `adapters` while it changed.
  auto third = run(std::string(kRecoverPath), cell);
  ASSERT_TRUE(third.ok()) << third.error().message;
  // Both interfaces are measured afresh, not just the added one: 1 + 2 = 3 measurements, but only
  // one more build.
  EXPECT_EQ(measure_calls.load(), 3);
  EXPECT_EQ(cell->build_sequence, 2u);
  EXPECT_EQ(posted(2).interface_measurements.size(), 2u);
}

TEST_F(UdpPathRequest, RequestsArrivingTogetherShareOneMapping) {
  auto cell = std::make_shared<route_rules::NetworkMapStore>();
  hold_first = true;
  // The second request lists the interfaces right before it joins the running mapping, with no
  // wait in between: the mapping is released only after that.
  on_adapters = [this](int call) {
    // Call 1 belongs to the request that starts the mapping, call 2 to the one that joins it.
    if (call == 2) release->notify();
  };
  auto a = asio::co_spawn(strand, ask(std::string(kOptimizePath), cell), asio::use_future);
  auto b = asio::co_spawn(strand, ask(std::string(kStandbyPath), cell), asio::use_future);
  auto first = *a.get();
  auto second = *b.get();
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(second.ok()) << second.error().message;
  // One measurement and one build serve two posted requests, and joining did not abort the holder.
  EXPECT_EQ(measure_calls.load(), 1);
  EXPECT_EQ(cell->build_sequence, 1u);
  EXPECT_FALSE(first_aborted.load());
  EXPECT_EQ(paths.requests().size(), 2u);
}

TEST_F(UdpPathRequest, AnotherCatalogueReplacesTheRunningMapping) {
  auto cell = std::make_shared<route_rules::NetworkMapStore>();
  hold_first = true;
  std::future<std::optional<base::Result<CheckedPathOffer>>> replacing;
  // While the first mapping runs, the catalogue changes by one target and a second request
  // arrives with it.
  on_first_measure = [&] {
    account.set_catalog(catalog_of({"p1", "p3"}, relay.udp_port()));
    // Spawned, not run(): this hook executes on the io thread, which has to stay free to carry
    // both requests.
    replacing = asio::co_spawn(strand, ask(std::string(kStandbyPath), cell), asio::use_future);
  };
  auto first = run(std::string(kOptimizePath), cell);
  // The request whose mapping was replaced is not moved over to the new one; it ends with an error
  // and posts nothing, which is why only one request is counted below.
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, route_rules::kMappingCancelled);
  // Assigned on the io thread before the first request could fail, so it is valid once run() has
  // returned.
  auto second = *replacing.get();
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_TRUE(first_aborted.load());
  // The cancelled build counts too: 1 for the held mapping, 2 for its replacement.
  EXPECT_EQ(cell->build_sequence, 2u);
  ASSERT_EQ(paths.requests().size(), 1u);
  EXPECT_EQ(posted(0).interface_measurements.at(0).latencies.at(1).probe_id, "p3");
}

TEST_F(UdpPathRequest, ASignOutBeforeTheCellLookupEndsTheRequest) {
  auto cell = std::make_shared<route_rules::NetworkMapStore>();
  // Clears the cell while the request is listing interfaces, so the request is already under way
  // when the account's data disappears. It must fail rather than start a mapping for an account
  // that has signed out.
  on_adapters = [&](int) { route_rules::clear_account_cache(*cell); };
  auto result = run(std::string(kOptimizePath), cell);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, route_rules::kMappingSignedOut);
  EXPECT_EQ(measure_calls.load(), 0);
  EXPECT_TRUE(paths.requests().empty());
}

// With no interface to bind to, the targets are probed for real over the default route and the
// results go into client_latencies. The injected measurement is bypassed, so its counter stays at
// 0, and a null cell is accepted.
TEST_F(UdpPathRequest, WithoutCellOrInterfaceTheDefaultRouteIsMeasured) {
  adapters.clear();
  account.set_catalog(catalog_of({"p1"}, relay.udp_port()));
  auto result = run(std::string(kOptimizePath), nullptr);
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto body = posted(0);
  EXPECT_TRUE(body.interface_measurements.empty());
  ASSERT_EQ(body.client_latencies.size(), 1u);
  EXPECT_EQ(body.client_latencies[0].probe_id, "p1");
  // The test relay answers its probes on 127.0.0.1.
  EXPECT_FALSE(body.client_latencies[0].samples.empty());
  EXPECT_EQ(measure_calls.load(), 0);
}

TEST_F(UdpPathRequest, TheOfferedInterfaceMustStillExist) {
  const auto listed = dp::enumerate_network_interfaces(probing.adapters);
  ASSERT_TRUE(listed.ok());
  const auto id = listed->front().id;
  // Makes the backend's offer name this interface; without it the offer leaves the interface
  // empty, meaning the default route.
  paths.set_interface_id(id);
  auto cell = std::make_shared<route_rules::NetworkMapStore>();
  auto kept = run(std::string(kOptimizePath), cell);
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  ASSERT_TRUE(kept->interface);
  // The id in the offer is resolved against the listed interfaces, and the matching one is
  // returned with the offer.
  EXPECT_EQ(kept->interface->id, id);
  EXPECT_EQ(kept->offer.interface_id, id);

  // Listed for the request and the map, gone once the reply is in.
  on_adapters = [this](int) {
    if (measure_calls.load() > 0) adapters.clear();
  };
  auto gone = run(std::string(kOptimizePath), cell);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, kOfferedInterfaceGone);
}

// The cases run in order on one cell, and each arrange() first undoes the setting of the case
// before it. The ended proof comes last, as nothing restores it.
TEST_F(UdpPathRequest, RefusalsAndOfferFaultsPassThrough) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expect_prefix;
  };
  const std::vector<Case> cases = {
      {"backend refusal", [this] { paths.set_refusal(403); }, "control plane refused (403)"},
      {"ticket for another account",
       [this] {
         paths.set_refusal(std::nullopt);
         claims_edit = [](at::V1RouteClaims& c) { c.account_id = "acct-2.device-1@gen2.quorvan"; };
       },
       "UDP ticket account/device/route/physical exit changed"},
      {"proof ended",
       [this] {
         claims_edit = nullptr;
         plan.session->session.set_proof_deadline(std::chrono::steady_clock::now());
       },
       ""},
  };
  auto cell = std::make_shared<route_rules::NetworkMapStore>();
  for (const auto& c : cases) {
    c.arrange();
    auto result = run(std::string(kOptimizePath), cell);
    ASSERT_FALSE(result.ok()) << c.name;
    if (!c.expect_prefix.empty()) {
      EXPECT_TRUE(result.error().message.starts_with(c.expect_prefix))
          << c.name << ": " << result.error().message;
    }
  }
  // A failed request leaves the stored map for the next one.
  EXPECT_EQ(measure_calls.load(), 1);
}

}  // namespace
}  // namespace quorvan::v1_client_service
