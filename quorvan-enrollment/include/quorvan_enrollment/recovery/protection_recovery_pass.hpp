#pragma once

// One protection recovery pass of the Protection Recovery service: prove the removal is the one
// the protected install store expects, move the journal into clean-up, bind the driver's
// recovery conversation to the recorded removal, drain the driver and record the drain. The pass
// never finishes the removal: even a recorded drain ends PendingOperation, and the privileged
// continuation takes over from what the store records. Everything recorded stays when a pass
// ends early, so the next pass resumes from it.

#include "base/channel.hpp"
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "quorvan_enrollment/recovery/native_recovery_channel.hpp"
#include "quorvan_enrollment/recovery/recovery_member.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

enum class ProtectionRecoveryMode : std::uint8_t { plain = 0, remove_protection = 1 };

// What a pass holds from its start to its drain; released when the pass ends.
struct ProtectionRecoveryContext {
  std::optional<migration::ProtectedInstallStore> store;
  migration::Journal journal;  // the current record once the removal is recorded
  std::optional<migration::InstalledInstallRecord> record;
  std::optional<VerifiedRecoveryMember> member;
  NativeRecoveryChannel channel;
  std::optional<migration::BootWitness> witness;
  migration::RemovalIntent removal;
  migration::Digest32 proof{};
  migration::Id16 kept_witness{};  // the observed boot witness the driver was found in
};

// Up to the recorded removal with the channel bound to it. Untrusted when the driver's device
// does not answer as the recovery owner expects; PendingOperation at a stop request.
base::Result<std::unique_ptr<ProtectionRecoveryContext>, migration::MigrationError>
run_protection_recovery(base::StopFlag::Receiver& stop_requested, ProtectionRecoveryMode mode);

// Always a failure: PendingOperation when the drain is recorded or still running (the refusal
// detail "recovery_drain_running" when the driver still asked for a retry at the deadline or
// at a stop), another variant when a check fails.
migration::MigrationError await_protection_drain(ProtectionRecoveryContext& context,
                                                 base::StopFlag::Receiver& stop_requested);

// Both halves: the first failure of either.
migration::MigrationError run_protection_recovery_pass(base::StopFlag::Receiver& stop_requested,
                                                       ProtectionRecoveryMode mode);

}  // namespace quorvan::quorvan_enrollment
