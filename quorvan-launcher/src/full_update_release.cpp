#include <charconv>
#include <string_view>

#include "quorvan_launcher/full_update.hpp"

namespace quorvan::quorvan_launcher {

namespace {

std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const auto cut = text.find(',');
    if (cut != 0) items.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return items;
}

}  // namespace

FullUpdateRelease compiled_full_update_release() {
  // A build without an approved setup accepts none: a length of 0 is never approved.
  FullUpdateRelease release;
  release.routing_baselines = comma_list(QUORVAN_LAUNCHER_ROUTING_BASELINES);
  const std::string_view length = QUORVAN_LAUNCHER_APPROVED_LENGTH;
  std::from_chars(length.data(), length.data() + length.size(), release.setup.length);
  release.setup.sha256 = QUORVAN_LAUNCHER_APPROVED_SHA256;
  release.setup.api.host = QUORVAN_LAUNCHER_API_HOST;
  release.signer_thumbprints = comma_list(QUORVAN_LAUNCHER_SETUP_SIGNER);
  return release;
}

}  // namespace quorvan::quorvan_launcher
