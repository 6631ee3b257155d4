#include "api_types/backend/relay_probe.hpp"

#include <algorithm>

namespace quorvan::api_types {

using base::json::read_buffered;
using base::json::read_json;
using base::json::ReadError;
using base::json::write_json;

base::Result<PhysicalRelayProbeCatalogResponse, ReadError> read_physical_relay_probe_catalog_json(
    std::string_view bytes) {
  return read_json<PhysicalRelayProbeCatalogResponse>(bytes);
}

base::Result<PhysicalRelayProbeCatalogResponse, ReadError>
read_physical_relay_probe_catalog_response_json(std::string_view body) {
  return read_json<PhysicalRelayProbeCatalogResponse>(body, base::json::ErrorPaths::omit,
                                                      base::json::ReadRules::client);
}

base::Result<PhysicalRelayProbeTarget, ReadError> read_physical_relay_probe_target_json(
    const base::json::Value& value) {
  return read_buffered<PhysicalRelayProbeTarget>(value);
}

base::Result<PhysicalRelayLink, ReadError> read_physical_relay_link_json(
    const base::json::Value& value) {
  return read_buffered<PhysicalRelayLink>(value);
}

void write_physical_relay_probe_target_json(std::string& out,
                                            const PhysicalRelayProbeTarget& target) {
  out += write_json(target);
}

void write_physical_relay_probe_sample_json(std::string& out,
                                            const PhysicalRelayProbeSample& sample) {
  out += write_json(sample);
}

void write_physical_relay_probe_result_json(std::string& out,
                                            const PhysicalRelayProbeResult& result) {
  out += write_json(result);
}

base::Status check_probe_catalogue_capacity(const PhysicalRelayProbeCatalogResponse& catalog,
                                            std::string_view refusal) {
  if (catalog.relays.size() > kProbeCatalogueCapacity) return base::fail(std::string(refusal));
  return {};
}

std::string physical_relay_probe_catalog_key(const PhysicalRelayProbeCatalogResponse& catalog) {
  std::vector<const PhysicalRelayProbeTarget*> sorted;
  sorted.reserve(catalog.relays.size());
  for (const auto& target : catalog.relays) sorted.push_back(&target);
  // std::string compares as unsigned bytes, with a shorter common prefix first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->probe_id < b->probe_id; });
  std::string key = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) key += ",";
    write_physical_relay_probe_target_json(key, *sorted[i]);
  }
  key += "]";
  return key;
}

}  // namespace quorvan::api_types
