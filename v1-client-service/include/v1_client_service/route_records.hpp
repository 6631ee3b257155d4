#pragma once

// The routing evidence and warm-exit records the development route task keeps between runs. Their
// contents and readers belong to the game catalogue, which is not built yet: until it is, the
// readers below refuse every input, so a loaded file always starts the task with an empty record.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvan::v1_client_service {

struct EvidenceStore {
  friend bool operator==(const EvidenceStore&, const EvidenceStore&) = default;
};

struct WarmExits {
  friend bool operator==(const WarmExits&, const WarmExits&) = default;
};

EvidenceStore create_empty_evidence_store();

// Yields nothing until the catalogue's evidence reader exists.
std::optional<EvidenceStore> read_evidence_store(std::string_view json, std::int64_t unix_now);

// Yields the empty record until the catalogue's warm-exit reader exists.
WarmExits read_warm_exits(std::string_view json, std::int64_t unix_now);

}  // namespace quorvan::v1_client_service
