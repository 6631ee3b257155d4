#include "quorvan_update/update_cycle.hpp"

#include <array>
#include <chrono>
#include <system_error>

#include "platform/model/service_api.hpp"
#include "platform/model/service_security.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_migration/store/updates_files.hpp"
#include "quorvan_update/update_downloads.hpp"
#include "quorvan_update/updates_folder.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
using platform::ServiceApi;

constexpr std::array<std::string_view, 3> kGen2Services = {
    "QuorvanGen2RouteService", "QuorvanProtectionRecovery", "QuorvanWfpV1Gen2"};
constexpr std::string_view kBaselineHeader = "x-quorvan-update-baseline";

std::uint64_t seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The channel's verified manifest, none when it publishes none (404).
boost::asio::awaitable<base::Result<std::optional<VerifiedManifest>>> fetch_channel(
    const UpdateEngine& engine, Channel channel, std::uint64_t now) {
  const UpdateUrl url = manifest_url(engine.settings.manifest_base, channel);
  const auto& baseline = engine.settings.installed_baseline;
  const bool with_baseline = channel == Channel::stable && baseline.has_value();
  std::vector<backend_client::Header> headers;
  if (with_baseline) headers.push_back({std::string(kBaselineHeader), *baseline});
  auto answer = co_await update_get(engine.manifest_client, url, std::move(headers),
                                    kMostEnvelopeBytes);
  if (!answer.ok()) co_return base::fail(answer.error());
  const backend_client::Response& response = answer.value();
  if (response.status == 404) co_return std::optional<VerifiedManifest>{};
  if (response.status >= 400 && response.status <= 599) {
    co_return base::fail("HTTP status " + status_text(response.status));
  }
  if (response.overflow != backend_client::Overflow::none) {
    co_return base::fail("release manifest too large");
  }
  auto verified = verify_release_manifest(engine.settings.manifest_keys, channel, response.body, now);
  if (!verified.ok()) co_return base::fail(verified.error());
  if (with_baseline) {
    const auto& entry = verified.value().manifest.client_only;
    if (!entry || entry->baseline_sha256 != *baseline) {
      co_return base::fail("server returned an update for another routing baseline");
    }
  }
  co_return std::optional<VerifiedManifest>(std::move(verified).value());
}

Staged staged_from(const Manifest& manifest) {
  Staged staged;
  staged.version = manifest.version;
  staged.channel = manifest.channel;
  staged.sha256 = manifest.installer.sha256;
  staged.size = manifest.installer.size;
  staged.notes_url = manifest.notes_url;
  staged.thumbprints = manifest.authenticode_thumbprints;
  staged.expires_at = manifest.expires_at;
  staged.client_only = manifest.client_only;
  return staged;
}

// Downloading, checking the signer and staging; the caller turns a failure into idle.
boost::asio::awaitable<base::Result<void>> download_and_stage(UpdateEngine& engine,
                                                              const Manifest& chosen) {
  // The progress writes go to a copy, at most once a second, the last one always.
  Status progress_status = engine.status;
  auto last_write = std::chrono::steady_clock::now();
  const fs::path updates = engine.settings.updates;
  const DownloadProgress progress = [&](std::uint64_t received, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (received != total && now - last_write <= std::chrono::seconds(1)) return;
    last_write = now;
    progress_status.received = received;
    progress_status.total = total;
    (void)write_status(updates, progress_status);
  };
  auto url = parse_update_url(chosen.installer.url);
  if (!url.ok()) co_return base::fail(url.error());
  engine.persisted.staged.reset();  // it names another installer now
  const InstallerTarget target{url.value(), chosen.installer.sha256, chosen.installer.size};
  auto downloaded = co_await download_installer(engine.download_client, target, updates, progress);
  if (!downloaded.ok()) co_return base::fail(downloaded.error());
  auto signer = engine.settings.signer_check
                    ? engine.settings.signer_check(downloaded.value(), chosen.authenticode_thumbprints)
                    : base::Result<void>(base::fail("no signer check is configured"));
  if (!signer.ok()) {
    std::error_code error;
    if (!fs::remove(downloaded.value(), error) && error) {
      co_return base::fail("cannot delete the downloaded installer: " + error.message());
    }
    co_return base::fail("downloaded installer signature: " + signer.error().message);
  }
  engine.persisted.staged = staged_from(chosen);
  engine.status.phase = UpdatePhase::ready;
  engine.status.available = chosen.version;
  engine.status.notes_url = chosen.notes_url;
  engine.status.message.reset();
  if (auto saved = save_state(engine); !saved.ok()) co_return saved;
  append_updater_log("staged " + chosen.version + " (" + chosen.installer.sha256 + ")");
  co_return base::Result<void>{};
}

}  // namespace

