#include "v1_client_service/route_records.hpp"

namespace quorvan::v1_client_service {

EvidenceStore create_empty_evidence_store() {
  return {};
}

std::optional<EvidenceStore> read_evidence_store(std::string_view, std::int64_t) {
  return std::nullopt;
}

WarmExits read_warm_exits(std::string_view, std::int64_t) {
  return {};
}

}  // namespace quorvan::v1_client_service
