#include <gtest/gtest.h>

#include "v1_client_service/gen2_scope_diagnostics.hpp"

namespace quorvan::v1_client_service {
namespace {

// Until the scope controller exists no request may be answered with a page.
TEST(Gen2ScopeDiagnostics, RefusesUntilTheControllerExists) {
  api_types::V1Gen2DiagnosticRequest request;
  request.selection_revision = 1;
  request.application[0] = 1;
  request.scope = 1;
  request.limit = 16;
  auto page = answer_gen2_diagnostic_request(request);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().message,
            "Gen2 scope controller unavailable: diagnostic pages are not collected yet");
}

}  // namespace
}  // namespace quorvan::v1_client_service
