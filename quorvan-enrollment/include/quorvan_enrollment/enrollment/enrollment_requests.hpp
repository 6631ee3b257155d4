#pragma once

// Staged enrollment requests: the request's private TLS key and body are sealed to disk before
// the request leaves the machine, so an interruption never loses the key the issued certificate
// will belong to, and the same request is sent again instead of a new one.

#include <optional>
#include <string_view>

#include "quorvan_enrollment/enrollment/credential_store.hpp"
#include "quorvan_enrollment/installer/install_store_view.hpp"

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

// Stages (or finds again) the renewal of the installed identity in ProgramData\Quorvan\Renewal-
// followed by the current leaf digest in lowercase hexadecimal. Only in the committed phase.
Outcome<PendingEnrollmentRequest> stage_identity_renewal(const InstallStoreView& store,
                                                         const EnrollmentContext& context,
                                                         std::string_view ca_pem);

// The staged renewal whose slot rotation an interruption cut short, or none.
Outcome<std::optional<PendingEnrollmentRequest>> find_interrupted_renewal(const Binding& binding);

// The staged first enrollment whose commit an interruption cut short (one selector names its
// request as the first selection, the other does not yet), or none.
Outcome<std::optional<PendingEnrollmentRequest>> find_interrupted_first_enrollment(
    const Binding& binding);
// The staged request is a first enrollment whose commit was cut short.
Outcome<bool> first_commit_interrupted(const Sealed& staged);

// Either selector holds the staged renewal's previous selection or its successor.
bool selector_shows_request_progress(std::span<const std::uint8_t> selector0,
                                     std::span<const std::uint8_t> selector1, const Sealed& staged,
                                     const Binding& binding);

// Reuses, replaces or creates the two request files in `directory`.
Outcome<PendingEnrollmentRequest> persist_enrollment_request(
    platform::ProtectedDirectory directory, const Binding& binding,
    const std::optional<Selection>& expected_previous, const std::optional<Digest32>& previous_leaf,
    const std::optional<Id16>& replacement, bool replaces_own);

}  // namespace quorvan::quorvan_enrollment
