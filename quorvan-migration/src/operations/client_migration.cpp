#include "quorvan_migration/operations/client_migration.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/store_file_io.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/store_markers.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;

constexpr std::array<std::string_view, 4> kRotationFiles = {
    "configuration-data-0", "configuration-data-1", "configuration-selector-0",
    "configuration-selector-1"};
// The largest rotation file the configuration store writes (a data slot with its frame).
constexpr std::uint64_t kRotationFileLimit = 8'392'704;
constexpr std::uint64_t kKeptFileLimit = 65'536;
constexpr std::size_t kMostInitialStateBytes = 4096;

template <class Bytes>
void append_bytes(std::string& out, const Bytes& bytes) {
  out += '[';
  bool first = true;
  for (const auto byte : bytes) {
    if (!first) out += ',';
    first = false;
    out += std::to_string(static_cast<unsigned>(static_cast<std::uint8_t>(byte)));
  }
  out += ']';
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The store's binding as the record captures it.
struct StoreBinding {
  Id16 installation{};
  Id16 transaction{};
  std::uint64_t sequence = 0;
  Id16 boot{};
  Digest32 candidate{};
  bool operator==(const StoreBinding&) const = default;
};

StoreBinding binding_of(const ProtectedInstallStore& store) {
  const Journal& j = current_journal(store);
  return {store.installation(), j.transaction, j.sequence, j.boot, j.candidate};
}

base::Result<void, MigrationError> rotation_unchanged(const RotationFiles& rotation,
                                                      const std::array<std::string, 4>& expected) {
  if (auto folder = rotation.folder.revalidate(); !folder.ok()) return fail(folder.error());
  for (std::size_t i = 0; i < kRotationFiles.size(); ++i) {
    auto content = platform::read_whole_file(rotation.files[i], kRotationFileLimit);
    if (!content.ok()) return fail(content.error());
    if (content.value() != expected[i]) return fail(MigrationError::Binding);
  }
  return {};
}

// A client-only update keeps one of its files in the Updates folder while it runs. The folder
// is proved first to be the one held, so its path names what is looked at.
base::Result<void, MigrationError> no_client_update(const platform::ProtectedDirectory& updates) {
  if (auto same = updates.revalidate(); !same.ok()) return fail(same.error());
  for (std::string_view name : kClientUpdateFiles) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(updates.path() / std::string(name), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(MigrationError::Untrusted);
    if (std::filesystem::exists(status)) {
      return fail(MigrationError::plain(Variant::PendingOperation));
    }
  }
  return {};
}

}  // namespace

std::string encode_initial_state(const InitialState& state) {
  std::string out = "[2,";
  append_bytes(out, state.installation);
  out += ',';
  append_bytes(out, state.transaction);
  out += ',';
  append_bytes(out, state.anchor);
  out += ',';
  append_bytes(out, state.candidate);
  out += ",[";
  for (std::size_t i = 0; i < state.configuration.size(); ++i) {
    if (i != 0) out += ',';
    append_bytes(out, state.configuration[i]);
  }
  out += "],";
  append_bytes(out, state.boundary);
  out += ',';
  append_bytes(out, state.client_version);
  out += ",\"";
  out += kPreferencesStatement;
  out += "\",\"";
  out += kSavedGamesStatement;
  out += "\"]";
  return out;
}

base::Result<RotationFiles, MigrationError> open_rotation_files() {
  auto folder = platform::open_gen2_configuration_directory();
  if (!folder.ok()) return fail(folder.error());
  std::array<std::optional<platform::ProtectedFile>, 4> opened;
  for (std::size_t i = 0; i < kRotationFiles.size(); ++i) {
    auto file = folder->open_file(kRotationFiles[i], false);
    if (!file.ok()) return fail(file.error());
    opened[i].emplace(std::move(file.value()));
  }
  return RotationFiles{std::move(folder.value()),
                       {std::move(*opened[0]), std::move(*opened[1]), std::move(*opened[2]),
                        std::move(*opened[3])}};
}

