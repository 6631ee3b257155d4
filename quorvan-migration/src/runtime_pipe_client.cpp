// The runtime pipe's client. Each exchange is one pass over one connection: request built with a
// fresh nonce, pipe opened, server proved, request sent, one reply frame read and checked, the
// server proved again, pipe closed. Nothing survives an exchange.

#include "quorvan_migration/runtime_pipe_client.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/named_pipe.hpp"
#include "platform/system_random.hpp"
#include "quorvan_migration/install_records.hpp"
#include "quorvan_migration/install_store.hpp"
#include "quorvan_migration/process_checks.hpp"
#include "quorvan_migration/service_install.hpp"
#include "quorvan_migration/store_snapshot.hpp"

namespace quorvan::migration {
namespace {

namespace svc = platform::service;
using Clock = std::chrono::steady_clock;
using Variant = MigrationError::Variant;
using Request = api_types::runtime_pipe::Request;

constexpr std::uint32_t kReadWrite = 0xC0000000;

MigrationError pending() {
  return MigrationError::plain(Variant::PendingOperation);
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

base::Result<Request, MigrationError> build_request(const ProtectedStoreSnapshot& store,
                                                    std::uint32_t schema) {
  Request request;
  request.schema = schema;
  request.installation = store.installation();
  const auto& b = store.binding();
  request.binding = {b.transaction, b.sequence, b.boot, b.candidate};
  if (!platform::fill_system_random(request.nonce).ok() || all_zero(request.nonce)) {
    return base::fail(MigrationError::Persistence);
  }
  return request;
}

// The echo against the request, field by field; the schema is compared by the caller.
bool echo_matches(const Request& echo, const Request& sent) {
  return echo.installation == sent.installation && echo.binding.sequence == sent.binding.sequence &&
         echo.binding.transaction == sent.binding.transaction &&
         echo.binding.boot == sent.binding.boot &&
         echo.binding.candidate == sent.binding.candidate && echo.nonce == sent.nonce;
}

// The route service as the pipe's server: its live process, opened and proved by token and by
// the installed program path. Checked again on the kept handle after the reply.
base::Result<void, MigrationError> prove_server_process(const platform::ProcessHandle& process) {
  if (auto token = verify_route_service_token(process); !token.ok()) return token;
  auto data = program_data_directory();
  if (!data.ok()) return base::fail(data.error());
  return verify_process_image_path(
      process, data.value() / "Quorvan" / "Gen2" / "Boundary" / "QuorvanGen2RouteService.exe");
}

base::Result<platform::ProcessHandle, MigrationError> prove_server(
    const platform::NamedPipeClient& pipe, const platform::ServiceHandle& route_service,
    const platform::ScManagerHandle* manager) {
  const auto server = pipe.server_process_id();
  if (server == 0) return base::fail(MigrationError::Untrusted);
  if (manager != nullptr) {
    auto verified = open_runtime_service_for_kind(*manager, kRouteServiceKind);
    if (!verified.ok()) return base::fail(verified.error());
  }
  auto status = platform::ServiceApi::query_status(route_service);
  if (!status.ok()) return base::fail(pending());
  const auto state = status->status.current_state;
  if (state != svc::kRunning && state != svc::kStartPending) return base::fail(pending());
  if (status->process_id == 0) return base::fail(pending());
  if (status->process_id != server) return base::fail(MigrationError::Untrusted);
  auto process = open_checked_process(server);
  if (!process.ok()) return base::fail(process.error());
  if (auto proved = prove_server_process(process.value()); !proved.ok()) {
    return base::fail(proved.error());
  }
  return std::move(process.value());
}

// One request frame out and one reply frame in, each by `deadline`.
base::Result<std::string, MigrationError> exchange_frames(platform::NamedPipeClient& pipe,
                                                          const Request& request,
                                                          Clock::time_point deadline) {
  std::string text;
  api_types::write_runtime_completion_request_json(request, text);
  std::vector<std::uint8_t> frame(4 + text.size());
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(text.begin(), text.end(), frame.begin() + 4);
  if (!pipe.write_all(frame, deadline).ok()) return base::fail(pending());
  std::array<std::uint8_t, 4> prefix{};
  if (!pipe.read_exact(prefix, deadline).ok()) return base::fail(pending());
  const std::uint32_t length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) |
                               (static_cast<std::uint32_t>(prefix[3]) << 24);
  if (length == 0 || length > kRuntimeReplyLimit) return base::fail(MigrationError::Evidence);
  std::string body(length, '\0');
  if (!pipe.read_exact({reinterpret_cast<std::uint8_t*>(body.data()), body.size()}, deadline)
           .ok()) {
    return base::fail(pending());
  }
  return body;
}

// After the reply: the kept process proved again, and the service still run by it.
base::Result<void, MigrationError> prove_after_reply(const platform::ProcessHandle& process,
                                                     const platform::ServiceHandle& route_service,
                                                     const platform::ScManagerHandle* manager) {
  if (auto proved = prove_server_process(process); !proved.ok()) return proved;
  if (manager != nullptr) {
    auto verified = open_runtime_service_for_kind(*manager, kRouteServiceKind);
    if (!verified.ok()) return base::fail(verified.error());
  }
  auto pid = query_service_process_id(route_service);
  if (!pid.ok()) return base::fail(pid.error());
  if (pid.value() != process.pid()) return base::fail(MigrationError::Binding);
  return {};
}

}  // namespace

base::Result<std::uint64_t, MigrationError> check_runtime_busy_reply(std::string_view body,
                                                                     const Request& sent) {
  auto reply = parse_record_json<api_types::runtime_pipe::BusyReply>(body);
  if (!reply.ok()) return base::fail(MigrationError::Evidence);
  if (sent.schema != 2 || reply->request.schema != 2) return base::fail(MigrationError::Binding);
  if (!echo_matches(reply->request, sent)) return base::fail(MigrationError::Binding);
  return reply->scopes;
}

base::Result<NativePrecommitRecord, MigrationError> check_runtime_completion_reply(
    std::string_view body, const Request& sent) {
  auto reply = parse_record_json<api_types::runtime_pipe::Reply>(body);
  if (!reply.ok()) return base::fail(MigrationError::Evidence);
  if (reply->request.schema != sent.schema || !echo_matches(reply->request, sent)) {
    return base::fail(MigrationError::Binding);
  }
  if (reply->native.empty()) {
    return base::fail(
        MigrationError::contract_absent("authenticated_runtime_native_observation_unavailable"));
  }
  auto native = parse_native_precommit_record(reply->native);
  if (!native.ok()) return base::fail(native.error());
  if (reply->policy.size() != kInstallationPolicyBytes) {
    return base::fail(MigrationError::Evidence);
  }
  return base::fail(MigrationError::contract_absent("installation_policy_check_unavailable"));
}

base::Result<std::uint64_t, MigrationError> probe_runtime_idle(
    const ProtectedStoreSnapshot& store, const platform::ServiceHandle& route_service) {
  if (auto checked = verify_store_file_identities(store); !checked.ok()) {
    return base::fail(checked.error());
  }
  auto request = build_request(store, 2);
  if (!request.ok()) return base::fail(request.error());
  const auto deadline = Clock::now() + kRuntimeExchangeTimeout;
  auto pipe = platform::NamedPipeClient::open(kRuntimePipeName, kReadWrite, deadline);
  if (!pipe.ok()) return base::fail(pending());
  auto process = prove_server(pipe.value(), route_service, nullptr);
  if (!process.ok()) return base::fail(process.error());
  auto body = exchange_frames(pipe.value(), request.value(), deadline);
  if (!body.ok()) return base::fail(body.error());
  auto scopes = check_runtime_busy_reply(body.value(), request.value());
  if (!scopes.ok()) return base::fail(scopes.error());
  if (auto after = prove_after_reply(process.value(), route_service, nullptr); !after.ok()) {
    return base::fail(after.error());
  }
  if (Clock::now() >= deadline) return base::fail(pending());
  if (auto checked = verify_store_file_identities(store); !checked.ok()) {
    return base::fail(checked.error());
  }
  return scopes.value();
}

base::Result<NativePrecommitRecord, MigrationError> check_runtime_completion(
    const ProtectedStoreSnapshot& store, const platform::ScManagerHandle& manager,
    const platform::ServiceHandle& route_service) {
  if (auto checked = verify_store_file_identities(store); !checked.ok()) {
    return base::fail(checked.error());
  }
  auto request = build_request(store, 1);
  if (!request.ok()) return base::fail(request.error());
  auto pipe = platform::NamedPipeClient::open(kRuntimePipeName, kReadWrite,
                                              Clock::now() + kRuntimeExchangeTimeout);
  if (!pipe.ok()) return base::fail(pending());
  auto process = prove_server(pipe.value(), route_service, &manager);
  if (!process.ok()) return base::fail(process.error());
  auto body =
      exchange_frames(pipe.value(), request.value(), Clock::now() + kRuntimeExchangeTimeout);
  if (!body.ok()) return base::fail(body.error());
  auto native = check_runtime_completion_reply(body.value(), request.value());
  if (!native.ok()) return base::fail(native.error());
  if (auto after = prove_after_reply(process.value(), route_service, &manager); !after.ok()) {
    return base::fail(after.error());
  }
  if (auto checked = verify_store_file_identities(store); !checked.ok()) {
    return base::fail(checked.error());
  }
  return native;
}

}  // namespace quorvan::migration
