#pragma once

// What the request handling asks of the Gen2 scope controller for a diagnostics request: one
// page of the application's native records and of the service's own events, within the
// request's limit. The scope controller is not built yet; until it is, every request fails.

#include "api_types/gen2_diagnostic_page.hpp"
#include "api_types/gen2_pipe.hpp"
#include "base/result.hpp"

namespace quorvan::v1_client_service {

base::Result<api_types::V1Gen2DiagnosticPage> answer_gen2_diagnostic_request(
    const api_types::V1Gen2DiagnosticRequest& request);

}  // namespace quorvan::v1_client_service
