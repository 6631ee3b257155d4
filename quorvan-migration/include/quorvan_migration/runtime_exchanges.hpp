#pragma once

// The installing program's side of the running route service's runtime pipe. The busy query asks
// how many routing scopes the service serves before it is stopped to change credentials; any
// failure counts, for the caller, as a busy service. The server is proved to be the installed
// route service process before a byte of its reply is trusted, and proved again after it.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "api_types/service_written_records.hpp"
#include "base/result.hpp"
#include "platform/migration_error.hpp"
#include "platform/service_api.hpp"

namespace quorvan::migration {

using platform::MigrationError;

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

// The busy query, within 10 seconds from the pipe's open to the last re-check of the server.
base::Result<std::uint64_t, MigrationError> query_route_service_scopes(
    const ProtectedStoreSnapshot& store, const platform::ServiceHandle& route_service);

}  // namespace quorvan::migration
