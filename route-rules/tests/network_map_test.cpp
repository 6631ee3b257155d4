// The account's network map: one mapping for every request that arrives while it runs, the map
// served again while young, the unbound fallback only when no interface got a sample, and the
// store's clearing at sign-in and sign-out.
#include "route_rules/network_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>

#include "base/async_wait.hpp"
#include "testing/fixtures/test_relay.hpp"

namespace quorvan::route_rules {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace at = api_types;
namespace dp = v1_data_plane;

// An adapter that is up, with one address and a gateway. The luid also gives the name, the last
// address octet and the IPv4 index, so two luids never share these as long as they stay below 256.
platform::NetworkAdapter ethernet(std::uint64_t luid) {
  platform::NetworkAdapter a;
  a.luid = luid;
  a.friendly_name = "eth" + std::to_string(luid);
  a.if_type = platform::kIfTypeEthernet;
  a.operational_up = true;
  platform::AdapterIp address;
  address.octets = {10, 0, 0, static_cast<std::uint8_t>(luid)};
  platform::AdapterIp gateway;
  gateway.octets = {10, 0, 0, 1};
  a.unicast = {address};
  a.gateways = {gateway};
  a.ipv4_index = static_cast<std::uint32_t>(luid);
  return a;
}

// Runs requests against a store with made-up adapter listings and measurements. The hooks capture
// this and read the flags below at each call, so a test can change the network's behaviour between
// or during runs. The coroutines run on the test's own thread, inside io.run.
struct NetworkMapRequests : ::testing::Test {
  NetworkMapRequests() {
    // Both targets lead to the same local relay, which answers the fallback's real probes when the
    // made-up interfaces stay silent.
    for (const char* id : {"p1", "p2"}) {
      targets.push_back({id, "eu", at::PhysicalRelayProbeProtocol::UdpEchoV1, "127.0.0.1",
                         relay.udp_port(), 5, 500});
    }
    probing.adapters =
        [this]() -> base::Result<std::vector<platform::NetworkAdapter>, platform::IoError> {
      // An adapter that is there for one listing only: the second.
      if (++listings == 2 && flap_second_listing) {
        auto more = adapters;
        more.push_back(ethernet(44));
        return more;
      }
      return adapters;
    };
    // Each interface answers every target once, unless told to stay silent; a held first
    // measurement waits until it is aborted.
    probing.measure = [this](dp::NetworkInterface interface,
                             std::vector<at::PhysicalRelayProbeTarget> wanted,
                             std::uint64_t sampled_at) -> asio::awaitable<InterfaceMeasurement> {
      // Counted on entry, so a measurement that is aborted later is included.
      const auto call = ++measure_calls;
      if (call == 1 && on_first_measure) {
        // The callback runs before the wait, so whatever it does to the store happens while the
        // mapping is still under way. Nothing else holds the waker, which leaves cancellation or
        // the 30 s limit to end the wait.
        on_first_measure();
        co_await base::wait_notified(std::make_shared<base::Waker>(),
                                     std::chrono::steady_clock::now() + 30s);
      }
      InterfaceMeasurement m;
      m.interface_id = interface.id;
      m.interface_kind = std::string(interface_kind_text(interface.kind));
      for (const auto& target : wanted) {
        at::PhysicalRelayProbeResult r;
        r.probe_id = target.probe_id;
        r.endpoint_ip = target.endpoint_ip;
        r.attempted_samples = 5;
        r.sampled_at = sampled_at;
        // A silent interface still reports its attempts, only without samples; that is the
        // condition for the fallback.
        if (!silent) r.samples.push_back({12, 7, std::string(64, 'a')});
        m.latencies.push_back(std::move(r));
      }
      co_return m;
    };
  }

  // Each call raises the listings count, so an additional call before a request would shift which
  // listing flaps.
  std::vector<dp::NetworkInterface> interfaces() {
    auto listed = dp::enumerate_network_interfaces(probing.adapters);
    EXPECT_TRUE(listed.ok());
    return listed.ok() ? *listed : std::vector<dp::NetworkInterface>{};
  }

  // Key and catalogue time are fixed, so requests from one test ask for the same mapping unless
  // the generation or the interfaces differ.
  asio::awaitable<std::optional<base::Result<NetworkMap>>> ask(std::uint64_t generation) {
    co_return co_await request_network_map(store, generation, targets, 40, "key", interfaces(),
                                           probing);
  }

