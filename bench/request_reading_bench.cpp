// Reading requests: our typed reader straight from the text and through the buffered path,
// against two DOM parsers of the same text as references, and trees of many keys in either order.
#include <benchmark/benchmark.h>

#include <chrono>
#include <simdjson.h>
#include <nlohmann/json.hpp>
#include <string>

#include "api_types/pipe/gen2_pipe.hpp"
#include "base/json/tree.hpp"

namespace {

std::string selection_games() {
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
  return games + "]";
}

// Tag first: the payload is read straight from the text.
const std::string& tag_first_request() {
  static const std::string text =
      R"({"request_id":42,"service_epoch":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"request":{"command":"selection","data":{"revision":9,"games":)" +
      selection_games() + "}}}";
  return text;
}

// Payload first: it is buffered, then read from the buffer.
const std::string& payload_first_request() {
  static const std::string text =
      R"({"request_id":42,"service_epoch":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"request":{"data":{"revision":9,"games":)" +
      selection_games() + R"(},"command":"selection"}})";
  return text;
}

const std::string& status_request() {
  static const std::string text =
      R"({"request_id":42,"service_epoch":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"request":{"command":"status","data":{"selection_revision":7}}})";
  return text;
}

void report(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_TypedFromText(benchmark::State& state) {
  const std::string& text = tag_first_request();
  for (auto _ : state) {
    auto r = quorvan::api_types::read_v1_gen2_client_request_json(text);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  report(state, text);
}
BENCHMARK(BM_TypedFromText);

void BM_TypedBuffered(benchmark::State& state) {
  const std::string& text = payload_first_request();
  for (auto _ : state) {
    auto r = quorvan::api_types::read_v1_gen2_client_request_json(text);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  report(state, text);
}
BENCHMARK(BM_TypedBuffered);

void BM_TypedStatus(benchmark::State& state) {
  const std::string& text = status_request();
  for (auto _ : state) {
    auto r = quorvan::api_types::read_v1_gen2_client_request_json(text);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  report(state, text);
}
BENCHMARK(BM_TypedStatus);

void BM_NlohmannDom(benchmark::State& state) {
  const std::string& text = tag_first_request();
  for (auto _ : state) {
    auto dom = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  report(state, text);
}
BENCHMARK(BM_NlohmannDom);

void BM_SimdjsonDom(benchmark::State& state) {
  const std::string& text = tag_first_request();
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  report(state, text);
}
BENCHMARK(BM_SimdjsonDom);

// The three readers of the same bytes in one run, each timed over a batch of its own reads
// (results freed inside the timing, as a caller frees them); the counters give the typed
// reader's speed as a fraction of each DOM parser's.
void side_by_side(benchmark::State& state, const std::string& text) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 16;
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  Clock::duration typed{};
  Clock::duration nlohmann_dom{};
  Clock::duration simdjson_dom{};
  bool failed = false;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto r = quorvan::api_types::read_v1_gen2_client_request_json(text);
      failed |= !r;
      benchmark::DoNotOptimize(r);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto dom = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(dom);
    }
    auto t2 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto doc = parser.parse(padded);
      failed |= doc.error() != simdjson::SUCCESS;
      benchmark::DoNotOptimize(doc);
    }
    auto t3 = Clock::now();
    typed += t1 - t0;
    nlohmann_dom += t2 - t1;
    simdjson_dom += t3 - t2;
  }
  if (failed) state.SkipWithError("read failed");
  auto ratio = [&](Clock::duration other) {
    return typed.count() == 0 ? 0.0
                              : static_cast<double>(other.count()) / static_cast<double>(typed.count());
  };
  state.counters["typed_vs_simdjson_dom"] = ratio(simdjson_dom);
  state.counters["typed_vs_nlohmann_dom"] = ratio(nlohmann_dom);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * kBatch *
                          static_cast<std::int64_t>(text.size()));
}

void BM_SideBySideSelection(benchmark::State& state) {
  side_by_side(state, tag_first_request());
}
BENCHMARK(BM_SideBySideSelection);

void BM_SideBySideStatus(benchmark::State& state) {
  side_by_side(state, status_request());
}
BENCHMARK(BM_SideBySideStatus);

// An object of 100,000 keys read into a tree, its keys ascending (0) or descending (1).
void BM_TreeOfManyKeys(benchmark::State& state) {
  constexpr int kKeys = 100000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) {
    int k = state.range(0) == 0 ? i : kKeys - 1 - i;
    if (i > 0) text += ',';
    std::string digits = std::to_string(k);
    text += "\"k" + std::string(6 - digits.size(), '0') + digits + "\":" + std::to_string(k);
  }
  text += '}';
  for (auto _ : state) {
    auto tree = quorvan::base::json::read_json<quorvan::base::json::Tree>(text);
    if (!tree) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(tree);
  }
  report(state, text);
}
BENCHMARK(BM_TreeOfManyKeys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One string of about state.range(0) bytes made of a repeated piece of escapes and text, read
// into a std::string: the time per byte stays flat from 1 KiB to 1 MiB for every mix (the
// fitted complexity is N).
void string_of(benchmark::State& state, const std::string& piece) {
  auto size = static_cast<std::size_t>(state.range(0));
  std::string text = "\"";
  while (text.size() < size) text += piece;
  text += '"';
  for (auto _ : state) {
    auto s = quorvan::base::json::read_json<std::string>(text);
    if (!s) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(s);
  }
  report(state, text);
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(string_of, plain, std::string("plain text "))
    ->RangeMultiplier(8)->Range(1 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(string_of, simple_escapes, std::string(R"(C:\\Games\\bin\\)"))
    ->RangeMultiplier(8)->Range(1 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(string_of, unicode_escapes, std::string(R"(\u00e9\u20ac)"))
    ->RangeMultiplier(8)->Range(1 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(string_of, interleaved, std::string(R"(\n\u00e9\t\u0041a)"))
    ->RangeMultiplier(8)->Range(1 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(string_of, surrogate_pairs, std::string(R"(\"\ud83d\ude00\\)"))
    ->RangeMultiplier(8)->Range(1 << 10, 1 << 20)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
