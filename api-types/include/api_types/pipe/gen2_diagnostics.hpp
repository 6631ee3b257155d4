#pragma once

#include <optional>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

// The intake's shape check of a decoded diagnostics request: either a first request (no driver
// epoch, both cursors 0) or a continuation of a page (a driver epoch that is not all zero).
bool is_valid_gen2_diagnostic_request(const V1Gen2DiagnosticRequest& request);

// Whether a decoded reply's diagnostic page may be used for the request sent with it (none when
// the command was not "diagnostics"): a page only where one was asked for and granted, its header
// and cursors those of the request, its journals' bounds sound, and its native records and
// service events in ascending order within the window and of the request's scope. The first rule
// broken gives the failure; nothing is changed.
base::Status check_gen2_diagnostic_reply(const V1Gen2Acknowledgement& ack,
                                         const std::optional<V1Gen2DiagnosticRequest>& request);

}  // namespace quorvan::api_types
