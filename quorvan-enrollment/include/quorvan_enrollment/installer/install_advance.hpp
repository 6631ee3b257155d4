#pragma once

// The advance step of a committed installation: with the store open and the boot witness held,
// the route service is made to run and to restart after failures, the install completion runs
// (the client side confirmed and the runtime started and proved), and the witness proves that
// the machine did not restart meanwhile. The Install Resume service runs it on every start for a
// committed installation, the console continuation after the service, "--verify-installed" in
// place.

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/recovery/install_continuation.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

// What a caller saw in the journal and requires the store still to hold.
using ExpectedJournal = migration::ContinuationBinding;

// The committed phase (8) on success.
inline constexpr std::uint8_t kCommittedOutcome = 8;

// The store proved, the witness read (created when it is missing), the route service running,
// then `advance_install_step` (none, finish), then the witness read again: another identity is
// RestartNotObserved.
base::Result<std::uint8_t, MigrationError> advance_install();

// The debug privilege held for the step; the store (and with `expected`, its identity), the
// witness, the install completion, the store and the witness again. `finish` reaches the client
// side of the completion.
base::Result<std::uint8_t, MigrationError> advance_install_step(
    const std::optional<ExpectedJournal>& expected, bool finish);

// Best effort: the route service's restart policy set; a failure is one line
// {"route_service_restart_not_configured":"<error>"} on standard error and nothing more.
void ensure_route_service_restart_configured(const migration::ProtectedStoreSnapshot& store);

// The install completion of an advance step: the store's candidate the trusted digest (Binding
// otherwise; the digest's own refusal without one), the installed install record read under it,
// its client side confirmed, the route service started and its completion
// exchange proved, the store, the binding and the boot unchanged after it.
base::Result<void, MigrationError> complete_installation(
    const migration::ProtectedStoreSnapshot& store, const std::optional<ExpectedJournal>& expected,
    bool finish, const migration::BootWitness& witness);

}  // namespace quorvan::quorvan_enrollment
