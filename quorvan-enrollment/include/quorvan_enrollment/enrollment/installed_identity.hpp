#pragma once

// Installing an issued identity into the credential slots, and loading the installed one with
// every check.

#include <optional>
#include <string>
#include <string_view>

#include "quorvan_enrollment/enrollment/enrollment_requests.hpp"

namespace quorvan::quorvan_enrollment {

// Checks the issued identity once more against the store and the staged request, then writes it
// as the selected identity. Repeating it after an interruption completes the same rotation.
base::Result<void, MigrationError> install_issued_identity(const InstallStoreView& store,
                                                           const PendingEnrollmentRequest& pending,
                                                           const IssuedEnrollment& issued,
                                                           std::string_view ca_pem);

base::Result<void, MigrationError> write_identity_record(
    const PendingEnrollmentRequest& pending, const Issued& issued,
    const platform::ProtectedDirectory& credentials);

// The selected identity with its private key and certificate, verified at the current time.
struct VerifiedIdentity {
  std::string private_key_pem;
  std::string certificate_pem;
  Issued issued;
  CredentialSlotSet slots;
  Selection selection;
  ~VerifiedIdentity();
  VerifiedIdentity(std::string key, std::string certificate, Issued record, CredentialSlotSet set,
                   Selection selected);
  VerifiedIdentity(VerifiedIdentity&&) noexcept = default;
  VerifiedIdentity& operator=(VerifiedIdentity&&) noexcept = default;
};

Outcome<VerifiedIdentity> load_verified_identity_credential(const Id16& installation,
                                                            std::string_view ca_pem);

struct InspectedIdentity {
  Issued issued;
  CredentialSlotSet slots;
};
// None when no identity is installed; an expired identity is returned.
Outcome<std::optional<InspectedIdentity>> inspect_installed_identity(const Id16& installation,
                                                                     std::string_view ca_pem);

}  // namespace quorvan::quorvan_enrollment
