// Reading a large selection request: our typed reader straight from the text and through the
// buffered path, against two DOM parsers of the same text as references.
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <nlohmann/json.hpp>
#include <string>

#include "api_types/gen2_pipe.hpp"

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

}  // namespace

BENCHMARK_MAIN();
