#include "quorvan_enrollment/enrollment/credential_store.hpp"

#include "platform/security/crypto.hpp"
#include "platform/security/data_protection.hpp"
#include "platform/security/enrollment_certificates.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_enrollment/enrollment/binding.hpp"
#include "quorvan_enrollment/client/exact_files.hpp"
#include "quorvan_enrollment/enrollment/issued_checks.hpp"
#include "quorvan_migration/store/credential_selector.hpp"

namespace quorvan::quorvan_enrollment {

using base::fail;

namespace {

void wipe(std::vector<std::uint8_t>& bytes) {
  platform::secure_wipe(std::span(bytes.data(), bytes.capacity()));
}

template <class T>
Outcome<T> parse(std::string_view text) {
  auto read = base::json::read_json<T>(text);
  if (!read) return fail(MigrationError::Evidence);
  return std::move(*read);
}
template <class T>
Outcome<T> parse(std::span<const std::uint8_t> bytes) {
  return parse<T>(as_text(bytes));
}

bool equal_digest(const platform::Sha256Digest& a, const Digest32& b) {
  return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

base::Result<std::filesystem::path, MigrationError> quorvan_data_path() {
  auto data = platform::program_data_dir();
  if (!data) return fail(MigrationError::Persistence);
  return *data / "Quorvan";
}

base::Result<std::filesystem::path, MigrationError> credentials_path() {
  auto base_path = quorvan_data_path();
  if (!base_path) return fail(base_path.error());
  return *base_path / "Gen2" / "Credentials";
}

std::vector<std::uint8_t> credential_entropy(const Id16& installation) {
  std::vector<std::uint8_t> out(kPrivateKeyDomain.begin(), kPrivateKeyDomain.end());
  out.push_back(0);
  out.insert(out.end(), installation.begin(), installation.end());
  return out;
}

Outcome<std::vector<std::uint8_t>> seal_credential_bytes(std::span<const std::uint8_t> plaintext,
                                                         std::span<const std::uint8_t> entropy) {
  if (plaintext.empty() || plaintext.size() > kSealedLimit || entropy.size() > kSealedLimit) {
    return fail(MigrationError::Evidence);
  }
  auto sealed = platform::protect_machine_data(plaintext, entropy);
  if (!sealed || sealed->empty() || sealed->size() > kSealedLimit) {
    return fail(MigrationError::Evidence);
  }
  return std::move(*sealed);
}

Outcome<std::vector<std::uint8_t>> unseal_credential_bytes(std::span<const std::uint8_t> sealed,
                                                           std::span<const std::uint8_t> entropy) {
  if (sealed.empty() || sealed.size() > kSealedLimit || entropy.size() > kSealedLimit) {
    return fail(MigrationError::Evidence);
  }
  auto plain = platform::unprotect_machine_data(sealed, entropy);
  if (!plain) return fail(MigrationError::Evidence);
  if (plain->empty() || plain->size() > kSealedLimit) {
    wipe(*plain);
    return fail(MigrationError::Evidence);
  }
  return std::move(*plain);
}

Outcome<CredentialSlotSet> open_credential_slot_set(platform::ProtectedDirectory directory,
                                                    bool read_only) {
  std::vector<platform::ProtectedFile> files;
  const std::string_view names[4] = {kIdentityFiles[0], kIdentityFiles[1], kSelectorFiles[0],
                                     kSelectorFiles[1]};
  for (auto name : names) {
    platform::ProtectedFile file;
    if (read_only) {
      if (!child_present(directory, name)) return fail(MigrationError::Persistence);
      auto read = directory.read_file(name, kIdentityFileLimit);
      if (!read) return fail(read.error());
      file = std::move(read->file);
    } else {
      auto opened = child_present(directory, name) ? directory.open_file(name, true)
                                                   : directory.create_file(name);
      if (!opened) return fail(MigrationError::Persistence);
      file = std::move(*opened);
    }
    if (file.identity().device != directory.identity().device) {
      return fail(MigrationError::Binding);
    }
    for (const auto& earlier : files) {
      if (earlier.identity() == file.identity()) return fail(MigrationError::Binding);
    }
    files.push_back(std::move(file));
  }
  return CredentialSlotSet(std::move(directory), std::move(files), read_only);
}

Outcome<std::string> CredentialSlotSet::read(migration::RotationFileKind kind,
                                             unsigned index) const {
  if (index > 1) return fail(MigrationError::Binding);
  const std::size_t at = (kind == migration::RotationFileKind::slot ? 0 : 2) + index;
  auto bytes = read_rotation_file(files_[at], kIdentityFileLimit);
  if (!bytes) return fail(bytes.error());
  return std::string(as_text(*bytes));
}

Outcome<void> CredentialSlotSet::write(migration::RotationFileKind kind, unsigned index,
                                       std::string_view bytes) const {
  if (index > 1) return fail(MigrationError::Binding);
  const std::size_t at = (kind == migration::RotationFileKind::slot ? 0 : 2) + index;
  return write_protected_file_bounded(files_[at], read_only_, bytes);
}

Outcome<LoadedIdentity> load_selected_identity(const CredentialSlotSet& set,
                                               const Id16& installation) {
  auto selected = migration::read_selected_credential(set, installation);
  if (!selected) return fail(selected.error());
  auto record = parse<Record>(selected->blob);
  if (!record) return fail(record.error());
  auto plain = unseal_credential_bytes(record->sealed, credential_entropy(installation));
  if (!plain) return fail(plain.error());
  auto sealed = parse<Sealed>(*plain);
  wipe(*plain);
  if (!sealed) return fail(sealed.error());
  if (record->schema != 1 || sealed->schema != 1 || sealed->binding.installation != installation ||
      record->issued.request != selected->selection.request ||
      record->issued.leaf_sha256 != selected->selection.leaf) {
    return fail(MigrationError::Binding);
  }
  return LoadedIdentity{selected->selection, std::move(*record), std::move(*sealed)};
}

base::Result<void, MigrationError> verify_installed_issued_identity(
    const Issued& issued, const Binding& binding, const Id16& request, const Id16& installation,
    std::string_view key_pem, std::string_view ca_pem) {
  if (!validate_enrollment_binding(binding)) return fail(MigrationError::Binding);
  if (issued.schema != 1 || !same_binding(issued.binding, binding) || issued.request != request ||
      binding.installation != installation || all_zero(issued.leaf_sha256) ||
      !equal_digest(platform::sha256(ca_pem), issued.ca_sha256)) {
    return fail(MigrationError::Binding);
  }
  if (issued.expires_at < issued.not_before ||
      issued.expires_at - issued.not_before > kIdentityLifetimeLimit) {
    return fail(MigrationError::Evidence);
  }
  auto leaf = platform::load_relay_client_identity_at(ca_pem, issued.certificate_pem, key_pem,
                                                      issued.not_before);
  if (!leaf || !equal_digest(*leaf, issued.leaf_sha256)) return fail(MigrationError::Binding);
  auto urn = binding_identity_urn(binding);
  if (!urn || !platform::check_enrollment_leaf_binding(issued.certificate_pem, *urn,
                                                       issued.not_before, issued.expires_at)) {
    return fail(MigrationError::Evidence);
  }
  return {};
}

base::Result<void, MigrationError> refuse_during_retirement(
    const platform::ProtectedDirectory& credentials) {
  if (child_present(credentials, kRetirementMarker)) {
    return fail(MigrationError::plain(MigrationError::Variant::Authorization));
  }
  return {};
}

Outcome<std::optional<platform::ProtectedDirectory>> open_existing_credentials_directory() {
  auto data = quorvan_data_path();
  if (!data) return fail(data.error());
  auto gen2 = platform::ProtectedDirectory::open(*data / "Gen2");
  if (!gen2) return fail(gen2.error());
  if (!child_present(*gen2, "Credentials")) {
    if (auto again = gen2->revalidate(); !again) return fail(again.error());
    return std::optional<platform::ProtectedDirectory>();
  }
  auto credentials = platform::ProtectedDirectory::open(gen2->path() / "Credentials");
  if (!credentials) return fail(credentials.error());
  if (auto again = credentials->revalidate(); !again) return fail(again.error());
  auto parent = platform::ProtectedDirectory::open(credentials->path().parent_path());
  if (!parent || parent->identity() != gen2->identity()) return fail(MigrationError::Binding);
  return std::optional<platform::ProtectedDirectory>(std::move(*credentials));
}

Outcome<bool> identity_selector_present(const platform::ProtectedDirectory& credentials) {
  for (auto name : kSelectorFiles) {
    if (!child_present(credentials, name)) continue;
    auto file = credentials.open_file(name, false);
    if (!file) return fail(file.error());
    if (file->identity().device != credentials.identity().device) {
      return fail(MigrationError::Binding);
    }
    auto size = file->checked_size();
    if (!size) return fail(MigrationError::Persistence);
    if (*size != 0) return true;
  }
  if (auto again = credentials.revalidate(); !again) return fail(again.error());
  return false;
}

Outcome<bool> identity_credential_installed() {
  auto credentials = open_existing_credentials_directory();
  if (!credentials) return fail(credentials.error());
  if (!*credentials) return false;
  if (auto refused = refuse_during_retirement(**credentials); !refused) {
    return fail(refused.error());
  }
  return identity_selector_present(**credentials);
}

Outcome<bool> assess_credential_write_state(std::uint8_t phase, bool renewal, bool default_flag) {
  switch (phase) {
    case 0:
      return renewal ? false : default_flag;
    case 1:
    case 4:
      return !renewal;
    case 8: {
      auto installed = identity_credential_installed();
      if (!installed) return fail(installed.error());
      return renewal ? *installed : !*installed;
    }
    default:
      return false;
  }
}

}  // namespace quorvan::quorvan_enrollment
