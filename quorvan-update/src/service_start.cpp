#include "quorvan_update/service_start.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/updates_files.hpp"
#include "quorvan_update/client_only_update.hpp"
#include "quorvan_update/installer_signer.hpp"
#include "quorvan_update/manifest_trust.hpp"
#include "quorvan_update/release_manifest.hpp"
#include "quorvan_update/update_cycle.hpp"
#include "quorvan_update/updates_folder.hpp"

namespace quorvan::quorvan_update {
namespace {

// The thumbprints come as one comma-separated build setting.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace

ReleaseData compiled_release_data() {
  ReleaseData release;
  release.release_version = QUORVAN_UPDATE_RELEASE_VERSION;
  release.manifest_base = QUORVAN_UPDATE_MANIFEST_BASE;
  release.manifest_keys = QUORVAN_UPDATE_MANIFEST_KEYS;
  release.trusted_signer_thumbprints = split_list(QUORVAN_UPDATE_SIGNER_THUMBPRINTS);
  release.web_site_host = QUORVAN_UPDATE_WEB_SITE_HOST;
  return release;
}

base::Result<UpdateEngine> start_update_engine(const ReleaseData& release) {
  auto updates = checked_updates_dir();
  if (!updates.ok()) return base::fail(updates.error());
  auto channel = read_update_channel(updates.value(), release.release_version);
  if (!channel.ok()) return base::fail(channel.error());
  auto gen2 = installation_is_gen2(updates.value());
  if (!gen2.ok()) return base::fail(gen2.error());
  auto installed = quorvan_enrollment::parse_semantic_version(release.release_version);
  if (!installed) {
    return base::fail("invalid compiled release version: invalid semantic version \"" +
                      release.release_version + "\"");
  }
  std::optional<std::string> installed_baseline;
  if (gen2.value()) {
    // A Gen2 installation's client is replaced by client-only updates: its version is the one
    // they committed, and its routing baseline is the installed boundary's.
    auto committed = read_committed_client_version(updates.value());
    if (!committed.ok()) return base::fail(committed.error());
    if (quorvan_enrollment::compare_versions(committed.value(), *installed) < 0) {
      return base::fail("Gen2 client version rollback");
    }
    installed = std::move(committed).value();
    auto folder = migration::open_system_protected_folder(updates.value());
    if (!folder.ok()) {
      return base::fail("protected update directory refused: " + folder.error().debug());
    }
    auto boundary = folder.value().read_file(migration::kBoundaryManifestFile, kBoundaryFileLimit);
    if (!boundary.ok()) {
      return base::fail("installed routing baseline refused: " + boundary.error().debug());
    }
    installed_baseline = base::hex_encode(platform::sha256(boundary.value().bytes));
  }
  auto base = parse_compiled_manifest_base(release.manifest_base);
  if (!base.ok()) return base::fail(base.error());
  auto keys = parse_manifest_keys(release.manifest_keys);
  if (!keys.ok()) return base::fail(keys.error());

  EngineSettings settings;
  settings.updates = updates.value();
  settings.manifest_base = std::move(base).value();
  settings.installed = *installed;
  settings.installed_baseline = std::move(installed_baseline);
  settings.trusted_signer_thumbprints = release.trusted_signer_thumbprints;
  settings.signer_check = [](const std::filesystem::path& file,
                             std::span<const std::string> allowed) {
    return verify_installer_signer(file, allowed);
  };
  settings.channel = channel.value();
  settings.manifest_keys = std::move(keys).value();
  settings.web_site_host = release.web_site_host;
  auto engine = open_engine(std::move(settings));
  if (!engine.ok()) return engine;
  if (release.reached_at) {
    engine.value().manifest_client.reached_at = release.reached_at;
    engine.value().download_client.reached_at = release.reached_at;
  }
  return engine;
}

void publish_status(UpdateEngine& engine) {
  if (auto written = write_status(engine.settings.updates, engine.status); !written.ok()) {
    append_updater_log("status not written: " + written.error().message);
  }
}

void publish_startup_failure(const ReleaseData& release) {
  auto updates = checked_updates_dir();
  if (!updates.ok()) return;
  Status failed;
  failed.phase = UpdatePhase::failed;
  failed.installed = release.release_version;
  failed.channel = Channel::stable;
  failed.message = "Quorvan's updater couldn't start, so updates are not being checked. "
                   "Reinstall Quorvan from " +
                   release.web_site_host +
                   ". Details are in updater.log in the Quorvan Updates folder under ProgramData.";
  if (auto written = write_status(updates.value(), failed); !written.ok()) {
    append_updater_log("status not written: " + written.error().message);
  }
}

}  // namespace quorvan::quorvan_update