  // `count` requests started together, all run to their end.
  std::vector<base::Result<NetworkMap>> ask_together(std::size_t count, std::uint64_t generation) {
    std::vector<std::future<std::optional<base::Result<NetworkMap>>>> futures;
    for (std::size_t i = 0; i < count; ++i) {
      // Nothing runs yet: the coroutines wait in io until run, so all of them are started before
      // the first makes progress.
      futures.push_back(asio::co_spawn(io, ask(generation), asio::use_future));
    }
    // An io_context that ran out of work stays stopped, and without the restart a second round's
    // run would return at once.
    io.restart();
    io.run();
    std::vector<base::Result<NetworkMap>> results;
    // After run the futures are ready, so get does not block. The optional is read unchecked: each
    // request must have ended with a result, be it a map or an error.
    for (auto& f : futures) results.push_back(*f.get());
    return results;
  }

  quorvan::testing::TestRelay relay;
  asio::io_context io;
  std::vector<at::PhysicalRelayProbeTarget> targets;
  std::vector<platform::NetworkAdapter> adapters{ethernet(42), ethernet(43)};
  std::atomic<int> measure_calls{0};
  bool silent = false;
  int listings = 0;
  bool flap_second_listing = false;
  std::function<void()> on_first_measure;
  NetworkProbing probing;
  std::shared_ptr<NetworkMapStore> store = std::make_shared<NetworkMapStore>();
};

TEST_F(NetworkMapRequests, EightCallersShareOneMappingAndTheMapServesAgain) {
  auto results = ask_together(8, 0);
  for (const auto& result : results) {
    ASSERT_TRUE(result.ok()) << result.error().message;
    ASSERT_EQ(result->measurements.size(), 2u);
    EXPECT_EQ(result->measurements[0].interface_id, results[0]->measurements[0].interface_id);
    EXPECT_TRUE(result->client_latencies.empty());  // interfaces answered: no fallback
  }
  EXPECT_EQ(measure_calls.load(), 2);  // one measurement per interface, for all eight
  EXPECT_EQ(store->build_sequence, 1u);

  // Key, interfaces and catalogue time are unchanged, so the stored map serves and neither counter
  // moves.
  auto again = ask_together(1, 0);
  ASSERT_TRUE(again[0].ok());
  EXPECT_EQ(measure_calls.load(), 2);
  EXPECT_EQ(store->build_sequence, 1u);
}

TEST_F(NetworkMapRequests, AMapIsReusableForLessThanTwentyFiveSeconds) {
  NetworkMap map;
  map.key = "key";
  map.interfaces = interfaces();
  map.taken_at = std::chrono::steady_clock::time_point{} + 1000h;
  map.sampled_at = 100;
  InterfaceMeasurement group;
  at::PhysicalRelayProbeResult result;
  result.sampled_at = 100;
  group.latencies.push_back(result);
  map.measurements.push_back(group);
  // Just under the limit by both clocks: 24.9 s locally and 24 s by the catalogue. The next line
  // reaches 25 s on both and is refused.
  EXPECT_TRUE(is_network_map_reusable(map, "key", map.taken_at + 24900ms, map.interfaces, 124));
  EXPECT_FALSE(is_network_map_reusable(map, "key", map.taken_at + 25s, map.interfaces, 125));
  EXPECT_FALSE(is_network_map_reusable(map, "other", map.taken_at, map.interfaces, 100));
  // A map taken later than now is refused, not treated as brand new.
  EXPECT_FALSE(is_network_map_reusable(map, "key", map.taken_at - 1ms, map.interfaces, 100));
  auto changed = map.interfaces;
  // The metric alone is enough to make the interfaces differ, although the adapters are the same.
  changed[0].ipv4_metric += 1;
  EXPECT_FALSE(is_network_map_reusable(map, "key", map.taken_at, changed, 100));
}

// Against the new catalogue's time: the backend's clock must have moved on with the map's age,
// no sample may be newer than the catalogue, the oldest less than 25 s old, and there must be one.
TEST_F(NetworkMapRequests, TheBackendsClockDecidesWhetherAYoungMapStillServes) {
  NetworkMap map;
  map.key = "key";
  map.interfaces = interfaces();
  map.taken_at = std::chrono::steady_clock::time_point{} + 1000h;
  map.sampled_at = 100;
  at::PhysicalRelayProbeResult early;
  early.sampled_at = 100;
  at::PhysicalRelayProbeResult late;
  late.sampled_at = 104;
  map.client_latencies = {early, late};
  // Ten local seconds after a map sampled at 100, the catalogue should read 110; the cases below
  // move away from that on both sides. At 104 the later sample is exactly as old as the catalogue,
  // so it is the drift that refuses the map.
  const auto at10 = map.taken_at + 10s;
  struct Case {
    std::uint64_t catalog;
    bool reusable;
  } cases[] = {
      {110, true},  {115, true},  {116, false},  // drift below 6 s only
      {105, true},  {104, false},                // 110 - 104 = 6
      {103, false},                              // a sample newer than the catalogue
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_network_map_reusable(map, "key", at10, map.interfaces, c.catalog), c.reusable)
        << c.catalog;
  }
  // Oldest sample 25 s behind the catalogue by the backend's clock.
  map.sampled_at = 114;
  // With the map's time at 114 the expected catalogue time is 124, so drift is 0 here and 1 s on
  // the next line. The sample from 100 alone decides: 24 s old passes, 25 s old does not.
  EXPECT_TRUE(is_network_map_reusable(map, "key", at10, map.interfaces, 124));
  EXPECT_FALSE(is_network_map_reusable(map, "key", at10, map.interfaces, 125));
  map.client_latencies.clear();
  EXPECT_FALSE(is_network_map_reusable(map, "key", at10, map.interfaces, 110));
}

