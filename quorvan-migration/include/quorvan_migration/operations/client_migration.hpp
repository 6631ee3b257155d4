#pragma once

// The client side of a fresh install as the install leaves it, proved and recorded once: the
// client payload in the Updates folder is the verified payload's, no client-only update is under
// way, the configuration rotation files are the payload's, and the user's own preferences were
// left alone. The proof is written once into the store's "public-initial-state.ready"; the record
// keeps every file it read open, so each later check of the run sees the very files first read.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"
#include "quorvan_migration/store/updates_files.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kPreferencesStatement = "original_user_preferences_untouched";
inline constexpr std::string_view kSavedGamesStatement =
    "saved_games_require_user_validation_and_consent";
// The Updates files a client-only update keeps while it runs.
inline constexpr std::array<std::string_view, 2> kClientUpdateFiles = {kClientTransactionFile,
                                                                       kUpdateStateFile};
// The client files the record keeps, in its order.
inline constexpr std::array<std::string_view, 2> kKeptClientFiles = {kClientVersionFile,
                                                                     kBoundaryManifestFile};

// What "public-initial-state.ready" states, in record order.
struct InitialState {
  Id16 installation{};
  Id16 transaction{};
  std::string anchor;
  Digest32 candidate{};
  std::array<Digest32, 4> configuration{};
  Digest32 boundary{};
  std::string client_version;
};
// One compact JSON array: 2, then the fields above (byte strings as arrays of decimal byte
// values), then the two statements.
std::string encode_initial_state(const InitialState& state);

// The four configuration rotation files of the Gen2 configuration folder, opened and held.
struct RotationFiles {
  platform::ProtectedDirectory folder;
  std::array<platform::ProtectedFile, 4> files;
};
// ProgramData\Quorvan\Gen2\Configuration under its policy, and its data and selector files.
base::Result<RotationFiles, MigrationError> open_rotation_files();

struct ClientMigrationRecord {
  std::array<std::string, 4> configuration;
  RotationFiles rotation;
  platform::ProtectedDirectory updates;
  struct Kept {
    platform::ProtectedFile file;
    std::string bytes;
  };
  std::array<std::optional<Kept>, 2> kept;
  std::optional<platform::ProtectedFile> marker;
  std::string initial_state;
  // The store binding at the build.
  Id16 installation{};
  Id16 transaction{};
  Id16 boot{};
  Digest32 candidate{};
};

// Builds the record for a store of a fresh install in migrate_preferences or reconcile_policy
// (Binding otherwise; a sealed or busy store Persistence) from the rotation files, the Updates
// folder, the payload's four configuration contents (data 0, data 1, selector 0, selector 1),
// its "gen2-boundary.json" and its client version. A client-only update under way is
// PendingOperation; any content different from the payload's is Binding. The marker is written
// only in migrate_preferences; in reconcile_policy it must already hold the same bytes.
base::Result<ClientMigrationRecord, MigrationError> build_client_migration_record(
    ProtectedInstallStore& store, RotationFiles rotation, platform::ProtectedDirectory updates,
    std::array<std::string, 4> configuration, std::string_view expected_boundary,
    std::string_view expected_client_version);

// Everything the record proved, proved again through its open files: the store still on its
// binding (migrate_preferences through committed, no removal), the rotation files, no client-only
// update, the kept client files and the marker.
base::Result<void, MigrationError> recheck_client_migration(ClientMigrationRecord& record,
                                                            ProtectedInstallStore& store);

}  // namespace quorvan::migration