base::Result<bool> installation_is_gen2(const fs::path& updates) {
  std::error_code error;
  const auto boundary = fs::symlink_status(updates / migration::kBoundaryManifestFile, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return base::fail("cannot read gen2-boundary.json: " + error.message());
  }
  if (fs::exists(boundary)) return true;
  auto manager = ServiceApi::open_sc_manager(platform::service_rights::kManagerConnect);
  if (!manager) return base::fail(manager.error().display());
  for (const auto name : kGen2Services) {
    auto service = ServiceApi::open_service(*manager, name, platform::service_rights::kQueryStatus);
    if (service) return true;
    if (service.error().code != platform::win32::kServiceDoesNotExist) {
      return base::fail(service.error().display());
    }
  }
  return false;
}

base::Result<void> check_update_kind(bool gen2, const std::optional<ClientOnly>& client_only) {
  if (gen2) {
    if (!client_only) return base::fail("update kind does not match installed Gen2 boundary");
    return check_client_only(*client_only);
  }
  if (client_only) return base::fail("update kind does not match installed Gen2 boundary");
  return {};
}

boost::asio::awaitable<base::Result<void>> run_update_cycle(UpdateEngine& engine) {
  const UpdatePhase remembered = engine.status.phase;
  engine.status.phase = UpdatePhase::checking;
  if (auto written = write_status(engine.settings.updates, engine.status); !written.ok()) {
    co_return written;
  }
  const std::uint64_t started = seconds_now();
  std::vector<VerifiedManifest> candidates;
  std::vector<Channel> channels = {Channel::stable};
  if (engine.settings.channel == Channel::beta) channels.push_back(Channel::beta);
  for (const Channel channel : channels) {
    const std::string word(channel_word(channel));
    auto fetched = co_await fetch_channel(engine, channel, started);
    if (!fetched.ok()) co_return base::fail(word + " update channel: " + fetched.error().message);
    if (!fetched.value()) continue;
    VerifiedManifest& verified = *fetched.value();
    const auto recorded_at = engine.persisted.sequences.find(word);
    const std::uint64_t recorded =
        recorded_at == engine.persisted.sequences.end() ? 0 : recorded_at->second;
    switch (assess_release(engine.settings.installed, verified, recorded,
                           engine.settings.trusted_signer_thumbprints)) {
      case ReleaseAssessment::OlderSequence:
        co_return base::fail("the " + word + " manifest is older than one already seen");
      case ReleaseAssessment::UntrustedSigner:
        co_return base::fail("the " + word + " manifest names a signer this build does not trust");
      case ReleaseAssessment::Offer:
        engine.persisted.sequences[word] = std::max(recorded, verified.manifest.sequence);
        candidates.push_back(std::move(verified));
        break;
      case ReleaseAssessment::NotNewer:
      case ReleaseAssessment::BelowMinimum:
        engine.persisted.sequences[word] = std::max(recorded, verified.manifest.sequence);
        break;
    }
  }
  engine.status.checked_at = started;
  if (auto saved = save_state(engine); !saved.ok()) co_return saved;
  const VerifiedManifest* best = pick_best_release(candidates);
  if (best == nullptr) {
    engine.status.phase = engine.persisted.staged ? remembered : UpdatePhase::idle;
    engine.status.message.reset();
    co_return write_status(engine.settings.updates, engine.status);
  }
  const Manifest chosen = best->manifest;
  auto gen2 = installation_is_gen2(engine.settings.updates);
  if (!gen2.ok()) co_return base::fail(gen2.error());
  if (auto kind = check_update_kind(gen2.value(), chosen.client_only); !kind.ok()) {
    co_return kind;
  }
  if (engine.persisted.staged && engine.persisted.staged->sha256 == chosen.installer.sha256) {
    co_return base::Result<void>{};
  }
  engine.status.phase = UpdatePhase::downloading;
  engine.status.available = chosen.version;
  if (auto written = write_status(engine.settings.updates, engine.status); !written.ok()) {
    co_return written;
  }
  auto staged = co_await download_and_stage(engine, chosen);
  if (staged.ok()) co_return staged;
  engine.status.phase = UpdatePhase::idle;
  if (auto written = write_status(engine.settings.updates, engine.status); !written.ok()) {
    co_return written;
  }
  co_return staged;
}

}  // namespace quorvan::quorvan_update
