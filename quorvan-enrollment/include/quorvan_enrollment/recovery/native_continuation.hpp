#pragma once

// The native side of an install's continuation: one context per continuation run, holding what
// its steps share (the payload folder the run was started for, the boot witness, the debug
// privilege, the pending credential and what the first steps observed), and the steps the
// store's continuation drive runs for each journal phase through it. The Install Resume service
// and the installer engine run the same context; they differ only in where the trusted payload
// digest comes from (the thread's trusted cell, or the installer's built-in digest), which
// `migration::expected_payload_manifest_digest` answers for both.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "quorvan_enrollment/enrollment/install_authorization.hpp"
#include "quorvan_enrollment/recovery/route_precommit.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/operations/client_migration.hpp"
#include "quorvan_migration/recovery/install_continuation.hpp"
#include "quorvan_migration/removal/removal_context.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

class ContinuationContext final : public migration::InstallContinuation {
 public:
  ~ContinuationContext() override;
  ContinuationContext(const ContinuationContext&) = delete;
  ContinuationContext& operator=(const ContinuationContext&) = delete;

  const std::filesystem::path& payload_directory() const { return payload_; }
  bool holds_credential() const { return credential_.has_value(); }

  base::Result<std::uint32_t, MigrationError> advance(migration::ProtectedInstallStore& store,
                                                      const migration::Digest32& trusted) override;
  base::Result<migration::Id16, MigrationError> recheck_boot() override;
  // The store the steps ran against is still this binding's, not sealed or busy, the trusted
  // digest is its candidate, the witness reads its boot and the boot origin is unchanged.
  base::Result<void, MigrationError> verify_handoff_binding(
      const migration::ContinuationBinding& binding) override;
  // What the run held is let go: the store checked once more, the previous privilege put back.
  base::Result<void, MigrationError> close() override;
  // The committed finish: the advance step with the journal's identity, committed or Transition.
  base::Result<migration::JournalPhase, MigrationError> verify_committed(
      const migration::ContinuationBinding& binding) override;

  // The installer's enrollment of an install in progress: the handoff checked against
  // `binding`, the pending credential (if any) taken, enrolled from the payload and wiped whatever
  // the result, the identity installed for the store's installation proved valid now, and the
  // handoff checked once more.
  base::Result<void, MigrationError> enroll_credential(
      migration::ProtectedInstallStore& store, const migration::ContinuationBinding& binding);

  void keep_fresh_install_witness(migration::FreshInstallWitness witness) override;
  base::Result<bool, MigrationError> run_install_driver_phase(
      migration::ProtectedInstallStore& store) override;
  base::Result<migration::PairObservation, MigrationError> open_verified_install_pair(
      migration::ProtectedInstallStore& store, bool pair) override;
  base::Result<void, MigrationError> install_components_phase(
      migration::ProtectedInstallStore& store) override;
  base::Result<std::array<bool, 3>, MigrationError> migrate_preferences_phase(
      migration::ProtectedInstallStore& store) override;
  base::Result<migration::PairObservation, MigrationError> reconcile_policy_phase(
      migration::ProtectedInstallStore& store) override;

 private:
  friend base::Result<std::unique_ptr<ContinuationContext>, MigrationError>
  open_continuation_context(const std::filesystem::path& payload_directory,
                            std::optional<InstallAuthorization> credential);
  ContinuationContext(std::filesystem::path payload, migration::RemovalPrivilegeGuard privilege,
                      migration::BootWitness witness,
                      std::optional<InstallAuthorization> credential);
  // The pair observation's proofs up to the handoff's check: the observation it made.
  base::Result<InstalledPairObservation, MigrationError> observe_verified_pair(
      migration::ProtectedInstallStore& store, bool pair);

  std::filesystem::path payload_;
  std::optional<migration::RemovalPrivilegeGuard> privilege_;
  migration::BootWitness witness_;
  std::optional<InstallAuthorization> credential_;
  std::optional<migration::FreshInstallWitness> fresh_;
  // Built by the first step that proves the client side, re-proved by every later check.
  std::optional<migration::ClientMigrationRecord> client_migration_;
  // The precommit run the first pair observation starts; it runs until the close.
  std::optional<PrecommitResult> precommit_;
  // The handoff the first observation saw: every later one must see the same.
  struct Handoff {
    migration::Digest32 digest{};
    std::uint32_t generation = 0;
  };
  std::optional<Handoff> handoff_;
  // The store of the run's steps, for the checks the drive asks without it; not owned.
  migration::ProtectedInstallStore* store_ = nullptr;
};

// The trusted digest taken, the payload verified against it, the debug privilege taken and the
// boot witness opened (created when missing), in that order; a failure releases what was taken
// and wipes the credential.
base::Result<std::unique_ptr<ContinuationContext>, MigrationError> open_continuation_context(
    const std::filesystem::path& payload_directory, std::optional<InstallAuthorization> credential);

}  // namespace quorvan::quorvan_enrollment
