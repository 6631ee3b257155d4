// Exit choice for one destination over a routing index of 1,000 exits whose evidence holds
// 4,096 destinations, each measured directly and through a few exits. Every choice ranks all
// 1,000 exits by their route estimates, so the time per choice is the hot path of a new flow.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "v1_data_plane/routing/exit_choice.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::v1_data_plane;
using namespace quorvan::v1_data_plane::routing;

constexpr std::size_t kExits = 1000;
constexpr std::size_t kDestinations = 4096;

api_types::IpAddress destination(std::size_t i) {
  return api_types::IpAddress::ipv4(
      {203, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 7});
}

std::string exit_name(std::size_t i) {
  return "exit-" + std::to_string(10000 + i);
}

struct BenchIndex {
  RoutingIndex index;
  std::vector<api_types::IpAddress> destinations;
};

BenchIndex make_index() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> latency(5, 250);
  RoutingInputs inputs;
  for (std::size_t i = 0; i < kExits; ++i) {
    inputs.exits.push_back({exit_name(i), "region-" + std::to_string(i % 40), latency(random)});
  }
  for (std::size_t i = 0; i + 1 < kExits; i += 3) {
    inputs.links.push_back({exit_name(i), exit_name(i + 1), latency(random)});
  }
  BenchIndex bench;
  bench.index = build_routing_index(std::move(inputs), {}, {});
  const std::uint64_t now = index_unix_now(bench.index);
  std::uniform_int_distribution<std::size_t> pick_exit(0, kExits - 1);
  for (std::size_t d = 0; d < kDestinations; ++d) {
    const auto address = destination(d);
    bench.destinations.push_back(address);
    record_direct_sample(bench.index.evidence, address, latency(random), now);
    for (int v = 0; v < 4; ++v) {
      record_exit_sample(bench.index.evidence, address, exit_name(pick_exit(random)),
                         latency(random), true, now);
    }
  }
  return bench;
}

void BM_ExitChoiceForDestination(benchmark::State& state) {
  static BenchIndex bench = make_index();
  const std::set<std::string> favoured{exit_name(3), exit_name(500)};
  const RouteInstant now = std::chrono::steady_clock::now();
  std::size_t next = 0;
  std::size_t chosen = 0;
  for (auto _ : state) {
    auto choice = choose_exit_with_default_margin(
        bench.index, bench.destinations[next % kDestinations], favoured, nullptr, now);
    chosen += choice ? 1 : 0;
    benchmark::DoNotOptimize(choice);
    ++next;
  }
  if (chosen != static_cast<std::size_t>(state.iterations())) state.SkipWithError("no choice");
  state.counters["choice_us"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["exits"] = static_cast<double>(kExits);
  state.counters["destinations"] = static_cast<double>(bench.index.evidence.prefixes.size());
}
BENCHMARK(BM_ExitChoiceForDestination)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
