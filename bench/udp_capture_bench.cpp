// Captured game datagrams from the capture record to the relay send: admission of the driver's
// read record, the association (flow table placement under the manager's lock) and the hand-off
// to the exit's send side, for one game socket talking to 32 remote endpoints. The send side here
// only takes the datagram, as the relay session's queue does; the relay's own framing is measured
// by relay_path_bench.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "v1_client_service/udp_carry.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::v1_client_service;

struct BenchScope final : UdpCaptureScope {
  std::shared_ptr<const void> owner = std::make_shared<int>(0);
  UdpRouteIdentity identity{};
  UdpInstant lease = std::chrono::steady_clock::now() + std::chrono::hours(1);
  base::Status verify_native_udp_capture(std::span<const std::uint8_t> record) override {
    if (record.size() < kLeastNativeUdpRecord) return base::fail("native UDP record too short");
    return {};
  }
  base::Result<UdpInstant> live_native_lease_deadline() override { return lease; }
  std::shared_ptr<const void> native_owner() const override { return owner; }
  const UdpRouteIdentity& route_identity() const override { return identity; }
  UdpScopeBinding scope_binding() const override { return {11, 12, 3}; }
};

struct TakingSender final : UdpExitSender {
  std::uint64_t taken = 0;
  bool send_relay_datagram(std::uint64_t, std::uint64_t, const api_types::SocketAddress&,
                           std::vector<std::uint8_t> payload) override {
    taken += payload.size() != 0;
    return true;
  }
  bool check_relay_session_open() const override { return true; }
};

void BM_CaptureToRelaySend(benchmark::State& state) {
  BenchScope scope_context;
  scope_context.identity.fill(7);
  Gen2Scope scope(1);
  UdpAssociationManager manager;
  UdpBreaker breaker;
  auto sender = std::make_shared<TakingSender>();
  UdpExitBinding binding;
  binding.session_group = manager.next_udp_session_group().value_or(1);
  binding.exit_tag.fill(0x5A);
  binding.exit = {"exit-a", "192.0.2.1:443", sender};

  std::vector<std::uint8_t> record(kLeastNativeUdpRecord, 0);
  std::fill_n(record.begin() + kCaptureExitTagOffset, 16, 0x5A);
  const std::vector<std::uint8_t> payload(96, 0x42);
  std::uint64_t sent = 0;
  std::uint64_t i = 0;
  for (auto _ : state) {
    const auto now = std::chrono::steady_clock::now();
    CapturedDatagram datagram;
    datagram.native_record = record;
    datagram.capture_bound = now + std::chrono::seconds(30);
    datagram.flow = {21, 22, 3, 0, 0};
    datagram.local_address = {10, 0, 0, 2};
    datagram.remote_address = {93, 184, 216, static_cast<std::uint8_t>(1 + (i++ % 32))};
    datagram.local_port = 50000;
    datagram.remote_port = 27015;
    datagram.family = 4;
    auto accepted = accept_native_udp_capture(scope_context, std::move(datagram), now);
    if (!accepted || !accepted->has_value()) {
      state.SkipWithError("capture refused");
      break;
    }
    auto carried = carry_captured_datagram(manager, breaker, scope, **accepted, payload, binding, now);
    if (!carried) {
      state.SkipWithError("datagram not carried");
      break;
    }
    ++sent;
  }
  benchmark::DoNotOptimize(sender->taken);
  state.counters["datagrams_per_second"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["goal_per_second"] = 150000;
}
BENCHMARK(BM_CaptureToRelaySend);

}  // namespace

BENCHMARK_MAIN();
