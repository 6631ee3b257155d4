// Captured game datagrams from the capture record to the relay send: the service's checks of the
// driver's read record, its admission, the association (flow table placement under the manager's
// lock) and the hand-off to the exit's send side, for one game socket talking to 32 remote
// endpoints. The send side here only takes the datagram, as the relay session's queue does; the
// relay's own framing is measured by relay_path_bench.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "testing/wire/udp_capture_records.hpp"
#include "v1_client_service/udp_carry.hpp"
#include "v1_gen2_control/native_udp_service.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::v1_client_service;

// Times one captured datagram on its way from record check and admission to the exit sender.
// BenchScope answers the questions admission asks, and TakingSender ends the path by counting. The
// scope's view and the capture record are built from the same policy, request id and tag, so they
// have to be changed together or the record may be refused.
struct BenchScope final : UdpCaptureScope {
  BenchScope() {
    const auto w = testing::udp_scope_policy();
    view.request_id = 7;
    view.driver = w.driver;
    view.service = w.service;
    view.scope = w.scope;
    view.policy_words = {w.policy,         w.policy_value_2, w.policy_value_4,
                         w.policy_value_5, w.session_value,  w.listener};
    view.application = w.app;
    view.primary_tag.fill(0x5A);
    view.compartment = w.listening_compartment;
    view.family = 4;
  }
  v1_gen2_control::UdpScopeView view;
  std::shared_ptr<const void> owner = std::make_shared<int>(0);
  UdpRouteIdentity identity{};
  // Fixed when the scope is built, one hour ahead, so the deadline stays in the future for runs
  // shorter than that.
  UdpInstant lease = std::chrono::steady_clock::now() + std::chrono::hours(1);
  base::Status verify_native_udp_capture(std::span<const std::uint8_t> record) override {
    // A true result from the check means the record was refused, so it is turned into a failure
    // here.
    if (v1_gen2_control::check_captured_record(record, view)) return base::fail("record refused");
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
    // Adds one for each datagram with a payload, not its number of bytes.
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
  // The binding shares ownership of the sender, so the local pointer can still read its count
  // after the loop.
  binding.exit = {"exit-a", "192.0.2.1:443", sender};

  // Built once; each pass copies it, because the datagram is moved into admission.
  const auto record = testing::udp_capture_record(testing::udp_scope_policy(), '1', 7,
                                                  scope_context.view.primary_tag, 0, 0, 0);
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
    // The last octet runs from 1 to 32 and then starts again, while the flow, local address and
    // ports stay the same.
    datagram.remote_address = {93, 184, 216, static_cast<std::uint8_t>(1 + (i++ % 32))};
    datagram.local_port = 50000;
    datagram.remote_port = 27015;
    datagram.family = 4;
    auto accepted = accept_native_udp_capture(scope_context, std::move(datagram), now);
    // Admission can fail, or succeed with nothing to carry. Both cases must be ruled out before
    // the double dereference below.
    if (!accepted || !accepted->has_value()) {
      state.SkipWithError("capture refused");
      break;
    }
    auto carried = carry_captured_datagram(manager, breaker, scope, **accepted, payload, binding, now);
    if (!carried) {
      state.SkipWithError("datagram not carried");
      break;
    }
    // Reached only after admission and carrying have both succeeded, so the rate leaves out
    // refused datagrams.
    ++sent;
  }
  benchmark::DoNotOptimize(sender->taken);
  state.counters["datagrams_per_second"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  // A constant printed beside the measured rate for comparison; nothing here enforces it.
  state.counters["goal_per_second"] = 150000;
}
BENCHMARK(BM_CaptureToRelaySend);

}  // namespace

BENCHMARK_MAIN();
