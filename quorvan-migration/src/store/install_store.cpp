#include "quorvan_migration/store/install_store.hpp"

#include "base/json/writer.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/files/store_file_io.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/store/slot_ledger.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;

constexpr std::string_view kAnchorDomain = "Quorvan-install-anchor/1";

MigrationError journal() {
  return migration_error(Variant::Journal);
}

base::Result<std::filesystem::path, MigrationError> store_path() {
  auto data = program_data_directory();
  if (!data) return fail(data.error());
  return *data / kProductFolder / kStoreFolder;
}

template <std::size_t N>
void write_bytes(base::json::Writer& w, const std::array<std::uint8_t, N>& bytes) {
  w.begin_array();
  for (auto b : bytes) w.unsigned_integer(b);
  w.end_array();
}

// Whether the anchor is one a crash cut while a creation wrote it: no ready marker (so no store was
// ever made ready on it, and no slot-pair file was written after it) and bytes that do not read as
// a whole anchor cell. Taken with the anchor held without sharing, so a store another process has
// open is never judged.
base::Result<bool, MigrationError> anchor_cut_by_creation(const platform::ProtectedDirectory& dir,
                                                          const platform::ProtectedFile& anchor) {
  if (auto locked = lock_store_file(anchor, true); !locked) return fail(locked.error());
  auto ready = dir.open_file(kReadyFile, false);
  if (ready) return false;
  if (ready.error() != MigrationError::Persistence) return fail(ready.error());
  auto bytes = platform::read_whole_file(anchor, kSlotFileLimit);
  if (!bytes) {
    if (bytes.error() == MigrationError::Evidence) return false;  // too long to be a cut cell
    return fail(bytes.error());
  }
  if (bytes->size() > kCheckpointCellLimit) return false;
  auto envelope = parse_anchor_envelope_json(*bytes);
  return !envelope || install_anchor_digest(envelope->value) != envelope->sha256;
}

// The policy of the store folder: the one it was opened under, else the one it is created with.
base::Result<platform::DirectoryAclPolicy, MigrationError> store_folder_policy(
    const platform::ProtectedDirectory& dir) {
  if (dir.policy() != nullptr) return *dir.policy();
  auto policy = platform::new_configuration_directory_policy(false);
  if (!policy) return fail(policy.error());
  return std::move(policy).value();
}

// The anchor and the ready marker are readable by the recovery service besides the folder's
// readers, and writable by nobody else.
base::Result<platform::ObjectSecurity, MigrationError> record_descriptor(
    const platform::ProtectedDirectory& dir) {
  auto folder = store_folder_policy(dir);
  if (!folder) return fail(folder.error());
  auto policy = platform::recovery_service_directory_acl_policy(*folder);
  if (!policy) return fail(policy.error());
  return std::move(policy->descriptor);
}

}  // namespace

DirectoryId directory_id_of(const platform::FileIdentity& identity) {
  DirectoryId id;
  id.volume = identity.device;
  for (std::size_t i = 0; i < 8; ++i) {
    id.file[i] = static_cast<std::uint8_t>(identity.inode >> (8 * i));
  }
  return id;
}

base::Result<std::filesystem::path, MigrationError> program_data_directory() {
  auto data = platform::program_data_dir();
  if (!data) return fail(migration_error(Variant::UnsupportedWindows));
  return *data;
}

base::Result<platform::ProtectedDirectory, MigrationError> open_system_protected_folder(
    const std::filesystem::path& folder) {
  auto windows_path = platform::system_drive_path(folder);
  if (!windows_path) return fail(windows_path.error());
  return platform::open_system_protected_directory(*windows_path);
}

base::Result<platform::ProtectedDirectory, MigrationError> open_protected_store_directory() {
  auto path = store_path();
  if (!path) return fail(path.error());
  return open_system_protected_folder(*path);
}

base::Result<platform::ProtectedDirectory, MigrationError> open_or_create_store_directory() {
  auto data = program_data_directory();
  if (!data) return fail(data.error());
  // Every machine has its ProgramData folder; a model machine laid down bare gets it here, as
  // the machine's own, before it is judged like any other.
  if (std::error_code ec; !std::filesystem::create_directory(*data, ec) && ec) {
    return fail(MigrationError::Persistence);
  }
  auto windows_data = platform::system_drive_path(*data);
  if (!windows_data) return fail(windows_data.error());
  // The product's folder and the store's are created readable by the route and recovery
  // services and writable only by SYSTEM and the administrators; existing ones must pass that.
  auto policy = platform::new_configuration_directory_policy(false);
  if (!policy) return fail(policy.error());
  auto folder =
      platform::ProtectedDirectory::open_local_ntfs_path(*windows_data, std::move(*policy), true);
  if (!folder) return fail(folder.error());
  for (std::string_view name : {kProductFolder, kStoreFolder}) {
    auto next = platform::open_or_create_protected_subdirectory(std::move(*folder), name);
    if (!next) return fail(next.error());
    folder = std::move(next);
  }
  return std::move(folder).value();
}