TEST_F(NetworkMapRequests, ARouteChoiceAsksForAMapYoungerThanEighteenSeconds) {
  at::PhysicalRelayProbeCatalogResponse catalog;
  catalog.relays = targets;
  catalog.sampled_at = 40;
  // The map a request gets, run to its end.
  auto take = [&](bool route_choice) {
    // The coroutine reads its captures by reference, so this lambda and route_choice must stay
    // alive until io.run has returned.
    auto asked = [&]() -> asio::awaitable<std::optional<base::Result<NetworkMap>>> {
      if (route_choice) co_return co_await fresh_network_map(store, 0, catalog, probing);
      co_return co_await obtain_network_map(store, 0, catalog, kNetworkMapReuseAge, probing);
    };
    auto future = asio::co_spawn(io, asked(), asio::use_future);
    io.restart();
    io.run();
    // Tells only that a map came back; whether it was measured or taken from the store shows in
    // build_sequence.
    return future.get()->ok();
  };
  ASSERT_TRUE(take(true));
  ASSERT_EQ(store->build_sequence, 1u);
  // Aged 18 s (the samples are the catalogue's time): the route choice measures again, route
  // control's 25-second entry still takes the stored map.
  store->map->taken_at -= 18s;
  // 40 + 18 keeps the catalogue in step with the local age. Without it the drift check would
  // refuse the map and the two age limits could not be told apart.
  catalog.sampled_at = 58;
  // If the order of the relays counted, the stored map would not fit and the next request would
  // measure again.
  std::reverse(catalog.relays.begin(), catalog.relays.end());  // the same measurement
  ASSERT_TRUE(take(false));
  EXPECT_EQ(store->build_sequence, 1u);
  ASSERT_TRUE(take(true));
  EXPECT_EQ(store->build_sequence, 2u);
}

TEST_F(NetworkMapRequests, ClearingTheCacheDiscardsTheMapAndTheEarlierGeneration) {
  ASSERT_TRUE(ask_together(1, 0)[0].ok());
  // Clearing does two things: it drops the map and moves the generation on from 0, which is what
  // refuses the stale request below.
  clear_account_cache(*store);
  EXPECT_FALSE(store->map);
  const auto generation = read_network_map_generation(*store);
  EXPECT_EQ(generation, 1u);

  auto stale = ask_together(1, 0);
  ASSERT_FALSE(stale[0].ok());
  EXPECT_EQ(stale[0].error().message, kMappingSignedOut);
  // Still the two calls of the first mapping: the stale request was turned away before any
  // measurement.
  EXPECT_EQ(measure_calls.load(), 2);

  auto fresh = ask_together(1, generation);
  ASSERT_TRUE(fresh[0].ok()) << fresh[0].error().message;
  EXPECT_EQ(measure_calls.load(), 4);  // measured anew, not the discarded map
}

