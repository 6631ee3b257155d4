#pragma once

// The last accepted answer of the route service, kept with the proof of the instance that gave
// it. Every question is answered only while that instance still runs; once it has stopped or
// restarted the session answers nothing until a new request replaces it. A session is replaced,
// never changed.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "base/result.hpp"
#include "client_core/service/pipe_server_proof.hpp"

namespace quorvan::client_core {

struct Gen2ServiceSession {
  api_types::V1Gen2Acknowledgement acknowledgement;
  std::chrono::steady_clock::time_point request_sent_at;
  PipeServerProof proof;
};

// The answering instance runs and its answer was not a refusal.
bool is_gen2_service_session_current(const Gen2ServiceSession& session);
// The epoch for the next request while the instance runs, refusal or not; else "Gen2 service
// process exited".
base::Result<std::array<std::uint8_t, 16>> current_gen2_service_epoch(
    const Gen2ServiceSession& session);
// "Gen2 diagnostics refused or service exited" when not current, "diagnostic page absent" when
// the answer carries none.
base::Result<api_types::V1Gen2DiagnosticPage> current_gen2_diagnostic_page(
    const Gen2ServiceSession& session);
bool has_gen2_application_status(const Gen2ServiceSession& session, std::string_view slug);
// The time left of a ready game's restart window: its remaining time less 100 ms, from when the
// request was sent; none once it has run out.
std::optional<std::chrono::steady_clock::duration> gen2_restart_window_remaining(
    const Gen2ServiceSession& session, std::string_view slug,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
std::optional<api_types::V1Gen2SetupFailure> find_gen2_setup_failure(
    const Gen2ServiceSession& session, std::string_view slug);
// The epoch for the envelope and the request of a ready game's first diagnostics page.
std::optional<std::pair<std::array<std::uint8_t, 16>, api_types::V1Gen2DiagnosticRequest>>
first_gen2_diagnostic_request(const Gen2ServiceSession& session, std::string_view slug);
// The step in two decimal digits at least, "-" and the NT status (else the Windows error) in
// eight hexadecimal digits, "-" and the driver step in four, then `separator` and a non-zero
// driver status in eight: "05-C0000022-0003 / 00000001".
std::string format_setup_failure_code(const api_types::V1Gen2SetupFailure& failure,
                                      std::string_view separator);

}  // namespace quorvan::client_core
