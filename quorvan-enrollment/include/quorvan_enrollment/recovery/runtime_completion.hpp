#pragma once

// The completion exchange on the running route service's runtime pipe: after an install step
// started the service, the installing program proves that the process serving the pipe is the
// installed route service, serving this installation in this boot, and that it holds the
// driver's authenticated precommit record and an installation policy naming the verified recovery
// program. Nothing is written; every check is repeated after the reply.

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_enrollment/recovery/recovery_member.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/operations/native_precommit.hpp"
#include "quorvan_migration/operations/runtime_exchanges.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

// The image the installation policy names: the verified recovery program's size and SHA-256, the
// one image the driver attests the policy for.
struct PolicyImage {
  std::uint64_t bytes = 0;
  migration::Digest32 sha256{};
};
PolicyImage recovery_policy_image(const VerifiedRecoveryMember& verified);

// The installation policy record (288 bytes): the driver's answer to the service's query for this
// installation and image, bound to the native record's two 16-byte values (the driver's and the
// service's identities). Any refusal is Evidence.
base::Result<void, MigrationError> check_installation_policy_record(
    std::span<const std::uint8_t> policy, const migration::Id16& installation,
    const PolicyImage& image, const migration::Id16& first, const migration::Id16& second);

// A body that is not one `Reply` is Evidence; an echo differing from `sent` is Binding; no
// native record is ContractAbsent "authenticated_runtime_native_observation_unavailable"; then
// the native record's and the policy check's refusals (the policy's as Evidence).
base::Result<migration::NativePrecommitRecord, MigrationError> check_runtime_completion_reply(
    std::span<const std::uint8_t> body, const migration::RuntimeCompletionRequest& sent,
    const PolicyImage& image);

// The completion exchange: the driver's precommit record the service holds, once every check
// after the reply has passed. The send and the receive have 10 seconds each. Its form is the
// install library's `RuntimeCompletionExchange`, so a start of the public runtime runs it.
base::Result<migration::NativePrecommitRecord, MigrationError> complete_runtime_handoff(
    const migration::ProtectedStoreSnapshot& store, const platform::ScManagerHandle& manager,
    const platform::ServiceHandle& route_service);

}  // namespace quorvan::quorvan_enrollment
