// Capture-read plus inject round trips of a routed game's datagrams through the driver on its
// modelled kernel: each round trip is one outbound datagram absorbed by the datagram callout,
// the route service's read of it through the device, and the injected reply delivered to the
// game's socket. Prints the round trips per second as a rate counter.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "driver/native_codes.hpp"
#include "driver/udp_records.hpp"
#include "platform/security/caller_identity.hpp"
#include "testing/rigs/driver_rig.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::testing::driver_rig;
namespace filtering = platform::filtering;

void BM_CaptureReadInject(benchmark::State& state) {
  quorvan::test::TemporaryMachine machine;
  RoutedScope scope(machine.root());
  if (!scope.ok()) {
    state.SkipWithError(("routed scope: " + scope.error).c_str());
    return;
  }
  std::atomic<std::uint64_t> delivered{0};
  scope.kernel.wfp.set_datagram_sink([&](const filtering::ClassifyValues&) { ++delivered; });
  filtering::ClassifyValues socket;
  socket.layer = filtering::Layer::auth_connect_v4;
  socket.protocol = 17;
  socket.local = {10, 0, 0, 5};
  socket.local_port = 50001;
  socket.remote = {1, 1, 1, 1};
  socket.remote_port = 27015;
  socket.app_id = utf16(kGame);
  socket.sids = {platform::sid_from_string("S-1-5-21-11-22-33-1001").value()};
  socket.process_id = 500;
  socket.endpoint_id = 0x7001;
  socket.flow_handle = 1;
  if (!scope.kernel.wfp.classify(socket).permitted) {
    state.SkipWithError("the game's connect was refused");
    return;
  }
  scope.kernel.wfp.add_datagram_flow({1, 0x7001, 4, socket.local, 50001, socket.remote, 27015, 1});
  filtering::ClassifyValues datagram = socket;
  datagram.layer = filtering::Layer::datagram_data_v4;
  const std::string payload(512, 'g');
  datagram.packet = {0xC3, 0x51, 0x69, 0x87, 0x02, 0x08, 0, 0};  // 50001 -> 27015, 520 bytes
  datagram.packet.insert(datagram.packet.end(), payload.begin(), payload.end());
  const driver::Bytes reply(512, 'r');
  std::uint64_t id = 100;
  for (auto _ : state) {
    if (!scope.kernel.wfp.classify(datagram).absorbed) {
      state.SkipWithError("the datagram was not captured");
      break;
    }
    const auto read = request(scope.kernel, scope.file, driver::function::kUdpRead,
                              driver::encode(driver::UdpRead{++id, 11}), 1024);
    auto record = driver::parse_udp_record(read.output, false);
    if (read.status != 0 || !record) {
      state.SkipWithError("the read failed");
      break;
    }
    driver::UdpHeader header = record->header;
    header.record_id = ++id;
    auto inject = driver::pack_udp_record(header, reply, true);
    if (!inject ||
        request(scope.kernel, scope.file, driver::function::kUdpInject, *inject, 32).status != 0) {
      state.SkipWithError("the inject failed");
      break;
    }
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(delivered.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureReadInject)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
