#pragma once

// The updater service's engine: the live status, the start-up settings, and "state.json" of the
// Updates folder (the highest manifest sequence per channel, the installer starts per version and
// the staged update), with the checks a staged installer passes right before it starts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"
#include "quorvan_update/manifest_trust.hpp"
#include "quorvan_update/release_manifest.hpp"
#include "quorvan_update/update_http.hpp"
#include "quorvan_update/update_status.hpp"
#include "quorvan_update/update_url.hpp"

namespace quorvan::quorvan_update {

inline constexpr std::uintmax_t kMostStateBytes = 65'536;

// One downloaded, verified update waiting to be applied; its installer is "<sha256>.exe".
struct Staged {
  std::string version;
  Channel channel = Channel::stable;  // the channel whose manifest offered it
  std::string sha256;
  std::uint64_t size = 0;
  std::string notes_url;
  std::vector<std::string> thumbprints;
  std::uint64_t expires_at = 0;
  std::optional<ClientOnly> client_only;
  friend bool operator==(const Staged&, const Staged&) = default;
};

struct Persisted {
  std::map<std::string, std::uint64_t> sequences;  // by channel word
  std::map<std::string, std::uint32_t> attempts;   // installer starts by version text
  std::optional<Staged> staged;
  friend bool operator==(const Persisted&, const Persisted&) = default;
};

// The state of a text: empty for anything refused. The layout "state.json" is written in.
Persisted parse_persisted(std::string_view text);
std::string format_persisted(const Persisted& persisted);

using SignerCheck =
    std::function<base::Result<void>(const std::filesystem::path&, std::span<const std::string>)>;

struct EngineSettings {
  std::filesystem::path updates;
  UpdateUrl manifest_base;
  quorvan_enrollment::SemanticVersion installed;
  std::optional<std::string> installed_baseline;  // of the installed Gen2 boundary, if any
  std::vector<std::string> trusted_signer_thumbprints;
  SignerCheck signer_check;
  Channel channel = Channel::stable;
  ManifestKeys manifest_keys;
  std::string web_site_host;  // where the player downloads Quorvan afresh
  std::uint16_t route_command_port = 47661;  // the earlier route service's command interface
};

struct UpdateEngine {
  Status status;
  EngineSettings settings;
  Persisted persisted;
  UpdateClient manifest_client;
  UpdateClient download_client;
};

// Loads "state.json" (missing, oversized or refused: empty), starts the status idle, reconciles
// and saves. "manifest base must end with '/'".
base::Result<UpdateEngine> open_engine(EngineSettings settings);
// "state.json" through "state.new", then "status.json".
base::Result<void> save_state(UpdateEngine& engine);
// Replaces `target` through the same name with the extension "new".
base::Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
// Drops a staged update that no longer fits what is installed and attempts at or below it,
// prunes other downloads and saves.
base::Result<void> reconcile_persisted(UpdateEngine& engine);
// The staged installer, held open and locked against every other open from before its hash is
// taken until it is dropped, so the file that starts is the file that was checked.
struct HeldInstaller {
  std::filesystem::path path;
  platform::ProtectedFile file;
};

// The staged installer once it passed every check and its start is counted.
base::Result<HeldInstaller> check_staged_update(UpdateEngine& engine);
// Records the staged client-only update of `version` as installed.
base::Result<void> complete_client_update(UpdateEngine& engine, std::string_view version);

// The text of a version as the status and the state write it.
std::string version_text(const quorvan_enrollment::SemanticVersion& version);

}  // namespace quorvan::quorvan_update
