#include "quorvan_enrollment/enrollment/installed_identity.hpp"

#include <chrono>

#include "platform/security/crypto.hpp"
#include "quorvan_enrollment/enrollment/enrollment_flow.hpp"
#include "quorvan_enrollment/client/exact_files.hpp"
#include "quorvan_enrollment/enrollment/issued_checks.hpp"

namespace quorvan::quorvan_enrollment {

using base::fail;

namespace {

void wipe(std::string& text) {
  platform::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.capacity()));
}

base::Result<void, MigrationError> check_store(const StoreCheckpoint& checkpoint) {
  if (checkpoint.write_blocked) return fail(MigrationError::Persistence);
  if (checkpoint.removal_recorded) return fail(MigrationError::Binding);
  return {};
}

}  // namespace

VerifiedIdentity::VerifiedIdentity(std::string key, std::string certificate, Issued record,
                                   CredentialSlotSet set, Selection selected)
    : private_key_pem(std::move(key)),
      certificate_pem(std::move(certificate)),
      issued(std::move(record)),
      slots(std::move(set)),
      selection(selected) {}

VerifiedIdentity::~VerifiedIdentity() {
  wipe(private_key_pem);
}

base::Result<void, MigrationError> install_issued_identity(const InstallStoreView& store,
                                                           const PendingEnrollmentRequest& pending,
                                                           const IssuedEnrollment& issued,
                                                           std::string_view ca_pem) {
  const Issued& record = issued.issued;
  const Sealed& sealed = pending.sealed;
  auto checkpoint = store.load_store_checkpoint();
  if (!checkpoint) return fail(checkpoint.error());
  if (std::chrono::steady_clock::now() >= issued.deadline) return fail(MigrationError::Binding);
  auto now = unix_now_seconds();
  if (!now || *now >= record.expires_at ||
      checkpoint->installation != sealed.binding.installation ||
      !same_binding(record.binding, sealed.binding) || record.request != sealed.request.request) {
    return fail(MigrationError::Binding);
  }
  if (auto sound = check_store(*checkpoint); !sound) return fail(sound.error());
  auto allowed =
      assess_credential_write_state(checkpoint->phase, sealed.previous.has_value(), false);
  if (!allowed) return fail(allowed.error());
  if (!*allowed && checkpoint->phase == 8) {
    // The committed phase allows a first identity only while none is installed; the one
    // exception is finishing this very request's commit, which left a selector behind.
    auto interrupted = first_commit_interrupted(sealed);
    if (!interrupted) return fail(interrupted.error());
    allowed = *interrupted;
  }
  if (!*allowed) return fail(MigrationError::Binding);
  auto again = unix_now_seconds();
  if (!again ||
      !verify_issued_identity(record, sealed.request, sealed.binding, ca_pem, sealed.key, *again)) {
    return fail(MigrationError::Evidence);
  }
  if (auto valid = pending.directory.revalidate(); !valid) return fail(valid.error());
  auto path = credentials_path();
  if (!path) return fail(path.error());
  auto credentials = platform::ProtectedDirectory::open_creating(*path);
  if (!credentials) return fail(credentials.error());
  if (auto retired = refuse_during_retirement(*credentials); !retired) {
    return fail(retired.error());
  }
  if (!issued_enrollment_is_fresh(issued)) return fail(MigrationError::Evidence);
  if (auto written = write_identity_record(pending, record, *credentials); !written) {
    return fail(written.error());
  }
  auto after = store.load_store_checkpoint();
  if (!after) return fail(after.error());
  if (!issued_enrollment_is_fresh(issued)) return fail(MigrationError::Evidence);
  return {};
}

base::Result<void, MigrationError> write_identity_record(
    const PendingEnrollmentRequest& pending, const Issued& issued,
    const platform::ProtectedDirectory& credentials) {
  auto sealed_file = pending.directory.read_file(kRequestFile, kSealedLimit);
  if (!sealed_file) return fail(sealed_file.error());
  Record record{1, std::move(sealed_file->bytes), issued};
  std::string json = base::json::write_json(record);
  auto result = [&]() -> Outcome<Selection> {
    // The slot set owns its folder: a second handle on the same folder, proven to be it.
    auto own = platform::ProtectedDirectory::open(credentials.path());
    if (!own) return fail(own.error());
    if (own->identity() != credentials.identity()) return fail(MigrationError::Binding);
    auto slots = open_credential_slot_set(std::move(*own), false);
    if (!slots) return fail(slots.error());
    return migration::rotate_selected_credential(*slots, pending.sealed.previous,
                                                 pending.sealed.binding.installation,
                                                 issued.request, issued.leaf_sha256, json);
  }();
  wipe(json);
  if (!result) return fail(result.error());
  return {};
}

Outcome<VerifiedIdentity> load_verified_identity_credential(const Id16& installation,
                                                            std::string_view ca_pem) {
  auto path = credentials_path();
  if (!path) return fail(path.error());
  auto credentials = platform::ProtectedDirectory::open(*path);
  if (!credentials) return fail(credentials.error());
  if (auto retired = refuse_during_retirement(*credentials); !retired) {
    return fail(retired.error());
  }
  auto slots = open_credential_slot_set(std::move(*credentials), true);
  if (!slots) return fail(slots.error());
  if (auto retired = refuse_during_retirement(slots->directory()); !retired) {
    return fail(retired.error());
  }
  auto loaded = load_selected_identity(*slots, installation);
  if (!loaded) return fail(loaded.error());
  auto now = unix_now_seconds();
  if (!now || !verify_issued_identity(loaded->record.issued, loaded->sealed.request,
                                      loaded->sealed.binding, ca_pem, loaded->sealed.key, *now)) {
    return fail(MigrationError::Evidence);
  }
  std::string certificate = loaded->record.issued.certificate_pem;
  return VerifiedIdentity(loaded->sealed.key, std::move(certificate),
                          std::move(loaded->record.issued), std::move(*slots), loaded->selection);
}

Outcome<std::optional<InspectedIdentity>> inspect_installed_identity(const Id16& installation,
                                                                     std::string_view ca_pem) {
  auto credentials = open_existing_credentials_directory();
  if (!credentials) return fail(credentials.error());
  if (!*credentials) return std::optional<InspectedIdentity>();
  if (auto retired = refuse_during_retirement(**credentials); !retired) {
    return fail(retired.error());
  }
  auto present = identity_selector_present(**credentials);
  if (!present) return fail(present.error());
  if (!*present) return std::optional<InspectedIdentity>();
  auto slots = open_credential_slot_set(std::move(**credentials), true);
  if (!slots) return fail(slots.error());
  auto loaded = load_selected_identity(*slots, installation);
  if (!loaded) return fail(loaded.error());
  const Sealed& own = loaded->sealed;
  if (auto checked =
          verify_installed_issued_identity(loaded->record.issued, own.binding, own.request.request,
                                           own.request.installation, own.key, ca_pem);
      !checked) {
    return fail(checked.error());
  }
  if (auto retired = refuse_during_retirement(slots->directory()); !retired) {
    return fail(retired.error());
  }
  return std::optional<InspectedIdentity>(
      InspectedIdentity{std::move(loaded->record.issued), std::move(*slots)});
}

}  // namespace quorvan::quorvan_enrollment
