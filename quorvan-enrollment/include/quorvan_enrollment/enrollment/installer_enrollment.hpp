#pragma once

// The installer's enrollment of the installation's identity, with the trust material of its own
// install payload (verified against the build's expected digest) rather than the installed
// Boundary folder: the payload must be the candidate the store is working on, and the store must
// not be busy, before anything reaches the backend.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/security/crypto.hpp"
#include "quorvan_enrollment/enrollment/credential_store.hpp"
#include "quorvan_enrollment/enrollment/enrollment_backend.hpp"
#include "quorvan_enrollment/enrollment/renewal_plan.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "quorvan_migration/store/install_store.hpp"

namespace quorvan::quorvan_enrollment {

// The payload's "gen2-service-ca.pem": the record's member and the authority's pinned digest
// (Binding otherwise); a missing or oversized file is Evidence.
Outcome<std::string> read_payload_service_ca(const std::filesystem::path& payload,
                                             const migration::InstallRelease& release);

// The expected digest's and the payload's errors unchanged, then Persistence for a busy store and
// Binding for a payload that is not the store's candidate, then the enrollment itself with the
// payload's authority and service CA, the account's generation being the backend's (`api`: the
// product's API host unless a test gives its own).
Outcome<RenewalPlan> enroll_installation_from_payload(migration::ProtectedInstallStore& store,
                                                      const std::filesystem::path& payload,
                                                      const migration::Wire& record,
                                                      const platform::X25519Key& private_key,
                                                      const EnrollmentApi& api = {});

}  // namespace quorvan::quorvan_enrollment
