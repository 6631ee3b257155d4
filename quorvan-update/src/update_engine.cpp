/*
 * Keeps the updater's durable state, a staged release and the install attempts per version, and
 * decides whether a staged installer may start. Opening the engine loads that state, matches it
 * against the installed version, prunes downloads and writes the state and status files.
 * check_staged_update then takes the staged release through expiry, channel, version, signer and
 * file checks and hands back the installer as an open, locked file. After a client-only release,
 * complete_client_update moves the installed version forward and reconciles again. The steps share
 * one UpdateEngine that is changed in memory before it is saved, so a failed save leaves memory
 * ahead of the disk.
 */
#include "quorvan_update/update_engine.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <tuple>

#include "base/json/indent.hpp"
#include "base/json/record.hpp"
#include "manifest_json.hpp"
#include "base/hex.hpp"
#include "platform/files/file_digest.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/file_lock.hpp"
#include "quorvan_migration/store/updates_files.hpp"
#include "quorvan_update/update_downloads.hpp"

namespace quorvan::base::json {

template <>
struct RecordTraits<quorvan_update::Staged> {
  using T = quorvan_update::Staged;
  static constexpr std::string_view name = "Staged";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("channel", &T::channel),
      required("sha256", &T::sha256),
      required("size", &T::size),
      required("notes_url", &T::notes_url),
      required("thumbprints", &T::thumbprints),
      defaulted("expires_at", &T::expires_at),
      defaulted("client_only", &T::client_only),
  };
};

template <>
struct RecordTraits<quorvan_update::Persisted> {
  using T = quorvan_update::Persisted;
  static constexpr std::string_view name = "Persisted";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      defaulted("sequences", &T::sequences),
      defaulted("attempts", &T::attempts),
      defaulted("staged", &T::staged),
  };
};

}  // namespace quorvan::base::json

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
using quorvan_enrollment::SemanticVersion;

std::optional<SemanticVersion> parsed(std::string_view text) {
  return quorvan_enrollment::parse_semantic_version(text);
}

bool above(const SemanticVersion& a, const SemanticVersion& b) {
  return quorvan_enrollment::compare_versions(a, b) > 0;
}

// Builds a failed Result just to carry the message; callers take its error() and wrap it in their
// own result type.
base::Result<std::string> semantic_text_error(std::string_view text) {
  return base::fail("invalid semantic version \"" + std::string(text) + "\"");
}

// Upper case is refused because the text is later compared with the encoded digest character by
// character and also names the installer file.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A missing, unmeasurable or oversized file counts as empty state, as does text that does not
// parse. A failed read of a file whose size was accepted is an error instead, so a passing read
// problem does not lead to the stored state being overwritten with an empty one.
base::Result<Persisted> load_persisted(const fs::path& updates) {
  const fs::path path = updates / migration::kUpdateStateFile;
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error || size > kMostStateBytes) return Persisted{};
  auto text = platform::read_file_prefix(path, kMostStateBytes + 1);
  if (!text) return base::fail("reading the updater state: " + text.error().display());
  return parse_persisted(text.value());
}

void drop_staged(Persisted& persisted) {
  if (!persisted.staged) return;
  // The attempts go first, because their key is read from the staged record that the next line
  // destroys.
  persisted.attempts.erase(persisted.staged->version);
  persisted.staged.reset();
}

}  // namespace