Digest32 install_anchor_digest(const Anchor& anchor) {
  return platform::sha256_with_domain(kAnchorDomain, write_record(anchor));
}

Digest32 ready_digest(const Ready& ready) {
  return platform::sha256_with_domain(kAnchorDomain, write_record(ready));
}

base::Result<std::string, MigrationError> encode_anchor_cell(const Anchor& anchor) {
  std::string cell = write_record(Envelope<Anchor>{anchor, install_anchor_digest(anchor)});
  if (cell.size() > kCheckpointCellLimit) return fail(journal());
  return cell;
}

base::Result<std::string, MigrationError> encode_ready_marker(const Ready& ready) {
  std::string cell = write_record(Envelope<Ready>{ready, ready_digest(ready)});
  if (cell.size() > kCheckpointCellLimit) return fail(journal());
  return cell;
}

base::Result<Ready, MigrationError> read_ready_marker(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kCheckpointCellLimit) return fail(journal());
  auto envelope = parse_ready_envelope_json(bytes);
  if (!envelope) return fail(journal());
  if (ready_digest(envelope->value) != envelope->sha256) return fail(journal());
  return envelope->value;
}

base::Result<DirectoryId, MigrationError> store_parent_id(const platform::ProtectedDirectory& dir) {
  auto parent = platform::revalidate_protected_directory(dir);
  if (!parent) return fail(parent.error());
  return directory_id_of(*parent);
}

base::Result<Anchor, MigrationError> load_verified_anchor(const platform::ProtectedDirectory& dir,
                                                          const platform::ProtectedFile& file) {
  // The folder and the anchor pass the folder's policy, and the anchor also the system default
  // access list with the folder's owners.
  const platform::DirectoryAclPolicy* policy = dir.policy();
  if (policy == nullptr) return fail(MigrationError::Untrusted);
  if (auto ok = platform::verify_handle_acl_or_system_default(*policy, dir.handle()); !ok) {
    return fail(ok.error());
  }
  if (auto ok = platform::verify_handle_acl_or_system_default(*policy, file.handle()); !ok) {
    return fail(ok.error());
  }
  if (auto ok = platform::verify_handle_owners_with_system_acl(*policy, file.handle()); !ok) {
    return fail(ok.error());
  }
  auto bytes = platform::read_whole_file(file, kSlotFileLimit);
  if (!bytes) return fail(bytes.error() == MigrationError::Evidence ? journal() : bytes.error());
  if (bytes->empty() || bytes->size() > kCheckpointCellLimit) return fail(journal());
  auto envelope = parse_anchor_envelope_json(*bytes);
  if (!envelope) return fail(journal());
  const Anchor& anchor = envelope->value;
  if (install_anchor_digest(anchor) != envelope->sha256) return fail(journal());
  if (anchor.schema != 1 || is_zero(anchor.installation)) return fail(MigrationError::Binding);
  auto parent = store_parent_id(dir);
  if (!parent) return fail(parent.error());
  if (auto ok = dir.revalidate(); !ok) return fail(ok.error());
  if (!(*parent == anchor.parent) ||
      !(directory_id_of(dir.identity()) == anchor.root) ||
      !(directory_id_of(file.identity()) == anchor.file)) {
    return fail(MigrationError::Binding);
  }
  auto genesis = genesis_original(anchor.initial);
  if (!genesis) return fail(genesis.error());
  if (!(*genesis == anchor.expected)) return fail(MigrationError::Binding);
  return anchor;
}

base::Result<platform::ProtectedFile, MigrationError> create_store_record_file(
    const platform::ProtectedDirectory& dir, std::string_view name) {
  if (auto ok = dir.revalidate(); !ok) return fail(ok.error());
  auto descriptor = record_descriptor(dir);
  if (!descriptor) return fail(descriptor.error());
  auto file = dir.create_file(name, *descriptor);
  if (!file) return fail(file.error());
  if (auto locked = lock_store_file(*file, true); !locked) return fail(locked.error());
  if (file->identity().device != dir.identity().device) return fail(MigrationError::Untrusted);
  return file;
}

