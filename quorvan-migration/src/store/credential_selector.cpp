#include "quorvan_migration/store/credential_selector.hpp"

#include <limits>

#include "platform/security/crypto.hpp"
#include "platform/files/store_file_io.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/store/store_files_cell.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;

constexpr std::array<std::string_view, 4> kNames = {"identity0.dpapi", "identity1.dpapi",
                                                    "identity-selector0", "identity-selector1"};

bool is_prefix(std::string_view part, std::string_view whole) {
  return part.size() <= whole.size() && whole.substr(0, part.size()) == part;
}

Digest32 digest_of(std::string_view bytes) {
  return platform::sha256(bytes);
}

}  // namespace

base::Result<CredentialRotationSet, MigrationError> CredentialRotationSet::open(
    platform::ProtectedDirectory dir, bool create) {
  CredentialRotationSet set;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto file = dir.open_file(kNames[i], true);
    if (!file && create && file.error() == MigrationError::Persistence) {
      file = dir.create_file(kNames[i]);
    }
    if (!file) return fail(file.error());
    if (auto locked = lock_store_file(*file, true); !locked) return fail(locked.error());
    set.files_[i] = std::move(*file);
  }
  set.dir_ = std::move(dir);
  return set;
}

base::Result<const platform::ProtectedFile*, MigrationError> CredentialRotationSet::file(
    RotationFileKind kind, unsigned index) const {
  if (auto ok = dir_.revalidate(); !ok) return fail(ok.error());
  if (index > 1) return fail(MigrationError::Binding);
  const platform::ProtectedFile& f = files_[(kind == RotationFileKind::slot ? 0 : 2) + index];
  if (auto size = f.checked_size(); !size) return fail(size.error());
  return &f;
}

base::Result<std::string, MigrationError> CredentialRotationSet::read(RotationFileKind kind,
                                                                      unsigned index) const {
  auto f = file(kind, index);
  if (!f) return fail(f.error());
  return platform::read_whole_file(**f, kCredentialBlobLimit);
}

base::Result<void, MigrationError> CredentialRotationSet::write(RotationFileKind kind,
                                                                unsigned index,
                                                                std::string_view bytes) const {
  if (bytes.size() > kCredentialBlobLimit || sealed_) return fail(MigrationError::Untrusted);
  auto f = file(kind, index);
  if (!f) return fail(f.error());
  const platform::FileIdentity identity = (*f)->identity();
  // A cut write leaves a prefix of the new bytes, which a repeated rotation recognises.
  if (auto ok = platform::replace_file(**f, bytes); !ok) return ok;
  if (auto ok = platform::flush_file(**f); !ok) return ok;
  auto back = platform::read_whole_file(**f, kCredentialBlobLimit);
  if (!back) return fail(back.error());
  if (*back != bytes || !((*f)->identity() == identity)) return fail(MigrationError::Persistence);
  return {};
}

base::Result<void, MigrationError> verify_protected_file_readers(
    const platform::ProtectedDirectory& dir, const platform::ProtectedFile& file) {
  if (auto held = dir.revalidate(); !held.ok()) return held;
  return file.check_owner_only_readers();
}

bool selection_well_formed(const Selection& s) {
  return s.schema == 1 && !is_zero(s.installation) && !is_zero(s.request) && !is_zero(s.leaf) &&
         !is_zero(s.record) && s.sequence != 0 && s.slot <= 1;
}

base::Result<Selection, MigrationError> parse_selection(std::string_view bytes) {
  if (bytes.size() > kSelectionFileLimit) return fail(MigrationError::Evidence);
  auto selection = parse_selection_json(bytes);
  if (!selection) return fail(selection.error());
  if (!selection_well_formed(*selection)) return fail(MigrationError::Binding);
  return selection;
}

base::Result<std::string, MigrationError> encode_selection(const Selection& selection) {
  return write_selection(selection);
}

base::Result<SelectedCredential, MigrationError> read_selected_credential(
    const CredentialRotationFiles& set, const Id16& installation) {
  Selection selections[2];
  for (unsigned i = 0; i < 2; ++i) {
    auto bytes = set.read(RotationFileKind::selector, i);
    if (!bytes) return fail(bytes.error());
    auto selection = parse_selection(*bytes);
    if (!selection) return fail(selection.error());
    selections[i] = *selection;
  }
  if (!(selections[0] == selections[1]) || selections[0].installation != installation) {
    return fail(MigrationError::Binding);
  }
  auto blob = set.read(RotationFileKind::slot, selections[0].slot);
  if (!blob) return fail(blob.error());
  if (blob->empty() || digest_of(*blob) != selections[0].record) {
    return fail(MigrationError::Binding);
  }
  return SelectedCredential{selections[0], std::move(*blob)};
}

base::Result<Selection, MigrationError> rotate_selected_credential(
    const CredentialRotationFiles& set, const std::optional<Selection>& current,
    const Id16& installation, const Id16& request, const Digest32& leaf, std::string_view blob) {
  if (blob.empty() || blob.size() > kCredentialBlobLimit) return fail(MigrationError::Evidence);
  Selection next;
  next.schema = 1;
  next.installation = installation;
  next.request = request;
  next.leaf = leaf;
  next.record = digest_of(blob);
  if (current) {
    if (!selection_well_formed(*current) || current->installation != installation ||
        current->request == request || current->leaf == leaf) {
      return fail(MigrationError::Binding);
    }
    if (current->sequence == std::numeric_limits<std::uint64_t>::max()) {
      return fail(migration_error(Variant::Overflow));
    }
    next.slot = static_cast<std::uint8_t>(1 - current->slot);
    next.sequence = current->sequence + 1;
  } else {
    next.slot = 0;
    next.sequence = 1;
  }
  auto encoded = encode_selection(next);
  if (!encoded) return fail(encoded.error());
  std::optional<std::string> encoded_current;
  if (current) {
    auto e = encode_selection(*current);
    if (!e) return fail(e.error());
    encoded_current = *e;
  }
  for (unsigned i = 0; i < 2; ++i) {
    auto bytes = set.read(RotationFileKind::selector, i);
    if (!bytes) return fail(bytes.error());
    if (!(encoded_current && *bytes == *encoded_current) && !is_prefix(*bytes, *encoded)) {
      return fail(MigrationError::Binding);
    }
  }
  if (current) {
    auto held = set.read(RotationFileKind::slot, current->slot);
    if (!held) return fail(held.error());
    if (digest_of(*held) != current->record) return fail(MigrationError::Binding);
  }
  if (auto ok = set.write(RotationFileKind::slot, next.slot, blob); !ok) return fail(ok.error());
  for (unsigned i = 0; i < 2; ++i) {
    if (auto ok = set.write(RotationFileKind::selector, i, *encoded); !ok) return fail(ok.error());
  }
  auto now = read_selected_credential(set, installation);
  if (!now || !(now->selection == next)) return fail(MigrationError::Persistence);
  return next;
}

}  // namespace quorvan::migration
