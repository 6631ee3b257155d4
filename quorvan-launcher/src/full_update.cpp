#include "quorvan_launcher/full_update.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_launcher/full_update_setup.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/updates_files.hpp"
#include "quorvan_update/client_only_update.hpp"

namespace quorvan::quorvan_launcher {

namespace {

constexpr std::size_t kTicketLength = 32;
constexpr std::string_view kBoundaryFile = migration::kBoundaryManifestFile;

bool is_ticket_character(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

base::Error refused(const migration::MigrationError& error) {
  return {"protected update state refused: " + error.debug()};
}

}  // namespace

bool is_full_update_ticket(std::string_view text) {
  return text.size() == kTicketLength && std::all_of(text.begin(), text.end(), is_ticket_character);
}

base::Result<std::filesystem::path> updates_directory() {
  auto data = migration::program_data_directory();
  if (!data.ok()) return base::fail(refused(data.error()));
  return data.value() / migration::kProductFolder / migration::kUpdatesFolder;
}

base::Status check_routing_baseline(const std::filesystem::path& updates,
                                    std::span<const std::string> baselines) {
  auto folder = platform::ProtectedDirectory::open(updates);
  if (!folder.ok()) return base::fail(refused(folder.error()));
  auto boundary = folder->read_file(kBoundaryFile, quorvan_update::kBoundaryFileLimit);
  if (!boundary.ok()) return base::fail(refused(boundary.error()));
  const std::string digest = base::hex_encode(platform::sha256(boundary->bytes));
  if (std::find(baselines.begin(), baselines.end(), digest) == baselines.end()) {
    return base::fail("unexpected installed routing baseline");
  }
  return {};
}

base::Status apply_full_update(std::string_view request, const FullUpdateRelease& release) {
  // Nothing is read or contacted before the ticket has its form.
  if (!is_full_update_ticket(request)) return base::fail("invalid full update ticket");
  auto updates = updates_directory();
  if (!updates.ok()) return base::fail(updates.error());
  auto committed = quorvan_update::read_committed_client_version(updates.value());
  if (!committed.ok()) return base::fail(committed.error());
  const auto bridge = quorvan_enrollment::parse_semantic_version(release.bridge_client_version);
  if (!bridge || committed.value() != *bridge) {
    return base::fail("expected the committed bridge client");
  }
  if (auto baseline = check_routing_baseline(updates.value(), release.routing_baselines);
      !baseline.ok()) {
    return baseline;
  }
  // Nothing is written before the download has been verified in memory.
  auto setup = download_full_update(request, release.setup);
  if (!setup.ok()) return base::fail(setup.error());
  return keep_and_start_setup(setup.value(), release.setup, release.signer_thumbprints);
}

}  // namespace quorvan::quorvan_launcher
