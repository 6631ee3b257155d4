#pragma once

// The store directory and its eight slot-pair files held open together, with the single-user
// guard every access takes for its own duration: a second access while one is under way is
// refused with Persistence, never waited for.

#include <array>
#include <optional>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/store/slot_ledger.hpp"

namespace quorvan::migration {

// Takes a store file's share lock, exclusive or shared for reading, without waiting. Another
// open holding it in a conflicting mode is Native "CreateFileW.share" with Windows error 32
// (sharing violation), which the callers that retry a busy store look for; any other failure is
// Persistence.
base::Result<void, MigrationError> lock_store_file(const platform::ProtectedFile& file,
                                                   bool exclusive);

class StoreFilesCell final : public SlotFileAccess {
 public:
  // Opens the eight files of `directory` (creating missing ones when `create` is set). In a
  // folder opened under a policy each is opened by the protected child open, created with the
  // store-file policy's descriptor, and must pass that policy; two names of one file are
  // Untrusted.
  static base::Result<std::shared_ptr<StoreFilesCell>, MigrationError> open(
      platform::ProtectedDirectory directory, bool create);

  // Holds the guard until dropped.
  class Use {
   public:
    Use(Use&& other) noexcept : cell_(other.cell_) { other.cell_ = nullptr; }
    Use& operator=(Use&&) = delete;
    Use(const Use&) = delete;
    ~Use();

   private:
    friend class StoreFilesCell;
    explicit Use(StoreFilesCell* cell) : cell_(cell) {}
    StoreFilesCell* cell_;
  };
  base::Result<Use, MigrationError> take_guard();
  bool guard_free() const { return users_ == 0; }

  // Each takes the guard, re-checks the directory and the file's handle (in a folder under a
  // policy: the file's access list under the store-file policy and its identity too), then acts;
  // a slot other than 0 or 1 and a file that would pass 8 MiB are Journal, I/O failures
  // Persistence.
  base::Result<std::string, MigrationError> read(SlotFileKind kind, unsigned slot) override;
  base::Result<void, MigrationError> append(SlotFileKind kind, unsigned slot,
                                            std::string_view bytes) override;
  base::Result<void, MigrationError> rewrite(SlotFileKind kind, unsigned slot,
                                             std::string_view bytes) override;
  base::Result<void, MigrationError> cut(SlotFileKind kind, unsigned slot,
                                         std::uint64_t length) override;
  base::Result<void, MigrationError> flush(SlotFileKind kind, unsigned slot) override;
  bool durable() const override { return true; }

  const platform::ProtectedDirectory& directory() const { return directory_; }
  const platform::ProtectedFile& file(std::size_t position) const { return files_[position]; }

 private:
  StoreFilesCell(platform::ProtectedDirectory directory,
                 std::array<platform::ProtectedFile, kSlotFileCount> files,
                 std::optional<platform::DirectoryAclPolicy> file_policy)
      : directory_(std::move(directory)),
        files_(std::move(files)),
        file_policy_(std::move(file_policy)) {}
  base::Result<const platform::ProtectedFile*, MigrationError> checked(SlotFileKind kind,
                                                                       unsigned slot) const;

  platform::ProtectedDirectory directory_;
  std::array<platform::ProtectedFile, kSlotFileCount> files_;
  // The store-file policy of a folder opened under a policy, which its files must pass.
  std::optional<platform::DirectoryAclPolicy> file_policy_;
  int users_ = 0;
};

// The ledger's files are the store's files: appends and flushes of a slot's log and witness.
base::Result<void, MigrationError> append_slot_log(StoreFilesCell& cell, unsigned slot,
                                                   std::string_view bytes);
base::Result<void, MigrationError> append_slot_witness(StoreFilesCell& cell, unsigned slot,
                                                       std::string_view bytes);
base::Result<void, MigrationError> sync_slot_log(StoreFilesCell& cell, unsigned slot);
base::Result<void, MigrationError> sync_slot_witness(StoreFilesCell& cell, unsigned slot);

}  // namespace quorvan::migration
