#pragma once

// The protected install store: the directory <ProgramData>/Quorvan/Installer-Gen2 with its ten
// files (the installation anchor, the ready marker and the slot pair), opened for use by the
// installing code, with the checkpoint every store-bound step re-reads before it acts.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/store/slot_pair.hpp"
#include "quorvan_migration/store/store_files_cell.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kProductFolder = "Quorvan";
inline constexpr std::string_view kStoreFolder = "Installer-Gen2";
inline constexpr std::string_view kAnchorFile = "installation.anchor";
inline constexpr std::string_view kReadyFile = "storage.ready";

DirectoryId directory_id_of(const platform::FileIdentity& identity);

// The machine's ProgramData folder; UnsupportedWindows when the machine has none.
base::Result<std::filesystem::path, MigrationError> program_data_directory();
// A folder of this machine, by its Windows path on the system drive, opened strictly under the
// system default policy (each folder on its way relaxed, none followed through a link).
base::Result<platform::ProtectedDirectory, MigrationError> open_system_protected_folder(
    const std::filesystem::path& folder);
base::Result<platform::ProtectedDirectory, MigrationError> open_protected_store_directory();
base::Result<platform::ProtectedDirectory, MigrationError> open_or_create_store_directory();

Digest32 install_anchor_digest(const Anchor& anchor);
Digest32 ready_digest(const Ready& ready);
base::Result<std::string, MigrationError> encode_anchor_cell(const Anchor& anchor);
base::Result<std::string, MigrationError> encode_ready_marker(const Ready& ready);
// Length, envelope and digest; every failure is Journal.
base::Result<Ready, MigrationError> read_ready_marker(std::string_view bytes);

// The identity of the store folder's parent, from the folder's policy check of every folder on
// its way (Untrusted for a folder opened without a policy).
base::Result<DirectoryId, MigrationError> store_parent_id(const platform::ProtectedDirectory& dir);

// Every check of the anchor cell against the directory and the file it lives in.
base::Result<Anchor, MigrationError> load_verified_anchor(const platform::ProtectedDirectory& dir,
                                                          const platform::ProtectedFile& anchor);

// A new record file of the store directory, held without sharing.
base::Result<platform::ProtectedFile, MigrationError> create_store_record_file(
    const platform::ProtectedDirectory& dir, std::string_view name);
// Makes the file hold exactly `bytes`, flushed.
base::Result<void, MigrationError> rewrite_file_exact(const platform::ProtectedFile& file,
                                                      std::string_view bytes);

struct StoreCheckpoint {
  Id16 installation{};
  Digest32 anchor{};
  friend bool operator==(const StoreCheckpoint&, const StoreCheckpoint&) = default;
};

class ProtectedInstallStore {
 public:
  const Id16& installation() const { return installation_; }
  bool anchor_read_only() const { return anchor_read_only_; }
  const Expected& original() const { return original_; }
  SlotPairState& slots() { return slots_; }
  const SlotPairState& slots() const { return slots_; }
  StoreFilesCell& cell() { return *cell_; }
  const platform::ProtectedFile& anchor_file() const { return anchor_; }
  const platform::ProtectedFile& ready_file() const { return ready_; }

 private:
  friend base::Result<ProtectedInstallStore, MigrationError> open_store_files(
      platform::ProtectedDirectory, platform::ProtectedFile, bool, bool);
  ProtectedInstallStore() = default;

  SlotPairState slots_;
  Expected original_;
  std::shared_ptr<StoreFilesCell> cell_;
  platform::ProtectedFile anchor_;
  platform::ProtectedFile ready_;
  Id16 installation_{};
  bool anchor_read_only_ = false;
};

// Opens the store in the given directory through its anchor; with `allow_create` a store whose
// slot pair is missing or was cut off while being created is created, the ready marker last.
base::Result<ProtectedInstallStore, MigrationError> open_store_files(
    platform::ProtectedDirectory dir, platform::ProtectedFile anchor, bool allow_create,
    bool anchor_read_only);

// The ready store in update mode; an anchor missing is Persistence, a ready marker missing Binding.
base::Result<ProtectedInstallStore, MigrationError> open_install_store();
// The ready store with its anchor and ready marker read only; an anchor missing is Evidence.
base::Result<ProtectedInstallStore, MigrationError> open_install_store_anchor_read_only();

// The installing program's first step: records the anchor of a new installation (or reuses the
// one a cut-off bootstrap wrote) and creates the store.
base::Result<ProtectedInstallStore, MigrationError> bootstrap_install_store(
    const Id16& installation, const Journal& initial);

base::Result<StoreCheckpoint, MigrationError> load_store_checkpoint(ProtectedInstallStore& store);
// The install anchor text of a store whose journal began fresh.
base::Result<std::string, MigrationError> derive_store_anchor(ProtectedInstallStore& store);
std::string encode_install_anchor(const Anchor& anchor);

}  // namespace quorvan::migration
