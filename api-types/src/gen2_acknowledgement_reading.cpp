/*
 * Reads the Gen2 acknowledgement and several of its parts from JSON, each as a typed result or a
 * ReadError. The functions differ only in the record type; the reading itself is shared, so a part
 * read alone meets the same rules as the others.
 */
#include "api_types/pipe/gen2_acknowledgement_reading.hpp"

namespace quorvan::api_types {
namespace {

// The one place where the client's rules and the omission of error paths are chosen; a change here
// affects each reader below.
template <class T>
base::Result<T, base::json::ReadError> read_by_client_rules(std::string_view text) {
  return base::json::read_json<T>(text, base::json::ErrorPaths::omit,
                                  base::json::ReadRules::client);
}

}  // namespace

base::Result<V1Gen2Acknowledgement, base::json::ReadError> decode_gen2_acknowledgement(
    std::string_view body) {
  return read_by_client_rules<V1Gen2Acknowledgement>(body);
}

base::Result<V1Gen2Notice, base::json::ReadError> read_gen2_notice_json(std::string_view text) {
  return read_by_client_rules<V1Gen2Notice>(text);
}

base::Result<V1Gen2RelayQuality, base::json::ReadError> read_gen2_relay_quality_json(
    std::string_view text) {
  return read_by_client_rules<V1Gen2RelayQuality>(text);
}

base::Result<V1Gen2RelayMetrics, base::json::ReadError> read_gen2_relay_metrics_json(
    std::string_view text) {
  return read_by_client_rules<V1Gen2RelayMetrics>(text);
}

base::Result<V1Gen2MapDestination, base::json::ReadError> read_gen2_map_destination_json(
    std::string_view text) {
  return read_by_client_rules<V1Gen2MapDestination>(text);
}

}  // namespace quorvan::api_types
