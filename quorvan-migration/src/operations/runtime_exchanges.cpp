/*
 * Asks the running route service for its scope count over a named pipe, and accepts the reply only
 * from a proved process. query_route_service_scopes leads: it builds a request bound to the store
 * with a fresh nonce, opens the pipe, proves the server, exchanges one frame each way, matches the
 * echo, and then proves the server and the store again. The smaller steps keep no state between
 * calls; what links them is the process handle, the server's process id and the request, which the
 * leading function holds throughout.
 */
#include "quorvan_migration/operations/runtime_exchanges.hpp"

#include <algorithm>
#include <chrono>

#include "base/json/record.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/security/system_random.hpp"
#include "quorvan_migration/operations/pipe_frame.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::migration {

namespace {

using Variant = MigrationError::Variant;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kBusyQueryDeadline{10};
// The kinds table in service_install.cpp registers the same file name; if the two differ, the
// image check refuses the real service.
constexpr std::string_view kRouteServiceProgram = "QuorvanGen2RouteService.exe";

MigrationError plain(Variant variant) { return MigrationError::plain(variant); }

}  // namespace

// The token shows that the process runs as the route service, and the path shows that it runs the
// program in the boundary directory. Both checks are needed, and each ends by asking whether the
// process still lives.
base::Result<void, MigrationError> prove_runtime_server_process(
    const platform::ProcessHandle& process) {
  if (auto token = verify_route_service_token(process); !token.ok()) return token;
  auto boundary = gen2_boundary_dir();
  if (!boundary.ok()) return base::fail(boundary.error());
  return verify_process_image_path(process, boundary.value() / kRouteServiceProgram);
}

base::Result<platform::NamedPipeClient, MigrationError> open_runtime_pipe(
    platform::Deadline deadline) {
  auto pipe = platform::NamedPipeClient::open(
      kRuntimePipeName, platform::kGenericRead | platform::kGenericWrite, deadline);
  if (!pipe.ok()) return base::fail(plain(Variant::PendingOperation));
  return std::move(pipe.value());
}

// Ties the pipe's server to the registered service, then returns its process handle. Keep that
// handle open until the exchange is over: Windows does not reuse a process id while a handle to
// the process is held. A null `manager` skips the check of the registration, for callers that have
// already verified it.
base::Result<platform::ProcessHandle, MigrationError> prove_runtime_pipe_server(
    const platform::NamedPipeClient& pipe, const platform::ServiceHandle& route_service,
    const platform::ScManagerHandle* manager) {
  const std::uint32_t server = pipe.server_process_id();
  if (server == 0) return base::fail(MigrationError::Untrusted);
  if (manager != nullptr) {
    auto registered = open_verified_runtime_service(*manager, kRouteServiceKind,
                                                    platform::service::kAutoStart,
                                                    platform::service::kSidTypeRestricted, 0);
    if (!registered.ok()) return base::fail(registered.error());
  }
  auto service_pid = query_service_process_id(route_service);
  if (!service_pid.ok()) return base::fail(service_pid.error());
  // The process behind the pipe must be the one the service manager names; another process serving
  // the same pipe name fails here.
  if (service_pid.value() != server) return base::fail(MigrationError::Untrusted);
  auto process = open_checked_process(server);
  if (!process.ok()) return base::fail(process.error());
  if (auto proved = prove_runtime_server_process(process.value()); !proved.ok()) {
    return base::fail(proved.error());
  }
  return std::move(process.value());
}

// Here a different process id is Binding rather than Untrusted: the server was proved once and has
// changed since.
base::Result<void, MigrationError> recheck_runtime_server_pid(
    const platform::ServiceHandle& route_service, std::uint32_t server) {
  auto after = query_service_process_id(route_service);
  if (!after.ok()) return base::fail(after.error());
  if (after.value() != server) return base::fail(MigrationError::Binding);
  return {};
}

