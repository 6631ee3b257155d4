#include "quorvan_migration/store/store_snapshot.hpp"

#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/store_file_io.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/store/slot_pair.hpp"

namespace quorvan::migration {
namespace {

using base::fail;

std::string_view store_file_name(std::size_t position) {
  if (position == 0) return kAnchorFile;
  if (position == 1) return kReadyFile;
  return slot_file_name(position - 2);
}

struct FileSet {
  std::array<platform::ProtectedFile, kStoreFileCount> handles;
  std::array<platform::FileIdentity, kStoreFileCount> identities{};
  std::array<std::string, kStoreFileCount> contents;
  Anchor anchor;
  Journal current;
};

base::Result<FileSet, MigrationError> read_store_file_set(const platform::ProtectedDirectory& dir) {
  FileSet set;
  // The slot-pair files carry the store-file policy, which lets the recovery service write them.
  const platform::DirectoryAclPolicy* folder_policy = dir.policy();
  if (folder_policy == nullptr) return fail(MigrationError::Untrusted);
  auto slot_policy = platform::derive_recovery_writable_file_policy(*folder_policy);
  if (!slot_policy) return fail(slot_policy.error());
  for (std::size_t i = 0; i < kStoreFileCount; ++i) {
    base::Result<platform::ProtectedFile, MigrationError> file = fail(MigrationError::Persistence);
    if (i < 2) {
      file = dir.open_file(store_file_name(i), false);
    } else if (auto slot = platform::open_protected_child_for_reading(dir, store_file_name(i),
                                                                      *slot_policy);
               !slot) {
      file = fail(slot.error());
    } else if (*slot) {
      file = std::move(**slot);
    }
    if (!file) return fail(file.error());
    if (auto locked = lock_store_file(*file, false); !locked) return fail(locked.error());
    auto content = platform::read_whole_file(*file, kSlotFileLimit);
    if (!content) return fail(content.error());
    for (std::size_t k = 0; k < i; ++k) {
      if (set.identities[k] == file->identity()) return fail(MigrationError::Binding);
    }
    set.identities[i] = file->identity();
    set.contents[i] = std::move(*content);
    set.handles[i] = std::move(*file);
  }
  auto anchor = load_verified_anchor(dir, set.handles[0]);
  if (!anchor) return fail(anchor.error());
  auto ready = read_ready_marker(set.contents[1]);
  if (!ready) return fail(ready.error());
  if (ready->schema != 1 || ready->anchor != install_anchor_digest(*anchor)) {
    return fail(MigrationError::Binding);
  }
  std::array<std::string, kSlotFileCount> slot_contents;
  for (std::size_t i = 0; i < kSlotFileCount; ++i) slot_contents[i] = set.contents[2 + i];
  auto current = load_committed_state(slot_contents, anchor->expected);
  if (!current) return fail(current.error());
  set.anchor = std::move(*anchor);
  set.current = std::move(*current);
  return set;
}

}  // namespace

base::Result<Journal, MigrationError> load_committed_state(
    const std::array<std::string, kSlotFileCount>& contents, const Expected& original) {
  // A reader takes the state an opening for update would take from the same bytes: that opening
  // runs on a copy in memory, so what it would settle (a torn tail cut off, a rotation finished,
  // a selector rewritten, a witness record written again) is settled there and nothing on disk
  // changes. Whatever that opening refuses is refused here with the same error.
  auto files = std::make_shared<MemorySlotFiles>();
  files->files = contents;
  auto state = open_store_slot_pair(files, original);
  if (!state) return fail(state.error());
  return std::move(state->ledger.tail);
}

base::Result<ProtectedStoreSnapshot, MigrationError> open_protected_install_store() {
  auto dir = open_protected_store_directory();
  if (!dir) return fail(dir.error());
  auto set = read_store_file_set(*dir);
  if (!set) return fail(set.error());
  if (auto ok = validate_journal_record(set->current); !ok) return fail(ok.error());
  if (set->current.phase != JournalPhase::committed || set->current.removal) {
    return fail(MigrationError::Evidence);
  }
  ProtectedStoreSnapshot snapshot;
  for (std::size_t i = 0; i < kStoreFileCount; ++i) {
    snapshot.digests_[i] = platform::sha256(set->contents[i]);
  }
  snapshot.directory_ = std::move(*dir);
  snapshot.handles_ = std::move(set->handles);
  snapshot.identities_ = set->identities;
  snapshot.installation_ = set->anchor.installation;
  const Journal& j = set->current;
  snapshot.binding_ = Binding{j.transaction, j.sequence, j.boot, j.candidate};
  if (auto ok = verify_store_file_identities(snapshot); !ok) return fail(ok.error());
  return snapshot;
}

base::Result<void, MigrationError> verify_store_file_identities(
    const ProtectedStoreSnapshot& snapshot) {
  if (auto ok = snapshot.directory_.revalidate(); !ok) return ok;
  for (std::size_t i = 0; i < kStoreFileCount; ++i) {
    const platform::ProtectedFile& file = snapshot.handles_[i];
    if (!(file.identity() == snapshot.identities_[i])) return fail(MigrationError::Binding);
    auto content = platform::read_whole_file(file, kSlotFileLimit);
    if (!content) return fail(content.error());
    if (platform::sha256(*content) != snapshot.digests_[i]) return fail(MigrationError::Binding);
  }
  return {};
}

base::Result<void, MigrationError> verify_store_recovery_access(
    const ProtectedStoreSnapshot& snapshot) {
  namespace rights = platform::acl_rights;
  if (auto ok = verify_store_file_identities(snapshot); !ok) return ok;
  if (auto ok = platform::verify_system_and_recovery_access(snapshot.directory_.handle(),
                                                            rights::kReadAndTraverse);
      !ok) {
    return fail(ok.error());
  }
  // The anchor and the ready marker come first; the eight slot-pair files follow.
  for (std::size_t i = 0; i < kStoreFileCount; ++i) {
    const std::uint32_t wanted = i < 2 ? rights::kFileGenericRead : rights::kReadAndWrite;
    if (auto ok = platform::verify_system_and_recovery_access(snapshot.handles_[i].handle(), wanted);
        !ok) {
      return fail(ok.error());
    }
  }
  return {};
}

base::Result<std::string, MigrationError> derive_snapshot_anchor(
    const ProtectedStoreSnapshot& snapshot) {
  if (auto ok = verify_store_file_identities(snapshot); !ok) return fail(ok.error());
  auto anchor = load_verified_anchor(snapshot.directory_, snapshot.handles_[0]);
  if (!anchor) return fail(anchor.error());
  if (anchor->installation != snapshot.installation_ ||
      anchor->initial.origin != JournalOrigin::fresh) {
    return fail(MigrationError::Binding);
  }
  return encode_install_anchor(*anchor);
}

base::Result<StoreReading, MigrationError> read_install_store() {
  auto dir = open_protected_store_directory();
  if (!dir) return fail(dir.error());
  auto set = read_store_file_set(*dir);
  if (!set) return fail(set.error());
  if (auto ok = validate_journal_record(set->current); !ok) return fail(ok.error());
  return StoreReading{set->anchor.installation, std::move(set->current), set->anchor.expected};
}

base::Result<void, MigrationError> recheck_store_reading(const StoreReading& view) {
  auto again = read_install_store();
  if (!again) return fail(again.error());
  if (again->installation != view.installation || !(again->original == view.original) ||
      !(again->current == view.current)) {
    return fail(MigrationError::plain(MigrationError::Variant::PendingOperation));
  }
  return {};
}

base::Result<Journal, MigrationError> read_public_boot_origin() {
  auto dir = open_protected_store_directory();
  if (!dir) return fail(dir.error());
  auto set = read_store_file_set(*dir);
  if (!set) return fail(set.error());
  auto marker = dir->read_file(kBootOriginMarker, kBootOriginLimit);
  if (!marker) return fail(marker.error());
  if (set->anchor.initial.origin != JournalOrigin::fresh) return fail(MigrationError::Binding);
  const std::string bytes(marker->bytes.begin(), marker->bytes.end());
  if (bytes != encode_install_anchor(set->anchor)) return fail(MigrationError::Binding);
  if (auto ok = dir->revalidate(); !ok) return fail(ok.error());
  return std::move(set->current);
}

}  // namespace quorvan::migration
