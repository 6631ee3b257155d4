// What holding a read JSON value costs: the peak of the heap while `read_json` reads an object
// of many small keys, an array of small objects and a client's request record into a tree and
// into the buffered value (the request also by its typed reader), against the text's own size,
// beside a DOM parser's on the same text. Every allocation of the
// program is counted here, so this bench has a program of its own: the others' timings stay
// free of the counting.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "api_types/pipe/gen2_pipe.hpp"
#include "base/json/tree.hpp"
#include "base/json/value.hpp"

namespace {

std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

void note_allocated(void* p) {
  const std::size_t held = g_held.fetch_add(::malloc_usable_size(p)) + ::malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
  }
}

void* counted_new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(p);
  return p;
}

void counted_delete(void* p) {
  if (p == nullptr) return;
  g_held.fetch_sub(::malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

// {"k000000":0,"k000001":1,...}: many small keys, as a tree of diagnostics or settings holds.
std::string many_keys() {
  constexpr int kKeys = 100000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) {
    if (i > 0) text += ',';
    std::string digits = std::to_string(i);
    text += "\"k" + std::string(6 - digits.size(), '0') + digits + "\":" + std::to_string(i);
  }
  return text + '}';
}

// [{"id":0,"name":"relay-0","up":true},...]: many small records.
std::string many_records() {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"relay-)" + std::to_string(i) +
            R"(","up":true})";
  }
  return text + ']';
}

// A client's selection request as the pipe carries it: 64 games, each with its route and the
// paths of its programs, the payload ahead of its command so the reader buffers it.
std::string request_record() {
  std::string games = "[";
  for (int g = 0; g < 64; ++g) {
    if (g > 0) games += ',';
    games += R"({"slug":"game-)" + std::to_string(g) +
             R"(","route_city":"Frankfurt","relay_path":["relay-a","relay-b"],"verified_paths":[)";
    for (int p = 0; p < 8; ++p) {
      if (p > 0) games += ',';
      games += R"("C:\\Program Files\\Games\\Game )" + std::to_string(g) + R"(\\bin\\game-)" +
               std::to_string(p) + R"(.exe")";
    }
    games += "]}";
  }
  return R"({"request_id":42,"service_epoch":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"request":{"data":{"revision":9,"games":)" +
         games + R"(]},"command":"selection"}})";
}

// The heap's peak above what it held before, over the text's size, while `read` runs.
template <class Read>
void peak_ratio(benchmark::State& state, const std::string& text, Read read) {
  double ratio = 0;
  for (auto _ : state) {
    const std::size_t before = g_held.load();
    g_peak.store(before);
    read();
    ratio = static_cast<double>(g_peak.load() - before) / static_cast<double>(text.size());
  }
  state.counters["peak_to_input"] = ratio;
  state.counters["input_bytes"] = static_cast<double>(text.size());
}

template <class T>
void read_ours(benchmark::State& state, const std::string& text) {
  peak_ratio(state, text, [&] {
    auto read = quorvan::base::json::read_json<T>(text);
    if (!read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  });
}

void read_reference(benchmark::State& state, const std::string& text) {
  peak_ratio(state, text, [&] {
    auto read = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(read);
  });
}

void BM_TreeOfManyKeys(benchmark::State& state) {
  read_ours<quorvan::base::json::Tree>(state, many_keys());
}
BENCHMARK(BM_TreeOfManyKeys)->Unit(benchmark::kMillisecond);

void BM_ValueOfManyKeys(benchmark::State& state) {
  read_ours<quorvan::base::json::Value>(state, many_keys());
}
BENCHMARK(BM_ValueOfManyKeys)->Unit(benchmark::kMillisecond);

void BM_ReferenceOfManyKeys(benchmark::State& state) { read_reference(state, many_keys()); }
BENCHMARK(BM_ReferenceOfManyKeys)->Unit(benchmark::kMillisecond);

void BM_TreeOfManyRecords(benchmark::State& state) {
  read_ours<quorvan::base::json::Tree>(state, many_records());
}
BENCHMARK(BM_TreeOfManyRecords)->Unit(benchmark::kMillisecond);

void BM_ValueOfManyRecords(benchmark::State& state) {
  read_ours<quorvan::base::json::Value>(state, many_records());
}
BENCHMARK(BM_ValueOfManyRecords)->Unit(benchmark::kMillisecond);

void BM_ReferenceOfManyRecords(benchmark::State& state) { read_reference(state, many_records()); }
BENCHMARK(BM_ReferenceOfManyRecords)->Unit(benchmark::kMillisecond);

void BM_TreeOfRequestRecord(benchmark::State& state) {
  read_ours<quorvan::base::json::Tree>(state, request_record());
}
BENCHMARK(BM_TreeOfRequestRecord)->Unit(benchmark::kMillisecond);

void BM_ValueOfRequestRecord(benchmark::State& state) {
  read_ours<quorvan::base::json::Value>(state, request_record());
}
BENCHMARK(BM_ValueOfRequestRecord)->Unit(benchmark::kMillisecond);

void BM_TypedRequestRecord(benchmark::State& state) {
  const std::string text = request_record();
  peak_ratio(state, text, [&] {
    auto read = quorvan::api_types::read_v1_gen2_client_request_json(text);
    if (!read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  });
}
BENCHMARK(BM_TypedRequestRecord)->Unit(benchmark::kMillisecond);

void BM_ReferenceOfRequestRecord(benchmark::State& state) {
  read_reference(state, request_record());
}
BENCHMARK(BM_ReferenceOfRequestRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
