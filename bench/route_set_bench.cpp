// Route set decisions at their bounds (4,096 destinations, 8,192 flows) and location lookups
// over an index of 10 million ranges. Each selection and observation takes the route set lock
// once, so the time per call is the time under the lock.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <random>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "v1_data_plane/routing/location_index.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::v1_data_plane;

// Fills a route set to its bounds using sessions and routing that answer with fixed values, then
// times three operations on it; a fourth benchmark times location lookups in an index generated in
// memory. Each route set benchmark builds its own set before its timed loop, so changes made by
// one do not reach another. The filling code and the benchmarks derive addresses, group keys and
// flow ids by the same arithmetic, and that is what makes a destination known or new to the set.
class BenchSession final : public ExitSession {
 public:
  std::string session_text() const override { return "bench"; }
  bool command_channel_closed() const override { return false; }
  ExitSessionStatus snapshot_session_status() const override { return {"ready", 1, false, {}}; }
  std::vector<ExitObservation> drain_session_observations() override { return {}; }
  bool try_send_preferences_changed(bool) override { return true; }
  void stop_tasks() override {}
  void close_in_background() override {}
};

// Chooses the first ready region, as cheaply as a routing index can answer.
class BenchRouting final : public RouteRouting {
 public:
  bool region_allowed(std::string_view) const override { return true; }
  bool is_automatic() const override { return true; }
  std::optional<std::string> default_exit_region() const override { return std::nullopt; }
  std::optional<std::string> region_alias(std::string_view) const override { return std::nullopt; }
  bool routes_by_exit_relay() const override { return false; }
  bool needs_direct_probe(const api_types::IpAddress&, std::uint64_t) const override {
    return false;
  }
  // The set is ordered, so with the five groups of full_route_set ready the answer is "ams". An
  // empty set gives no choice, which also keeps begin() from being dereferenced at the end.
  std::optional<RouteChoice> choose_route(const api_types::IpAddress&,
                                          const std::set<std::string>& ready,
                                          const std::set<std::string>*, RouteInstant,
                                          float) override {
    if (ready.empty()) return std::nullopt;
    return RouteChoice{*ready.begin(), {}, 7};
  }
  RouteEstimate choice_for_region(const api_types::IpAddress&, std::string_view) const override {
    return {};
  }
  std::vector<std::string> choose_prepare_regions(const std::set<std::string>&, std::size_t,
                                                  RouteInstant) override {
    return {};
  }
  bool may_prewarm_region(std::string_view, RouteInstant) const override { return false; }
  void block_region(std::string_view, RouteInstant) override {}
  void unblock_region(std::string_view) override {}
  void record_region_path_sample(std::string_view, std::optional<double>) override {}
  void update_destination_evidence(const api_types::IpAddress&, std::string_view, float,
                                   std::uint8_t, std::uint64_t) override {}
  void record_direct_measurement(const api_types::IpAddress&, double, std::uint64_t) override {}
  void prune_routing_evidence(std::uint64_t) override {}
  LocationStatus location_status() const override { return {}; }
  EvidenceStore snapshot_evidence() const override { return {}; }
};

// Spreads the low 24 bits of n over the last three octets, so values below 2^24 give distinct
// addresses: 4097 is 0x1001 and becomes 100.0.16.1.
api_types::IpAddress address_of(std::uint32_t n) {
  api_types::IpAddress address;
  address.octets[0] = 100;
  address.octets[1] = static_cast<std::uint8_t>(n >> 16);
  address.octets[2] = static_cast<std::uint8_t>(n >> 8);
  address.octets[3] = static_cast<std::uint8_t>(n);
  return address;
}

constexpr std::uint32_t kDestinations = 4096;
constexpr std::uint64_t kFlows = 8192;

// A route set at its bounds: five ready groups, 4,096 bound destinations, 8,192 flows.
std::shared_ptr<RouteSet> full_route_set() {
  RouteSetConfig config;
  config.routing = std::make_unique<BenchRouting>();
  auto route_set = create_route_set(std::move(config));
  const std::vector<std::string> keys = {"ams", "fra", "lon", "par", "waw"};
  {
    // The lock is held only to the end of this block, because record_destination_observation below
    // takes it itself.
    auto locked = route_set->lock();
    // One reading of the clock serves all groups and destinations, so they share the same instant.
    auto now = route_set->clock->now();
    for (const auto& key : keys) {
      request_exit_group(locked.state, key, std::nullopt, now, GroupTrigger::destination,
                         *route_set->clock);
      set_group_ready(locked.state, key, std::make_shared<BenchSession>(), key, key, now);
    }
    for (std::uint32_t i = 0; i < kDestinations; ++i) {
      // Destinations go round the five keys: number 7 goes to keys[2], "lon". As 4096 is 5 * 819 +
      // 1, "ams" gets 820 and the others 819.
      attach_destination(locked.state, address_of(i), RouteChoice{keys[i % keys.size()], {}, 7},
                         now);
    }
  }
  for (std::uint64_t id = 0; id < kFlows; ++id) {
    // Each destination gets two flows, 4096 apart. Flow 4099 falls on destination 3, whose key is
    // "par", the group it was attached to above. Both flows of a destination have the same low
    // bit, since 4096 is even.
    auto destination = static_cast<std::uint32_t>(id % kDestinations);
    record_destination_observation(*route_set, id, keys[destination % keys.size()],
                                   address_of(destination), static_cast<std::uint8_t>(id & 1));
  }
  return route_set;
}

