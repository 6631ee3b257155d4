#pragma once

// The values that prove a release is the product's own and name what it may replace: the
// manifest digests of the earlier builds (two lists, the second a subset of the first, both in
// their fixed order), the approved client baselines and the releases a removal may name. They are fixed when the installer is
// built; its entry registers them once before it dispatches, and a test registers its own.

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {


struct ReleaseData {
  std::vector<Digest32> earlier_builds;
  std::vector<Digest32> second_earlier_builds;
  std::vector<Digest32> client_baselines;
  // The releases whose installers may name the installation they take over, the same in every
  // program that removes one.
  std::vector<Digest32> nameable_releases = {};
};

void register_release_data(ReleaseData data);
// Empty lists until something is registered: nothing is then known to be replaceable.
const ReleaseData& release_data();

// One of the product's own driver builds, the nameable releases: the candidates a removal may
// name, and so the only ones whose driver admission objects the reclaim service removes.
bool is_known_driver_build(const Digest32& digest);

// Digests as the build writes them: 64 lower-case hexadecimal digits each, separated by commas;
// an empty text is no digest. Untrusted for anything else or for an all-zero digest.
base::Result<std::vector<Digest32>, MigrationError> decode_digest_list(std::string_view text);

}  // namespace quorvan::migration
