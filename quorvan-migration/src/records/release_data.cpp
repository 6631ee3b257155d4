#include "quorvan_migration/records/release_data.hpp"

#include <algorithm>

#include "quorvan_migration/plan/install_context.hpp"

namespace quorvan::migration {
namespace {

ReleaseData& registered() {
  static ReleaseData data;
  return data;
}

}  // namespace

void register_release_data(ReleaseData data) { registered() = std::move(data); }

const ReleaseData& release_data() { return registered(); }

bool is_known_driver_build(const Digest32& digest) {
  const auto& nameable = registered().nameable_releases;
  return std::find(nameable.begin(), nameable.end(), digest) != nameable.end();
}

base::Result<std::vector<Digest32>, MigrationError> decode_digest_list(std::string_view text) {
  std::vector<Digest32> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    auto digest = decode_payload_manifest_digest(text.substr(0, comma));
    if (!digest.ok()) return base::fail(digest.error());
    out.push_back(digest.value());
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return base::fail(MigrationError::Untrusted);
  }
  return out;
}

}  // namespace quorvan::migration