void BM_SelectKnownDestination(benchmark::State& state) {
  auto route_set = full_route_set();
  std::uint32_t i = 0;
  for (auto _ : state) {
    // The counter may wrap without disturbing the cycle, because 2^32 is a multiple of 4096.
    auto outcome = select_exit_group_for_destination(*route_set, address_of(i++ % kDestinations));
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_SelectKnownDestination);

// A destination the route set has not seen: the whole selection runs, then the destination is
// forgotten again. One bound destination is dropped first, since a full affinity table refuses
// every new destination.
void BM_SelectNewDestination(benchmark::State& state) {
  auto route_set = full_route_set();
  // The temporary lock lasts until the end of this statement, so it is free again before the first
  // selection.
  route_set->lock()->affinity.exact_keys.erase(address_of(0));
  auto fresh = address_of(kDestinations + 1);
  for (auto _ : state) {
    auto outcome = select_exit_group_for_destination(*route_set, fresh);
    // Without this check a refusal would be timed as if it were a full selection.
    if (!std::holds_alternative<ExitAssignment>(outcome)) {
      state.SkipWithError("a new destination was not assigned");
      return;
    }
    state.PauseTiming();
    {
      // The address must leave the affinity table, or the next pass would time a known
      // destination. The other three tables are cleared of it too, so that passes start alike. The
      // inner block gives the lock back before timing resumes.
      auto locked = route_set->lock();
      locked->affinity.exact_keys.erase(fresh);
      locked->affinity_choices.erase(fresh);
      locked->first_contacts.erase(fresh);
      locked->destination_attached_at.erase(fresh);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SelectNewDestination);

void BM_ObserveDestination(benchmark::State& state) {
  auto route_set = full_route_set();
  const std::vector<std::string> keys = {"ams", "fra", "lon", "par", "waw"};
  std::uint64_t id = 0;
  for (auto _ : state) {
    // Ids wrap at 8192, so each call repeats a flow, key and address that full_route_set has
    // already recorded.
    auto flow = id++ % kFlows;
    auto destination = static_cast<std::uint32_t>(flow % kDestinations);
    record_destination_observation(*route_set, flow, keys[destination % keys.size()],
                                   address_of(destination), static_cast<std::uint8_t>(flow & 1));
  }
}
BENCHMARK(BM_ObserveDestination);

// Ten million IPv4 ranges of 200 addresses, 400 apart.
constexpr std::uint32_t kRanges = 10'000'000;
// The same value is written into the index header, given to the loader and passed with each
// lookup.
constexpr std::uint64_t kRelease = 1'800'000'000;

// Built on the first call and kept for the life of the process, since the benchmark function may
// be entered several times. The buffer takes 160,000,024 bytes: a 24-byte header and 16 bytes for
// each range.
const std::vector<std::uint8_t>& ten_million_ranges() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(24 + 16 * static_cast<std::size_t>(kRanges));
    std::memcpy(b.data(), "QVNGEO01", 8);
    // The release at byte 8 and the count at byte 16 are stored lowest byte first. Bytes 20 to 23
    // keep the zero the vector gave them.
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(kRelease >> (8 * i));
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<std::uint8_t>(kRanges >> (8 * i));
    auto lat = std::bit_cast<std::uint32_t>(48.1f);
    auto lon = std::bit_cast<std::uint32_t>(11.5f);
    for (std::uint32_t r = 0; r < kRanges; ++r) {
      auto* record = b.data() + 24 + 16 * static_cast<std::size_t>(r);
      // Range 0 covers 1 to 200 and range 1 covers 401 to 600, so the ranges ascend without
      // overlap. The last one ends at 3,999,999,800, which still fits in 32 bits.
      std::uint32_t first = r * 400 + 1;
      std::uint32_t last = first + 199;
      for (int i = 0; i < 4; ++i) {
        // Addresses are stored highest byte first, unlike the header numbers and the coordinates:
        // 401 becomes 0, 0, 1, 145.
        record[i] = static_cast<std::uint8_t>(first >> (24 - 8 * i));
        record[4 + i] = static_cast<std::uint8_t>(last >> (24 - 8 * i));
        record[8 + i] = static_cast<std::uint8_t>(lat >> (8 * i));
        record[12 + i] = static_cast<std::uint8_t>(lon >> (8 * i));
      }
    }
    return b;
  }();
  return bytes;
}

void BM_LookupLocation(benchmark::State& state) {
  const auto& bytes = ten_million_ranges();
  // The loader is given the digest of these exact bytes, so it is computed after the buffer is
  // complete. Hashing and loading both stay outside the timed loop.
  auto digest = platform::sha256(std::span<const std::uint8_t>(bytes));
  auto index = load_location_index(bytes, base::hex_encode(digest), kRelease);
  if (!index.ok()) {
    state.SkipWithError(index.error().message.c_str());
    return;
  }
  // A fixed seed repeats the same draws on each entry, and drawing them ahead keeps the generator
  // out of the measured time.
  std::mt19937 random(7);
  // Both ends are included, so values run from 0 to 4,000,000,000. Ranges cover 200 of every 400
  // addresses, so about half the draws fall inside one.
  std::uniform_int_distribution<std::uint32_t> pick(0, kRanges * 400u);
  std::vector<api_types::IpAddress> addresses(4096);
  for (auto& address : addresses) {
    auto value = pick(random);
    for (int i = 0; i < 4; ++i) address.octets[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    auto point = lookup_location(*index, addresses[i++ % addresses.size()], kRelease);
    found += point.has_value();
    benchmark::DoNotOptimize(point);
  }
  // The lower bound of 1 avoids dividing by zero when no lookup ran.
  state.counters["found_ratio"] =
      static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(i, 1));
}
BENCHMARK(BM_LookupLocation);

}  // namespace

BENCHMARK_MAIN();