base::Result<void, MigrationError> rewrite_file_exact(const platform::ProtectedFile& file,
                                                      std::string_view bytes) {
  if (auto ok = platform::rewrite_file(file, bytes); !ok) return ok;
  return platform::flush_file(file);
}

base::Result<ProtectedInstallStore, MigrationError> open_store_files(
    platform::ProtectedDirectory dir, platform::ProtectedFile anchor_file, bool allow_create,
    bool anchor_read_only) {
  if (auto locked = lock_store_file(anchor_file, true); !locked) return fail(locked.error());
  auto anchor = load_verified_anchor(dir, anchor_file);
  if (!anchor) return fail(anchor.error());
  if (!anchor_read_only) {
    if (auto ok = platform::flush_file(anchor_file); !ok) return fail(ok.error());
  }
  const Digest32 anchor_digest = install_anchor_digest(*anchor);

  std::optional<platform::ProtectedFile> ready;
  auto ready_open = dir.open_file(kReadyFile, !anchor_read_only);
  if (ready_open) {
    if (auto locked = lock_store_file(*ready_open, true); !locked) {
      return fail(locked.error());
    }
    auto bytes = platform::read_whole_file(*ready_open, kSlotFileLimit);
    if (!bytes) return fail(bytes.error() == MigrationError::Evidence ? journal() : bytes.error());
    auto marker = read_ready_marker(*bytes);
    if (!marker && allow_create) {
      // The marker is the creation's last write and its bytes follow from the anchor alone: one
      // a crash cut short (the slot pair is whole by then) is finished by the next creation.
      auto expected = encode_ready_marker(Ready{1, anchor_digest});
      if (!expected) return fail(expected.error());
      if (bytes->size() < expected->size() && expected->starts_with(*bytes)) {
        if (auto ok = rewrite_file_exact(*ready_open, *expected); !ok) return fail(ok.error());
        marker = Ready{1, anchor_digest};
      }
    }
    if (!marker) return fail(marker.error());
    if (marker->schema != 1 || marker->anchor != anchor_digest) {
      return fail(MigrationError::Binding);
    }
    if (!anchor_read_only) {
      if (auto ok = platform::flush_file(*ready_open); !ok) return fail(ok.error());
    }
    ready = std::move(*ready_open);
  } else if (ready_open.error() != MigrationError::Persistence) {
    return fail(ready_open.error());
  } else if (!allow_create) {
    return fail(MigrationError::Binding);
  }

  const platform::FileIdentity store_identity = dir.identity();
  auto cell = StoreFilesCell::open(std::move(dir), !ready.has_value());
  if (!cell) return fail(cell.error());
  std::vector<platform::FileIdentity> taken{anchor_file.identity()};
  if (ready) taken.push_back(ready->identity());
  for (std::size_t i = 0; i < kSlotFileCount; ++i) {
    const platform::FileIdentity id = (*cell)->file(i).identity();
    if (id.device != store_identity.device) return fail(MigrationError::Untrusted);
    for (const auto& earlier : taken) {
      if (earlier == id) return fail(MigrationError::Untrusted);
    }
    taken.push_back(id);
  }

  ProtectedInstallStore store;
  if (ready) {
    auto slots = open_store_slot_pair(*cell, anchor->expected);
    if (!slots) return fail(slots.error());
    store.slots_ = std::move(*slots);
    // A commit stopped between its whole log entry and the entry's witness record is finished
    // by the next opening for update: its user would otherwise find every later commit refused.
    if (!anchor_read_only && store.slots_.ledger.pending) {
      if (auto done = complete_pending_witness(store.slots_.ledger); !done) {
        return fail(done.error());
      }
    }
  } else {
    auto slots = initialize_store_from_genesis(*cell, anchor->initial);
    if (!slots) return fail(slots.error());
    auto use = (*cell)->take_guard();
    if (!use) return fail(use.error());
    auto created = create_store_record_file((*cell)->directory(), kReadyFile);
    if (!created) return fail(created.error());
    auto marker = encode_ready_marker(Ready{1, anchor_digest});
    if (!marker) return fail(marker.error());
    if (auto ok = rewrite_file_exact(*created, *marker); !ok) return fail(ok.error());
    ready = std::move(*created);
    store.slots_ = std::move(*slots);
  }
  store.original_ = anchor->expected;
  store.cell_ = std::move(*cell);
  store.anchor_ = std::move(anchor_file);
  store.ready_ = std::move(*ready);
  store.installation_ = anchor->installation;
  store.anchor_read_only_ = anchor_read_only;
  return store;
}

