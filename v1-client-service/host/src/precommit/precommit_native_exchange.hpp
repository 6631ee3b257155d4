#pragma once

// The precommit worker's native stages: the service proves its identity to the driver, checks
// the installed recovery program, and answers the installing program's sample requests with the
// driver's precommit record and installation policy, re-checking the installing program, the
// installation anchor and the recovery program around each. Blocking: it runs on the runtime's
// blocking pool for the length of the precommit window.

#include <array>
#include <cstdint>

#include "base/result.hpp"
#include "precommit_run.hpp"
#include "quorvan_enrollment/recovery/recovery_member.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "v1_client_service/runtime_pipe.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_client_service {

// Ends with success when the window closes the sample requests or the requester goes;
// Binding when the installing program is not the one that started the run; PendingOperation
// when no sample request comes for the whole window; a stage failure (Native with its
// "RoutePrecommit." text and the Windows code underneath, or 0) otherwise. The underlying error
// of a failed identity stage is left in the detail slot.
base::Result<void, MigrationError> run_precommit_native_exchange(
    PrecommitEnvironment& environment, const PrecommitWorkerInputs& inputs);

// The runtime completion's evidence: the driver's precommit record and its installation policy
// for this installation and the verified recovery program (the image the driver attests the
// policy for), read through `device`; native_evidence_unavailable while the service holds no
// driver connection.
base::Result<NativeEvidence, MigrationError> collect_native_evidence(
    const std::shared_ptr<v1_gen2_control::NativeDevice>& device,
    const std::array<std::uint8_t, 16>& installation,
    const quorvan_enrollment::VerifiedRecoveryMember& recovery);

}  // namespace quorvan::v1_client_service
