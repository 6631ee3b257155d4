/*
 * Answers questions about one Gen2 service session from its stored acknowledgement, once the proof
 * of the service process is found to be still current. Questions about an application's status
 * share one lookup by slug, which finds nothing when the session was refused or its process is
 * gone. Nothing is cached between calls, so currency is tested again on each one. Absent data
 * comes back as an empty optional, false or a failed Result.
 */
#include "client_core/routing/gen2_service_session.hpp"

#include <cstdio>

namespace quorvan::client_core {

namespace {

using api_types::V1Gen2TcpReadyRestartRequired;

bool answered(const Gen2ServiceSession& session) {
  return session.acknowledgement.state != api_types::V1Gen2AcknowledgementState::refused;
}

// The pointer refers into the session's own acknowledgement, so it must not outlive the session or
// a change to its applications. If a slug occurs twice, the first entry wins.
const api_types::V1Gen2ApplicationStatus* application(const Gen2ServiceSession& session,
                                                      std::string_view slug) {
  if (!is_gen2_service_session_current(session)) return nullptr;
  for (const auto& app : session.acknowledgement.applications) {
    if (app.slug == slug) return &app;
  }
  return nullptr;
}

// Pads with zeros to at least `digits` places: 0x2A with 4 gives "002A". The buffer fits the 8
// digits a 32-bit value can need plus the terminator, so `digits` must not exceed 8.
std::string hex(std::uint32_t value, int digits) {
  char text[9];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

bool is_gen2_service_session_current(const Gen2ServiceSession& session) {
  return answered(session) && is_pipe_server_proof_current(session.proof);
}

base::Result<std::array<std::uint8_t, 16>> current_gen2_service_epoch(
    const Gen2ServiceSession& session) {
  // Only the process proof is checked here, so the epoch is returned even when the acknowledgement
  // is a refusal.
  if (!is_pipe_server_proof_current(session.proof)) return base::fail("Gen2 service process exited");
  return session.acknowledgement.service_epoch;
}

base::Result<api_types::V1Gen2DiagnosticPage> current_gen2_diagnostic_page(
    const Gen2ServiceSession& session) {
  if (!is_gen2_service_session_current(session)) {
    return base::fail("Gen2 diagnostics refused or service exited");
  }
  if (!session.acknowledgement.diagnostics) return base::fail("diagnostic page absent");
  return *session.acknowledgement.diagnostics;
}

bool has_gen2_application_status(const Gen2ServiceSession& session, std::string_view slug) {
  return application(session, slug) != nullptr;
}

std::optional<std::chrono::steady_clock::duration> gen2_restart_window_remaining(
    const Gen2ServiceSession& session, std::string_view slug,
    std::chrono::steady_clock::time_point now) {
  const auto* app = application(session, slug);
  const auto* ready = app ? std::get_if<V1Gen2TcpReadyRestartRequired>(&app->status.value) : nullptr;
  if (!ready) return std::nullopt;
  // The window is shortened by 100 ms and counted from the sending of the request, so the round
  // trip is charged against it. With remaining_ms 5000 and `now` 1000 ms after sending, 3900 ms
  // are left. The test for less than 100 keeps the subtraction from going below zero.
  const auto window =
      std::chrono::milliseconds(ready->remaining_ms < 100 ? 0 : ready->remaining_ms - 100);
  const auto deadline = session.request_sent_at + window;
  if (deadline <= now) return std::nullopt;
  return deadline - now;
}

std::optional<api_types::V1Gen2SetupFailure> find_gen2_setup_failure(
    const Gen2ServiceSession& session, std::string_view slug) {
  if (!is_gen2_service_session_current(session)) return std::nullopt;
  for (const auto& failure : session.acknowledgement.setup_failures) {
    if (failure.slug == slug) return failure;
  }
  return std::nullopt;
}

std::optional<std::pair<std::array<std::uint8_t, 16>, api_types::V1Gen2DiagnosticRequest>>
first_gen2_diagnostic_request(const Gen2ServiceSession& session, std::string_view slug) {
  const auto* app = application(session, slug);
  const auto* ready = app ? std::get_if<V1Gen2TcpReadyRestartRequired>(&app->status.value) : nullptr;
  const auto& ack = session.acknowledgement;
  if (!ready || !ack.selection_revision || !app->application) return std::nullopt;
  api_types::V1Gen2DiagnosticRequest request;
  request.selection_revision = *ack.selection_revision;
  request.application = *app->application;
  request.scope = ready->scope;
  request.limit = 16;
  return std::pair{ack.service_epoch, request};
}

std::string format_setup_failure_code(const api_types::V1Gen2SetupFailure& failure,
                                      std::string_view separator) {
  std::string code = failure.step < 10 ? "0" + std::to_string(failure.step)
                                       : std::to_string(failure.step);
  // The NTSTATUS takes precedence over the native code. Step 7 with ntstatus 0xC0000022, driver
  // step 3, driver status 5 and separator "/" gives "07-C0000022-0003/00000005".
  if (failure.ntstatus) {
    code += "-" + hex(*failure.ntstatus, 8);
  } else if (failure.native) {
    code += "-" + hex(*failure.native, 8);
  }
  if (failure.driver_step) {
    code += "-" + hex(*failure.driver_step, 4);
    // A zero driver status is left out, and one without a driver step is not shown.
    if (failure.driver_status && *failure.driver_status != 0) {
      code += std::string(separator) + hex(*failure.driver_status, 8);
    }
  }
  return code;
}

}  // namespace quorvan::client_core
