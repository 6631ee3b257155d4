#pragma once

// The installing program's side of the running route service's runtime pipe. The busy query asks
// how many routing scopes the service serves before it is stopped to change credentials; any
// failure counts, for the caller, as a busy service. The server is proved to be the installed
// route service process before a byte of its reply is trusted, and proved again after it.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "api_types/pipe/service_written_records.hpp"
#include "base/result.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

class ProtectedStoreSnapshot;

inline constexpr std::string_view kRuntimePipeName = "\\\\.\\pipe\\Quorvan.Gen2.Runtime.v1";
inline constexpr std::size_t kRuntimeReplyLimit = 4096;
inline constexpr std::uint32_t kRuntimeCompletionSchema = 1;
inline constexpr std::uint32_t kRuntimeBusySchema = 2;

using RuntimeCompletionRequest = api_types::runtime_pipe::Request;

// The request for the store's installation and current journal binding with a fresh nonce;
// a random source that fails or gives 16 zero bytes is Persistence.
base::Result<RuntimeCompletionRequest, MigrationError> build_runtime_completion_request(
    const ProtectedStoreSnapshot& store, std::uint32_t schema);

// Appends the request's compact JSON text.
void write_runtime_completion_request(const RuntimeCompletionRequest& request,
                                      std::vector<std::uint8_t>& out);

// The scope count of a busy reply: a body that is not one `BusyReply` is Evidence; an echo of
// another schema than 2, or differing from the sent request in any field, is Binding.
base::Result<std::uint64_t, MigrationError> check_runtime_busy_reply(
    std::span<const std::uint8_t> body, const RuntimeCompletionRequest& sent);

// The runtime pipe opened for reading and writing; any failure is PendingOperation, not retried.
base::Result<platform::NamedPipeClient, MigrationError> open_runtime_pipe(
    platform::Deadline deadline);

// The pipe's server is the route service's current process (through `route_service`; with a
// `manager`, its registration is verified afresh first) and runs as the route service from the
// installed program path. Returns the server's process handle, kept for the rechecks.
base::Result<platform::ProcessHandle, MigrationError> prove_runtime_pipe_server(
    const platform::NamedPipeClient& pipe, const platform::ServiceHandle& route_service,
    const platform::ScManagerHandle* manager);
// The identity and image-path part of that proof, repeated on the kept handle.
base::Result<void, MigrationError> prove_runtime_server_process(
    const platform::ProcessHandle& process);
// The route service's process id, read afresh, is still the server's; Binding otherwise.
base::Result<void, MigrationError> recheck_runtime_server_pid(
    const platform::ServiceHandle& route_service, std::uint32_t server);
// The echoed request equals the sent one in every field after the schema, else Binding.
base::Result<void, MigrationError> check_runtime_echo(const RuntimeCompletionRequest& echo,
                                                      const RuntimeCompletionRequest& sent);

// The busy query, within 10 seconds from the pipe's open to the last re-check of the server.
base::Result<std::uint64_t, MigrationError> query_route_service_scopes(
    const ProtectedStoreSnapshot& store, const platform::ServiceHandle& route_service);

}  // namespace quorvan::migration