base::Result<ClientMigrationRecord, MigrationError> build_client_migration_record(
    ProtectedInstallStore& store, RotationFiles rotation, platform::ProtectedDirectory updates,
    std::array<std::string, 4> configuration, std::string_view expected_boundary,
    std::string_view expected_client_version) {
  if (store_busy_or_sealed(store)) return fail(MigrationError::Persistence);
  const Journal& journal = current_journal(store);
  if (journal.origin != JournalOrigin::fresh || journal.removal || journal.backup ||
      (journal.phase != JournalPhase::migrate_preferences &&
       journal.phase != JournalPhase::reconcile_policy)) {
    return fail(MigrationError::Binding);
  }
  const StoreBinding captured = binding_of(store);
  if (auto same = rotation_unchanged(rotation, configuration); !same.ok()) {
    return fail(same.error());
  }
  if (auto idle = no_client_update(updates); !idle.ok()) return fail(idle.error());
  const std::array<std::string_view, 2> expected = {expected_client_version, expected_boundary};
  std::array<std::optional<ClientMigrationRecord::Kept>, 2> kept;
  for (std::size_t i = 0; i < kKeptClientFiles.size(); ++i) {
    auto read = updates.read_file(kKeptClientFiles[i], kKeptFileLimit);
    if (!read.ok()) return fail(read.error());
    if (as_text(read->bytes) != expected[i]) return fail(MigrationError::Binding);
    kept[i].emplace(ClientMigrationRecord::Kept{std::move(read->file),
                                                std::string(as_text(read->bytes))});
  }
  auto anchor = derive_store_anchor(store);
  if (!anchor.ok()) return fail(anchor.error());

  InitialState state;
  state.installation = captured.installation;
  state.transaction = captured.transaction;
  state.anchor = anchor.value();
  state.candidate = captured.candidate;
  for (std::size_t i = 0; i < configuration.size(); ++i) {
    state.configuration[i] = platform::sha256(configuration[i]);
  }
  state.boundary = platform::sha256(expected_boundary);
  state.client_version = std::string(expected_client_version);
  std::string initial = encode_initial_state(state);
  if (initial.size() > kMostInitialStateBytes) return fail(MigrationError::Evidence);

  auto marker = write_initial_state_marker(store, current_journal(store), initial);
  if (!marker.ok()) return fail(marker.error());
  if (binding_of(store) != captured) return fail(MigrationError::Binding);

  ClientMigrationRecord record{std::move(configuration),
                               std::move(rotation),
                               std::move(updates),
                               std::move(kept),
                               std::move(marker.value()),
                               std::move(initial),
                               captured.installation,
                               captured.transaction,
                               captured.boot,
                               captured.candidate};
  if (auto checked = recheck_client_migration(record, store); !checked.ok()) {
    return fail(checked.error());
  }
  return record;
}

base::Result<void, MigrationError> recheck_client_migration(ClientMigrationRecord& record,
                                                            ProtectedInstallStore& store) {
  if (store_busy_or_sealed(store)) return fail(MigrationError::Persistence);
  const Journal& journal = current_journal(store);
  if (store.installation() != record.installation || journal.transaction != record.transaction ||
      journal.boot != record.boot || journal.candidate != record.candidate || journal.removal ||
      (journal.phase != JournalPhase::migrate_preferences &&
       journal.phase != JournalPhase::reconcile_policy &&
       journal.phase != JournalPhase::committed)) {
    return fail(MigrationError::Binding);
  }
  if (auto same = rotation_unchanged(record.rotation, record.configuration); !same.ok()) {
    return fail(same.error());
  }
  if (auto folder = record.updates.revalidate(); !folder.ok()) return fail(folder.error());
  if (auto idle = no_client_update(record.updates); !idle.ok()) return fail(idle.error());
  for (std::size_t i = 0; i < record.kept.size(); ++i) {
    const auto& kept = record.kept[i];
    if (!kept) return fail(MigrationError::Evidence);
    // The name still leads to the file held, and the file still holds what was read.
    auto named = record.updates.open_file(kKeptClientFiles[i], false);
    if (!named.ok()) return fail(named.error());
    if (named->identity() != kept->file.identity()) return fail(MigrationError::Binding);
    auto again = platform::read_whole_file(kept->file, kKeptFileLimit);
    if (!again.ok()) return fail(again.error());
    if (again.value() != kept->bytes) return fail(MigrationError::Binding);
  }
  if (!record.marker) return fail(MigrationError::Evidence);
  return verify_store_file_content(store, *record.marker, record.initial_state);
}

}  // namespace quorvan::migration