// Leaves the schema out on purpose of the echo match, so a caller has to compare it separately, as
// check_runtime_busy_reply does.
base::Result<void, MigrationError> check_runtime_echo(const RuntimeCompletionRequest& echo,
                                                      const RuntimeCompletionRequest& sent) {
  if (echo.installation != sent.installation || echo.binding.sequence != sent.binding.sequence ||
      echo.binding.transaction != sent.binding.transaction ||
      echo.binding.boot != sent.binding.boot || echo.binding.candidate != sent.binding.candidate ||
      echo.nonce != sent.nonce) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

// The nonce is drawn anew for each request, so a reply to an earlier one fails check_runtime_echo
// even if the binding is unchanged.
base::Result<RuntimeCompletionRequest, MigrationError> build_runtime_completion_request(
    const ProtectedStoreSnapshot& store, std::uint32_t schema) {
  RuntimeCompletionRequest request;
  request.schema = schema;
  request.installation = store.installation();
  const auto& binding = store.binding();
  request.binding = {binding.transaction, binding.sequence, binding.boot, binding.candidate};
  if (!platform::fill_system_random(request.nonce).ok()) {
    return base::fail(MigrationError::Persistence);
  }
  // A nonce of zeros alone is treated like a failed random source, though the call reported
  // success.
  if (std::all_of(request.nonce.begin(), request.nonce.end(), [](auto b) { return b == 0; })) {
    return base::fail(MigrationError::Persistence);
  }
  return request;
}

// Appends to `out` and keeps what it already holds.
void write_runtime_completion_request(const RuntimeCompletionRequest& request,
                                      std::vector<std::uint8_t>& out) {
  std::string text;
  text.reserve(128);
  api_types::write_runtime_completion_request_json(request, text);
  out.insert(out.end(), text.begin(), text.end());
}

// A body that does not parse is Evidence; one that parses but answers another request is Binding.
base::Result<std::uint64_t, MigrationError> check_runtime_busy_reply(
    std::span<const std::uint8_t> body, const RuntimeCompletionRequest& sent) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto reply = base::json::read_json<api_types::runtime_pipe::BusyReply>(
      text, base::json::ErrorPaths::omit, base::json::ReadRules::install);
  if (!reply.ok()) return base::fail(MigrationError::Evidence);
  const auto& echo = reply.value().request;
  // The sent request is checked as well, so a request built for another schema cannot be paired
  // with a busy reply.
  if (sent.schema != kRuntimeBusySchema || echo.schema != kRuntimeBusySchema) {
    return base::fail(MigrationError::Binding);
  }
  if (auto same = check_runtime_echo(echo, sent); !same.ok()) return base::fail(same.error());
  return reply.value().scopes;
}

base::Result<std::uint64_t, MigrationError> query_route_service_scopes(
    const ProtectedStoreSnapshot& store, const platform::ServiceHandle& route_service) {
  if (auto checked = verify_store_file_identities(store); !checked.ok()) {
    return base::fail(checked.error());
  }
  auto request = build_runtime_completion_request(store, kRuntimeBusySchema);
  if (!request.ok()) return base::fail(request.error());
  std::vector<std::uint8_t> body;
  write_runtime_completion_request(request.value(), body);

  // One deadline for the whole exchange; every wait on the pipe ends at it.
  const auto deadline = Clock::now() + kBusyQueryDeadline;
  // No manager is passed on below, so `route_service` should come from a verified open.
  auto pipe = open_runtime_pipe(deadline);
  if (!pipe.ok()) return base::fail(pipe.error());
  auto process = prove_runtime_pipe_server(pipe.value(), route_service, nullptr);
  if (!process.ok()) return base::fail(process.error());
  const std::uint32_t server = pipe.value().server_process_id();

  // Each frame has its own time limit, clipped so that it cannot run past the deadline of the
  // whole exchange.
  if (auto sent = write_pipe_frame(pipe.value(), body,
                                   std::min(deadline, Clock::now() + kPipeFrameTimeout));
      !sent.ok()) {
    return base::fail(sent.error());
  }
  auto reply = receive_pipe_frame(pipe.value(), kRuntimeReplyLimit,
                                  std::min(deadline, Clock::now() + kPipeFrameTimeout));
  if (!reply.ok()) return base::fail(reply.error());
  auto scopes = check_runtime_busy_reply(reply.value(), request.value());
  if (!scopes.ok()) return base::fail(scopes.error());
  // The second proof uses the handle from before the exchange, so a service that ended or was
  // replaced meanwhile gives no count.
  if (auto proved = prove_runtime_server_process(process.value()); !proved.ok()) {
    return base::fail(proved.error());
  }
  if (auto same = recheck_runtime_server_pid(route_service, server); !same.ok()) {
    return base::fail(same.error());
  }
  // A good reply is dropped if the checks after it ran past the deadline.
  if (Clock::now() >= deadline) return base::fail(plain(Variant::PendingOperation));

  // The count holds only for the store the request was built from, so its files are checked once
  // more.
  if (auto checked = verify_store_file_identities(store); !checked.ok()) {
    return base::fail(checked.error());
  }
  return scopes.value();
}

}  // namespace quorvan::migration
