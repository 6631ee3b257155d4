#include "v1_client_service/gen2_scope_diagnostics.hpp"

namespace quorvan::v1_client_service {

base::Result<api_types::V1Gen2DiagnosticPage> answer_gen2_diagnostic_request(
    const api_types::V1Gen2DiagnosticRequest&) {
  return base::fail("Gen2 scope controller unavailable: diagnostic pages are not collected yet");
}

}  // namespace quorvan::v1_client_service