base::Result<ProtectedInstallStore, MigrationError> open_install_store() {
  auto dir = open_protected_store_directory();
  if (!dir) return fail(dir.error());
  auto anchor = dir->open_file(kAnchorFile, true);
  if (!anchor) return fail(anchor.error());
  return open_store_files(std::move(*dir), std::move(*anchor), false, false);
}

base::Result<ProtectedInstallStore, MigrationError> open_install_store_anchor_read_only() {
  auto dir = open_protected_store_directory();
  if (!dir) return fail(dir.error());
  auto anchor = dir->open_file(kAnchorFile, false);
  if (!anchor) {
    if (anchor.error() == MigrationError::Persistence) return fail(MigrationError::Evidence);
    return fail(anchor.error());
  }
  return open_store_files(std::move(*dir), std::move(*anchor), false, true);
}

base::Result<ProtectedInstallStore, MigrationError> bootstrap_install_store(
    const Id16& installation, const Journal& initial) {
  auto dir = open_or_create_store_directory();
  if (!dir) return fail(dir.error());
  auto existing = dir->open_file(kAnchorFile, true);
  if (existing) {
    auto cut = anchor_cut_by_creation(*dir, *existing);
    if (!cut) return fail(cut.error());
    if (!*cut) return open_store_files(std::move(*dir), std::move(*existing), true, false);
    // Nothing was ever built on that anchor: this creation starts over in its place.
    if (auto removed = dir->remove_file(kAnchorFile, existing->identity()); !removed) {
      return fail(removed.error());
    }
  } else if (existing.error() != MigrationError::Persistence) {
    return fail(existing.error());
  }

  auto expected = genesis_original(initial);
  if (!expected) return fail(expected.error());
  auto parent = store_parent_id(*dir);
  if (!parent) return fail(parent.error());
  auto file = create_store_record_file(*dir, kAnchorFile);
  if (!file) return fail(file.error());
  Anchor anchor;
  anchor.installation = installation;
  anchor.parent = *parent;
  anchor.root = directory_id_of(dir->identity());
  anchor.file = directory_id_of(file->identity());
  anchor.expected = *expected;
  anchor.initial = initial;
  auto cell = encode_anchor_cell(anchor);
  if (!cell) return fail(cell.error());
  if (auto ok = rewrite_file_exact(*file, *cell); !ok) return fail(ok.error());
  // The open below takes the anchor's lock again through the same handle.
  return open_store_files(std::move(*dir), std::move(*file), true, false);
}

base::Result<StoreCheckpoint, MigrationError> load_store_checkpoint(ProtectedInstallStore& store) {
  auto use = store.cell().take_guard();
  if (!use) return fail(use.error());
  auto anchor = load_verified_anchor(store.cell().directory(), store.anchor_file());
  if (!anchor) return fail(anchor.error());
  if (!store.anchor_read_only()) {
    if (auto ok = platform::flush_file(store.anchor_file()); !ok) return fail(ok.error());
  }
  if (anchor->installation != store.installation()) return fail(MigrationError::Binding);
  return StoreCheckpoint{anchor->installation, install_anchor_digest(*anchor)};
}

base::Result<std::string, MigrationError> derive_store_anchor(ProtectedInstallStore& store) {
  auto use = store.cell().take_guard();
  if (!use) return fail(use.error());
  auto anchor = load_verified_anchor(store.cell().directory(), store.anchor_file());
  if (!anchor) return fail(anchor.error());
  if (!store.anchor_read_only()) {
    if (auto ok = platform::flush_file(store.anchor_file()); !ok) return fail(ok.error());
  }
  if (anchor->installation != store.installation()) return fail(MigrationError::Binding);
  if (anchor->initial.origin != JournalOrigin::fresh) return fail(MigrationError::Binding);
  return encode_install_anchor(*anchor);
}

std::string encode_install_anchor(const Anchor& anchor) {
  base::json::Writer w;
  w.begin_array();
  w.unsigned_integer(1);
  write_bytes(w, anchor.installation);
  write_bytes(w, install_anchor_digest(anchor));
  write_bytes(w, anchor.initial.transaction);
  write_bytes(w, anchor.initial.candidate);
  write_bytes(w, anchor.initial.boot);
  w.end_array();
  return w.take();
}

}  // namespace quorvan::migration
