#pragma once

// The runtime pipe "\\.\pipe\Quorvan.Gen2.Runtime.v1": the installing program asks the running
// service, one client at a time, whether the handoff it made is complete (schema 1) or how busy
// the service still is (schema 2). Every request is checked against the installation the service
// runs for, and the store is re-proved before the answer.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api_types/pipe/install_bindings.hpp"
#include "api_types/pipe/service_written_records.hpp"
#include "base/json/error.hpp"
#include "base/result.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/operations/runtime_exchanges.hpp"
#include "v1_client_service/native_observation_health.hpp"
#include "v1_client_service/scope_port.hpp"

namespace quorvan::v1_client_service {

using migration::MigrationError;

inline constexpr std::string_view kRuntimePipeName = migration::kRuntimePipeName;
inline constexpr std::size_t kRuntimeRequestLimit = 1024;

// Protected list: local system all rights; administrators and the route service read and write.
std::string runtime_pipe_sddl();

// An instance of the runtime pipe: Persistence when the access list cannot be built, Untrusted
// when the instance cannot be made (a first instance whose name another holder owns).
base::Result<platform::NamedPipeServer, MigrationError> create_runtime_pipe_instance(bool first);

// This process runs as the route service (its service token, in session 0): a process that
// cannot be opened, or is not the service, is Untrusted.
base::Result<void, MigrationError> require_route_service_identity();

// The pipe is served only by the genuine service process: its identity is proved, then the first
// instance is made (Untrusted when another holder owns the name).
base::Result<platform::NamedPipeServer, MigrationError> open_runtime_pipe_server();

base::Result<api_types::runtime_pipe::Request, base::json::ReadError> read_completion_request_json(
    std::string_view text);

// The driver's 384-byte precommit record and the installation policy answer.
struct NativeEvidence {
  std::vector<std::uint8_t> native;
  std::vector<std::uint8_t> policy;
};

// What a completion request is checked against and answered from.
struct RuntimeCompletionContext {
  std::array<std::uint8_t, 16> installation{};
  api_types::TransactionBinding binding;
  std::function<std::uint64_t()> live_scopes;                        // controller activity
  std::function<base::Result<void, MigrationError>()> verify_store;  // store files unchanged
  // A permit of the native observation schedule, taken without waiting; none when every permit
  // is in use or the schedule stopped, which fails that observation.
  std::function<std::optional<NativeObservationPermit>()> observation_permit;
  // A failed observation is answered with empty records, never refused. Runs under the permit.
  std::function<base::Result<NativeEvidence, MigrationError>()> collect_native;
  // The installed recovery program is still the one the service opened; its error is returned.
  std::function<base::Result<void, MigrationError>()> recheck_recovery;
  // Told of every native observation; none: nobody watches them.
  std::shared_ptr<NativeObservationHealth> health;
};

// The observation of a service without a driver connection: ContractAbsent "native precommit
// evidence unavailable". The route service's own is collect_native_evidence.
base::Result<NativeEvidence, MigrationError> native_evidence_unavailable();

// One connected client: its request read, checked and answered, or the connection ended without
// a reply (Untrusted, PendingOperation, Evidence, Binding, the store's or the recovery program's
// error). The client is held by a handle to its process from the start, so a process that took
// its id after it ended never passes for it; it must still run before the answer.
base::Result<void, MigrationError> serve_runtime_completion_request(
    platform::NamedPipeServer& pipe, const RuntimeCompletionContext& context);

}  // namespace quorvan::v1_client_service
