/*
 * Two plain records and the traits that map them to JSON objects: a result owns its samples by
 * value, and each traits tuple pairs a key with the member behind it.
 */
#pragma once

// What the service measured for one relay probe target, as its request bodies carry it. Every
// member is always written.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace quorvan::api_types {

struct PhysicalRelayProbeSample {
  std::uint32_t latency_ms = 0;
  // Uses the full 64 bits, so a JSON reader that keeps numbers as doubles would round some values
  // above 2^53.
  std::uint64_t nonce = 0;
  std::string proof_hex;
};

struct PhysicalRelayProbeResult {
  std::string probe_id;
  std::string endpoint_ip;
  std::vector<PhysicalRelayProbeSample> samples;
  // Held apart from samples.size(), and nothing here ties the two together. Eight bits hold 0 to
  // 255, so assigning 256 would store 0.
  std::uint8_t attempted_samples = 0;
  std::uint64_t sampled_at = 0;
};

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::PhysicalRelayProbeSample> {
  using T = api_types::PhysicalRelayProbeSample;
  static constexpr std::string_view name = "PhysicalRelayProbeSample";
  static constexpr RecordShape shape = RecordShape::named;
  // Keys that are not in the tuple are passed over on reading, so a body with extra keys still
  // reads.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("latency_ms", &T::latency_ms),
      required("nonce", &T::nonce),
      required("proof_hex", &T::proof_hex),
  };
};

template <>
struct RecordTraits<api_types::PhysicalRelayProbeResult> {
  using T = api_types::PhysicalRelayProbeResult;
  static constexpr std::string_view name = "PhysicalRelayProbeResult";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("probe_id", &T::probe_id),     required("endpoint_ip", &T::endpoint_ip),
      required("samples", &T::samples),       required("attempted_samples", &T::attempted_samples),
      required("sampled_at", &T::sampled_at),
  };
};

}  // namespace quorvan::base::json
