#pragma once

#include "api_types/gen2_pipe.hpp"

namespace quorvan::api_types {

// The intake's shape check of a decoded diagnostics request: either a first request (no driver
// epoch, both cursors 0) or a continuation of a page (a driver epoch that is not all zero).
bool is_valid_gen2_diagnostic_request(const V1Gen2DiagnosticRequest& request);

}  // namespace quorvan::api_types
