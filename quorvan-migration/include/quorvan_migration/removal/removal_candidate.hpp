#pragma once

// Whether the release a removal would take away (the install journal's candidate) is one this
// installer may remove: never the installer's own build, and either the release the caller names
// (one of the few nameable releases) or any known earlier release. A claim of nothing is refused:
// every removal the installer runs says what it removes.

#include <cstdint>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

struct RemovalCandidateClaim {
  enum class Kind : std::uint8_t { none = 0, named = 1, known_earlier = 2 };
  Kind kind = Kind::none;
  Digest32 release{};  // with named
};

// Binding for every refusal; the error of `expected_payload_manifest_digest` unchanged. Reads
// nothing but the built-in digests.
base::Result<void, MigrationError> check_removal_candidate(const RemovalCandidateClaim& claim,
                                                           const Digest32& candidate);

}  // namespace quorvan::migration
