#pragma once

// The give-up of an existing public installation, and the retirement that decides on it before a
// payload is installed. A give-up is recorded in "public-abandon.intent" before anything is
// removed and that record is deleted last, so a run cut off anywhere is finished by the next:
// the Install Resume service is deleted when it is the product's own and at rest, then the
// deployed installation (program files, the Uninstall entry, the Updates, Gen2, enrollment and
// renewal files) and the store's own files are removed, credentials moved aside rather than
// deleted, and a name the installer does not know stops it untouched.

#include <filesystem>

#include "base/result.hpp"
#include "quorvan_migration/removal/abandon_intent.hpp"
#include "quorvan_migration/plan/existing_installation.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/removal/retirement_outcome.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;
using migration::PublicRetirementOutcome;

inline constexpr std::string_view kClientFloorRetireDeferred = "client_floor_retire_deferred";

// Everything the deployment placed, once the product's services and driver are gone: done when
// all is gone, running while a program of the install folder is in use, else incomplete.
PublicRetirementOutcome remove_deployed_installation();

// A "Removed" intent names the store through its anchor: the same installation, transaction and
// candidate, a journal that kept its baseline and whose driver retirement is complete; Binding
// otherwise.
base::Result<void, MigrationError> intent_matches_store(
    const migration::Intent& intent, const migration::ProtectedInstallStore& store);

// Carries a recorded give-up to its end; every failure is incomplete and leaves the intent.
PublicRetirementOutcome finish_installation_abandon(const migration::Intent& intent);

// A torn install (a reservation with other traces and no driver step) given up in place.
PublicRetirementOutcome abandon_torn_installation(
    const migration::ExistingInstallation& observation);

// The give-up an earlier run recorded, or the one a completed removal leaves to this installer.
PublicRetirementOutcome continue_installation_abandon();

// What to do with an installation already on the machine before `payload` is installed.
PublicRetirementOutcome retire_existing_public_installation(const std::filesystem::path& payload);

}  // namespace quorvan::quorvan_enrollment
