#pragma once

// The redirect context of an accepted connection (SIO_QUERY_WFP_CONNECTION_REDIRECT_CONTEXT):
// the bytes the callout that redirected the connection attached for the accepting process. Here
// the filtering engine's door keeps them with the redirected connection and answers only the
// process the redirect names.

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "platform/network/socket_options.hpp"

namespace quorvan::platform {

// The context, or a Win32 error: ERROR_NOT_FOUND when the connection was not redirected for this
// process, ERROR_NOT_SUPPORTED when no engine serves the machine, or the socket call's error.
base::Result<std::vector<std::uint8_t>, std::uint32_t> query_wfp_redirect_context(
    SocketHandle accepted);

}  // namespace quorvan::platform
