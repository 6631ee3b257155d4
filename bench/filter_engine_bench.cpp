// Classifies per second of one outbound datagram on the driver host's engine, which shares the
// machine's store: with no other program's session there (Arg 0), and beside another program's
// dynamic session with a filter at the datagram's layer (Arg 1), whose objects the engine follows
// on every classify. The datagram matches none of the filters, so each classify walks them all.

#include <benchmark/benchmark.h>

#include "platform/model/filter_engine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace {

namespace filtering = quorvan::platform::filtering;

void BM_ClassifyDatagram(benchmark::State& state) {
  quorvan::test::TemporaryMachine machine;
  filtering::FilterEngine engine;
  if (engine.share_machine_store() != filtering::error::kSuccess) {
    state.SkipWithError("the machine store cannot be shared");
    return;
  }
  filtering::EngineHandle other;
  if (state.range(0) != 0) {
    filtering::SessionInfo info;
    info.flags = filtering::kSessionFlagDynamic;
    auto opened = filtering::engine_open(&info);
    if (!opened.ok()) {
      state.SkipWithError("no session");
      return;
    }
    other = std::move(opened).value();
    filtering::Sublayer sublayer;
    sublayer.key = {0x5B};
    filtering::Filter tcp_only;
    tcp_only.key = {0xF1};
    tcp_only.sublayer = sublayer.key;
    tcp_only.layer = filtering::Layer::datagram_data_v4;
    tcp_only.action = filtering::ActionType::block;
    tcp_only.conditions = {{filtering::ConditionField::ip_protocol,
                            filtering::Match::equal,
                            {filtering::ValueType::uint8, 6, {}}}};
    if (filtering::sublayer_add(other, sublayer) != 0 ||
        filtering::filter_add(other, tcp_only) != 0) {
      state.SkipWithError("the other session's objects were refused");
      return;
    }
  }
  filtering::ClassifyValues datagram;
  datagram.layer = filtering::Layer::datagram_data_v4;
  datagram.protocol = 6;
  // The other session's filter is seen: it blocks a TCP datagram.
  if (engine.classify(datagram).permitted == (state.range(0) != 0)) {
    state.SkipWithError("the other session's filter is not followed");
    return;
  }
  datagram.protocol = 17;
  datagram.packet = {0xC3, 0x50, 0x69, 0x87, 0, 8, 0, 0};
  for (auto _ : state) {
    auto result = engine.classify(datagram);
    benchmark::DoNotOptimize(result);
  }
  state.counters["classifies_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClassifyDatagram)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
