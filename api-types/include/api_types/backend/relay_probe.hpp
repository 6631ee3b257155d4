#pragma once

// The relay probe catalogue the backend hands out, the relay-to-relay links of destination
// plans, and what the service measured per probe target. The read records skip keys they do not
// know; the written records always carry every member.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

enum class PhysicalRelayProbeProtocol : std::uint8_t { UdpEchoV1 };

struct PhysicalRelayProbeTarget {
  std::string probe_id;
  std::string logical_region_id;
  PhysicalRelayProbeProtocol protocol = PhysicalRelayProbeProtocol::UdpEchoV1;
  std::string endpoint_ip;  // kept as text; the prober decides whether it is a literal
  std::uint16_t endpoint_port = 0;
  std::uint8_t recommended_samples = 0;
  std::uint16_t timeout_ms = 0;
};

struct PhysicalRelayProbeCatalogResponse {
  std::vector<PhysicalRelayProbeTarget> relays;
  std::uint64_t sampled_at = 0;
};

struct PhysicalRelayLink {
  std::string from_relay_id;
  std::string to_relay_id;
  std::optional<std::uint32_t> latency_ms;  // none: not measured
  bool healthy = false;
  std::uint64_t sampled_at = 0;
};

struct PhysicalRelayProbeSample {
  std::uint32_t latency_ms = 0;
  std::uint64_t nonce = 0;
  std::string proof_hex;
};

struct PhysicalRelayProbeResult {
  std::string probe_id;
  std::string endpoint_ip;
  std::vector<PhysicalRelayProbeSample> samples;
  std::uint8_t attempted_samples = 0;
  std::uint64_t sampled_at = 0;
};

base::Result<PhysicalRelayProbeCatalogResponse, base::json::ReadError>
read_physical_relay_probe_catalog_json(std::string_view bytes);
// The client's reading of the same reply body: unknown keys skipped at any depth, the protocol
// also as {"udp_echo_v1": null}.
base::Result<PhysicalRelayProbeCatalogResponse, base::json::ReadError>
read_physical_relay_probe_catalog_response_json(std::string_view body);
base::Result<PhysicalRelayProbeTarget, base::json::ReadError> read_physical_relay_probe_target_json(
    const base::json::Value& value);
base::Result<PhysicalRelayLink, base::json::ReadError> read_physical_relay_link_json(
    const base::json::Value& value);

// Append one record as compact JSON to `out`.
void write_physical_relay_probe_target_json(std::string& out,
                                            const PhysicalRelayProbeTarget& target);
void write_physical_relay_probe_sample_json(std::string& out,
                                            const PhysicalRelayProbeSample& sample);
void write_physical_relay_probe_result_json(std::string& out,
                                            const PhysicalRelayProbeResult& result);

// The most relays the initial route plan and UDP ticket requests accept in one catalogue.
inline constexpr std::size_t kProbeCatalogueCapacity = 128;

// Refuses a catalogue of more than kProbeCatalogueCapacity relays with `refusal` (each request
// names its own text).
base::Status check_probe_catalogue_capacity(const PhysicalRelayProbeCatalogResponse& catalog,
                                            std::string_view refusal);
inline constexpr std::string_view kInitialProbeCatalogueCapacity =
    "initial probe catalogue capacity";
inline constexpr std::string_view kUdpProbeCatalogueCapacity = "UDP probe catalogue capacity";

// The key under which a network map remembers the catalogue it was measured against: the
// targets ordered by `probe_id` bytes (ties keep catalogue order), written as one JSON array.
std::string physical_relay_probe_catalog_key(const PhysicalRelayProbeCatalogResponse& catalog);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

// Only "udp_echo_v1" names a protocol; any other string is an unknown variant. The client also
// reads it as {"udp_echo_v1": null}.
template <>
struct StringEnumTraits<api_types::PhysicalRelayProbeProtocol> {
  static constexpr std::string_view name = "PhysicalRelayProbeProtocol";
  static constexpr std::array<std::string_view, 1> names = {"udp_echo_v1"};
  static constexpr bool client_unit_object = true;
};

template <>
struct RecordTraits<api_types::PhysicalRelayProbeTarget> {
  using T = api_types::PhysicalRelayProbeTarget;
  static constexpr std::string_view name = "PhysicalRelayProbeTarget";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("probe_id", &T::probe_id),
      required("logical_region_id", &T::logical_region_id),
      required("protocol", &T::protocol),
      required("endpoint_ip", &T::endpoint_ip),
      required("endpoint_port", &T::endpoint_port),
      required("recommended_samples", &T::recommended_samples),
      required("timeout_ms", &T::timeout_ms),
  };
};

template <>
struct RecordTraits<api_types::PhysicalRelayProbeCatalogResponse> {
  using T = api_types::PhysicalRelayProbeCatalogResponse;
  static constexpr std::string_view name = "PhysicalRelayProbeCatalogResponse";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("relays", &T::relays),
      required("sampled_at", &T::sampled_at),
  };
};

template <>
struct RecordTraits<api_types::PhysicalRelayLink> {
  using T = api_types::PhysicalRelayLink;
  static constexpr std::string_view name = "PhysicalRelayLink";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("from_relay_id", &T::from_relay_id), required("to_relay_id", &T::to_relay_id),
      optional("latency_ms", &T::latency_ms),       required("healthy", &T::healthy),
      required("sampled_at", &T::sampled_at),
  };
};

template <>
struct RecordTraits<api_types::PhysicalRelayProbeSample> {
  using T = api_types::PhysicalRelayProbeSample;
  static constexpr std::string_view name = "PhysicalRelayProbeSample";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("latency_ms", &T::latency_ms),
      required("nonce", &T::nonce),
      required("proof_hex", &T::proof_hex),
  };
  // A reply is never accepted in less than a millisecond of wire time; 0 would read as "no
  // measurement" on the other side.
  static T as_written(T sample) {
    if (sample.latency_ms == 0) sample.latency_ms = 1;
    return sample;
  }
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
