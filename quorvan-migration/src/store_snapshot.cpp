#include "quorvan_migration/store_snapshot.hpp"

#include "platform/store_file_io.hpp"
#include "quorvan_migration/journal_rules.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;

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
  for (std::size_t i = 0; i < kStoreFileCount; ++i) {
    auto file = dir.open_file(store_file_name(i), false);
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
  auto first = read_selector_cell(contents[6]);
  if (!first) return fail(first.error());
  auto second = read_selector_cell(contents[7]);
  if (!second) return fail(second.error());
  if (!(*first == *second) || !selector_well_formed(*first)) return fail(MigrationError::Binding);
  const unsigned slot = first->slot;
  auto meta = read_meta_cell(contents[3 * slot]);
  if (!meta) return fail(meta.error());
  if (auto ok = check_slot_meta(*meta, original); !ok) return fail(ok.error());
  auto derived = derive_selector(*meta);
  if (!derived) return fail(derived.error());
  if (!(*derived == *first)) return fail(MigrationError::Binding);
  const std::string& other_bytes = contents[3 * (1 - slot)];
  // An unreadable other meta is a rotation cut while it wrote that meta: the opening for update
  // leaves it to the next rotation and takes the selected slot, and so does this reading.
  if (!other_bytes.empty()) {
    if (auto other = read_meta_cell(other_bytes); other) {
      if (auto ok = check_slot_meta(*other, original); !ok) return fail(ok.error());
      if (other->epoch >= meta->epoch) return fail(migration_error(Variant::PendingOperation));
    }
  }
  auto expectation = slot_witness_expectation(*meta);
  if (!expectation) return fail(expectation.error());
  return replay_slot_snapshot(contents, slot, expectation->expected, expectation->base_sequence);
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