// Pre-release parts are joined with dots after one dash, and the build text follows a plus sign.
// Version 1.2.3 with the parts "rc" and "1" and the build "7" gives "1.2.3-rc.1+7".
std::string version_text(const SemanticVersion& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  for (std::size_t i = 0; i < version.pre_release.size(); ++i) {
    text += i == 0 ? "-" : ".";
    text += version.pre_release[i];
  }
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

Persisted parse_persisted(std::string_view text) {
  auto read = base::json::read_json<Persisted>(text);
  if (!read) return Persisted{};
  return std::move(read).value();
}

std::string format_persisted(const Persisted& persisted) {
  return base::json::indent_compact_json(base::json::write_json(persisted));
}

base::Result<void> write_file_atomic(const fs::path& target, std::string_view bytes) {
  fs::path temporary = target;
  // The extension is replaced, not appended, so two targets in one folder that differ just in
  // their extension would share this temporary name.
  temporary.replace_extension("new");
  auto written = platform::write_file_through(target, temporary, bytes, 0644);
  if (!written) return base::fail(written.error().display());
  return {};
}

// The state goes to disk before the status. If the first write fails the status file is left as it
// was, so it does not announce a state that was not stored.
base::Result<void> save_state(UpdateEngine& engine) {
  auto written = write_file_atomic(engine.settings.updates / migration::kUpdateStateFile,
                                   format_persisted(engine.persisted));
  if (!written.ok()) return written;
  return write_status(engine.settings.updates, engine.status);
}

// Brings the stored state in line with the installed version and is run both at opening and after
// a client update. Pruning comes after the staged release has been settled, since its digest
// decides which download is kept, and saving comes last so that both files show the result.
base::Result<void> reconcile_persisted(UpdateEngine& engine) {
  Persisted& persisted = engine.persisted;
  const SemanticVersion& installed = engine.settings.installed;
  if (persisted.staged) {
    const auto version = parsed(persisted.staged->version);
    const auto& baseline = engine.settings.installed_baseline;
    // On a Gen2 installation only a client-only release of the installed baseline may apply.
    const bool off_baseline =
        baseline && (!persisted.staged->client_only ||
                     persisted.staged->client_only->baseline_sha256 != *baseline);
    // A release must be strictly newer to stay staged: with 1.5.0 installed, a staged 1.5.0 is
    // dropped together with its attempts.
    if (!version || !above(*version, installed) || off_baseline) drop_staged(persisted);
  }
  // Attempt counts matter just for versions still ahead. With 1.4.0 installed, the entries for
  // 1.3.0 and 1.4.0 go, as does a key that is no version, while 1.5.0 keeps its count.
  std::erase_if(persisted.attempts, [&](const auto& entry) {
    const auto version = parsed(entry.first);
    return !version || !above(*version, installed);
  });
  std::optional<std::string> keep;
  // The phase is touched just when a release is staged; otherwise the caller's phase stands, and
  // the empty keep tells the pruning that no digest is wanted.
  if (persisted.staged) {
    engine.status.phase = UpdatePhase::ready;
    engine.status.available = persisted.staged->version;
    engine.status.notes_url = persisted.staged->notes_url;
    keep = persisted.staged->sha256;
  }
  if (auto pruned = prune_update_downloads(engine.settings.updates, keep); !pruned.ok()) {
    return pruned;
  }
  return save_state(engine);
}

base::Result<UpdateEngine> open_engine(EngineSettings settings) {
  // resolve_file_name replaces whatever follows the last slash, so a base without a closing slash
  // would lose its last segment there.
  if (!settings.manifest_base.path.ends_with('/')) {
    return base::fail("manifest base must end with '/'");
  }
  auto persisted = load_persisted(settings.updates);
  if (!persisted.ok()) return base::fail(persisted.error());
  UpdateEngine engine;
  // The status copies its values out of settings before the move two lines down leaves them
  // unspecified.
  engine.status.installed = version_text(settings.installed);
  engine.status.channel = settings.channel;
  engine.settings = std::move(settings);
  engine.persisted = std::move(persisted).value();
  engine.manifest_client = build_manifest_client();
  engine.download_client = build_download_client();
  if (auto reconciled = reconcile_persisted(engine); !reconciled.ok()) {
    return base::fail(reconciled.error());
  }
  return engine;
}

// Runs the checks in order of cost, from the record's own fields through the file size to the
// digest and the signer. Success counts an attempt and sets the phase to installing; the caller
// must keep the returned HeldInstaller for as long as the file should stay open and locked.
base::Result<HeldInstaller> check_staged_update(UpdateEngine& engine) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to an unsigned number would become huge and make the release look
  // expired.
  if (since_epoch.count() < 0) return base::fail("the system clock stands before 1970");
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  Persisted& persisted = engine.persisted;
  if (!persisted.staged) return base::fail("no update is staged");
  const Staged staged = *persisted.staged;
  if (now >= staged.expires_at) {
    persisted.staged.reset();  // its attempts stay until the next reconciliation
    engine.status.available.reset();
    engine.status.phase = UpdatePhase::idle;
    if (auto saved = save_state(engine); !saved.ok()) return base::fail(saved.error());
    return base::fail("the staged release manifest expired; check for updates again");
  }
  // An installation on the stable channel takes stable releases alone; one on another channel
  // passes this test with whatever channel the release names.
  if (engine.settings.channel == Channel::stable && staged.channel != Channel::stable) {
    return base::fail("staged update is on another channel");
  }
  const auto version = parsed(staged.version);
  if (!version) return base::fail(semantic_text_error(staged.version).error());
  if (!above(*version, engine.settings.installed)) {
    return base::fail("staged update would downgrade Quorvan");
  }
  // The hash becomes part of a path below, so it must be plain hex with no separators or dots in
  // it.
  if (!is_lower_hex_digest(staged.sha256)) return base::fail("invalid staged package hash");
  const auto& trusted = engine.settings.trusted_signer_thumbprints;
  // The empty tests are needed because all_of holds for an empty list. Beyond that, one staged
  // thumbprint outside the trusted list is enough to refuse the release.
  if (staged.thumbprints.empty() || trusted.empty() ||
      !std::all_of(staged.thumbprints.begin(), staged.thumbprints.end(), [&](const auto& t) {
        return std::find(trusted.begin(), trusted.end(), t) != trusted.end();
      })) {
    return base::fail("staged signer is not allowed");
  }
  const fs::path installer = engine.settings.updates / (staged.sha256 + ".exe");
  std::error_code error;
  const auto size = fs::file_size(installer, error);
  if (error) return base::fail("cannot read the staged installer: " + error.message());
  if (size != staged.size) return base::fail("the staged installer changed on disk");
  auto folder = platform::ProtectedDirectory::open(engine.settings.updates);
  if (!folder) return base::fail("cannot open the updates directory: " + folder.error().display());
  auto opened = folder.value().open_file(installer.filename().string(), false);
  if (!opened) return base::fail("cannot open the staged installer: " + opened.error().display());
  HeldInstaller held{installer, std::move(opened).value()};
  // The lock spans the file from offset 0 and is taken before hashing, so the digest is computed
  // from a file that is already held.
  if (auto locked = platform::lock_file_range(held.file.handle(), 0, UINT64_MAX); !locked) {
    return base::fail("the staged installer is in use (" +
                      platform::Win32Error{locked.error()}.display() + ")");
  }
  // Hashing goes through the held handle rather than the path, so the bytes hashed belong to the
  // very file that is returned.
  auto digest = platform::sha256_of_open_file(held.file);
  if (!digest) return base::fail("cannot hash the staged installer: " + digest.error().display());
  if (base::hex_encode(digest.value()) != staged.sha256) {
    return base::fail("the staged installer changed on disk");
  }
  // A missing signer check is a refusal, not a pass.
  if (!engine.settings.signer_check) return base::fail("no signer check is configured");
  if (auto signed_by = engine.settings.signer_check(installer, staged.thumbprints);
      !signed_by.ok()) {
    return base::fail(signed_by.error());
  }
  // A version without an entry starts at zero, so its first try stores 1. The count is saved
  // before the installer is handed over and therefore survives an installer that ends this
  // process.
  ++persisted.attempts[staged.version];
  engine.status.phase = UpdatePhase::installing;
  engine.status.message.reset();
  if (auto saved = save_state(engine); !saved.ok()) return base::fail(saved.error());
  return held;
}

// Accepts the completion just when it names the staged client-only release and that version is
// newer than the installed one. The installed version is raised first, which makes the later
// reconciliation find the staged release no longer newer and drop it: with 1.4.0 installed and
// 1.5.0 staged, installed becomes 1.5.0 and the record goes.
base::Result<void> complete_client_update(UpdateEngine& engine, std::string_view version) {
  const auto& staged = engine.persisted.staged;
  if (!staged) return base::fail("no staged client");
  if (!staged->client_only || staged->version != version) {
    return base::fail("client completion does not match staged update");
  }
  const auto completed = parsed(version);
  if (!completed) return base::fail(semantic_text_error(version).error());
  if (!above(*completed, engine.settings.installed)) {
    return base::fail("client completion rollback");
  }
  engine.settings.installed = *completed;
  engine.status.installed = std::string(version);
  // Set here because reconciliation does not reset the phase when nothing remains staged.
  engine.status.phase = UpdatePhase::idle;
  engine.status.available.reset();
  engine.status.apply_requested = false;
  return reconcile_persisted(engine);
}

}  // namespace quorvan::quorvan_update
