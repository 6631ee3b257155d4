#pragma once

// Staged enrollment requests: the request's private TLS key and body are sealed to disk before
// the request leaves the machine, so an interruption never loses the key the issued certificate
// will belong to, and the same request is sent again instead of a new one.

#include <optional>
#include <string_view>

#include "quorvan_enrollment/credential_store.hpp"
#include "quorvan_enrollment/install_store_view.hpp"

namespace quorvan::quorvan_enrollment {

inline constexpr std::string_view kRequestFile = "enrollment-request.dpapi";
inline constexpr std::string_view kReadyFile = "enrollment-request.ready";

struct PendingEnrollmentRequest {
  Sealed sealed;
  platform::ProtectedDirectory directory;
};

// A fresh key and request body for the installation: a random non-zero request identifier, the
// request's PEM and the previous leaf. Fails with "random source", "random zero" or the key
// generator's error.
base::Result<Sealed> generate_tls_key_request(const Id16& installation,
                                              const std::optional<Digest32>& previous);

// Stages (or finds again) the first enrollment's request in ProgramData\Quorvan\Enrollment.
Outcome<PendingEnrollmentRequest> stage_enrollment_request(const InstallStoreView& store,
                                                           const EnrollmentContext& context);

// Reuses, replaces or creates the two request files in `directory`.
Outcome<PendingEnrollmentRequest> persist_enrollment_request(
    platform::ProtectedDirectory directory, const Binding& binding,
    const std::optional<Selection>& expected_previous, const std::optional<Digest32>& previous_leaf,
    const std::optional<Id16>& replacement, bool replaces_own);

}  // namespace quorvan::quorvan_enrollment