TEST_F(NetworkMapRequests, ClearingDuringAMappingEndsItsWaitersAndStoresNothing) {
  // The store is cleared from inside the mapping's first measurement. Requests already waiting end
  // as cancelled, unlike one that arrives with an old generation, which is told it was signed out.
  on_first_measure = [this] { clear_account_cache(*store); };
  auto results = ask_together(3, 0);
  for (const auto& result : results) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, kMappingCancelled);
  }
  EXPECT_FALSE(store->map);
  // The running build must go as well, or a later request could join a mapping that has ended.
  EXPECT_FALSE(store->build);
}

// A request with a different key arrives while the first mapping is held in its measurement. Both
// waiters of the first are cancelled and the store ends up with the newer map.
TEST_F(NetworkMapRequests, AnotherCatalogueReplacesTheRunningMapping) {
  std::future<std::optional<base::Result<NetworkMap>>> other;
  on_first_measure = [this, &other] {
    auto request = [this]() -> asio::awaitable<std::optional<base::Result<NetworkMap>>> {
      co_return co_await request_network_map(store, 0, targets, 40, "other", interfaces(), probing);
    };
    other = asio::co_spawn(io, request(), asio::use_future);
  };
  auto first = ask_together(2, 0);
  for (const auto& result : first) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, kMappingCancelled);
  }
  auto replaced = *other.get();
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(replaced->key, "other");
  // The replaced mapping took a number too, so the second one is 2.
  EXPECT_EQ(store->build_sequence, 2u);
  ASSERT_TRUE(store->map);
  EXPECT_EQ(store->map->key, "other");
}

TEST_F(NetworkMapRequests, AMappingWhoseNetworkChangedIsNeitherStoredNorJoined) {
  flap_second_listing = true;  // the mapping's own listing after measuring sees one more
  auto changed = ask_together(1, 0);
  ASSERT_FALSE(changed[0].ok());
  EXPECT_EQ(changed[0].error().message, kNetworkChanged);
  EXPECT_FALSE(store->map);
  // Neither a map nor a build remains, so the failure cannot reach the next request.
  EXPECT_FALSE(store->build);
  // The same catalogue on the same interfaces again: a mapping of its own.
  auto again = ask_together(1, 0);
  ASSERT_TRUE(again[0].ok()) << again[0].error().message;
  // The failed mapping was number 1; 2 shows that a new one ran.
  EXPECT_EQ(store->build_sequence, 2u);
  EXPECT_TRUE(store->map);
}

TEST_F(NetworkMapRequests, TheUnboundFallbackRunsOnlyWhenNoInterfaceGotASample) {
  silent = true;
  auto silent_map = ask_together(1, 0);
  ASSERT_TRUE(silent_map[0].ok()) << silent_map[0].error().message;
  // Silent interfaces keep their entries, so the fallback's results come beside them and do not
  // replace them.
  EXPECT_EQ(silent_map[0]->measurements.size(), 2u);
  // The default route reaches the test relay on 127.0.0.1.
  ASSERT_EQ(silent_map[0]->client_latencies.size(), 2u);
  // The fallback's results are expected in the order of the targets.
  EXPECT_EQ(silent_map[0]->client_latencies[0].probe_id, "p1");
  EXPECT_FALSE(silent_map[0]->client_latencies[0].samples.empty());
  EXPECT_FALSE(silent_map[0]->client_latencies[1].samples.empty());
}

TEST_F(NetworkMapRequests, AtMostEightInterfacesAreMeasuredAndAllAreCompared) {
  adapters.clear();
  // Luids 20 to 30 make eleven adapters, three more than are measured.
  for (std::uint64_t luid = 20; luid < 31; ++luid) adapters.push_back(ethernet(luid));
  auto result = ask_together(1, 0);
  ASSERT_TRUE(result[0].ok()) << result[0].error().message;
  EXPECT_EQ(measure_calls.load(), 8);
  ASSERT_EQ(result[0]->measurements.size(), 8u);
  // The map keeps all eleven, so the reuse check can notice a change in an interface that was not
  // measured.
  EXPECT_EQ(result[0]->interfaces.size(), 11u);
  const auto listed = interfaces();
  // The eighth measurement belongs to the eighth listed interface, so the listing's order decides
  // which are measured.
  EXPECT_EQ(result[0]->measurements[7].interface_id, listed[7].id);
}

}  // namespace
}  // namespace quorvan::route_rules
