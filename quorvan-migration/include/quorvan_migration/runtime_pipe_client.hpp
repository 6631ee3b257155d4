#pragma once

// The installing program's side of the route service's runtime pipe: one exchange per call, over
// one connection, with a fresh nonce. The server is proved to be the running route service (its
// process id is the service's, its token the service's, its program the installed one) before
// anything is sent and again after the reply, so no other process can answer for it.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "api_types/service_written_records.hpp"
#include "base/result.hpp"
#include "platform/migration_error.hpp"
#include "platform/service_api.hpp"
#include "quorvan_migration/native_precommit.hpp"

namespace quorvan::migration {

class ProtectedStoreSnapshot;

inline constexpr std::string_view kRuntimePipeName = "\\\\.\\pipe\\Quorvan.Gen2.Runtime.v1";
inline constexpr std::size_t kRuntimeReplyLimit = 4096;
inline constexpr std::chrono::seconds kRuntimeExchangeTimeout{10};
inline constexpr std::size_t kInstallationPolicyBytes = 288;

// How many routing scopes the running route service serves (it is idle at 0). The store is
// re-checked before and after; the exchange has one 10-second deadline, past which it is
// abandoned with PendingOperation. A reply that does not read is Evidence, an echo that differs
// from the request (or a schema other than 2) Binding.
base::Result<std::uint64_t, MigrationError> probe_runtime_idle(
    const ProtectedStoreSnapshot& store, const platform::ServiceHandle& route_service);

// The completion exchange: the running route service's native precommit record for the store's
// current binding. An echo that differs is Binding; a reply without a native record is
// ContractAbsent "authenticated_runtime_native_observation_unavailable"; a policy record that is
// not 288 bytes is Evidence. The policy record's own check belongs to the deployment code, which
// this library does not carry yet: a record of the right size is refused with ContractAbsent
// "installation_policy_check_unavailable".
base::Result<NativePrecommitRecord, MigrationError> check_runtime_completion(
    const ProtectedStoreSnapshot& store, const platform::ScManagerHandle& manager,
    const platform::ServiceHandle& route_service);

// The reply checks on their own: the scope count of a busy reply, and the parsed native record
// of a completion reply, each against the request that was sent.
base::Result<std::uint64_t, MigrationError> check_runtime_busy_reply(
    std::string_view body, const api_types::runtime_pipe::Request& sent);
base::Result<NativePrecommitRecord, MigrationError> check_runtime_completion_reply(
    std::string_view body, const api_types::runtime_pipe::Request& sent);

}  // namespace quorvan::migration
