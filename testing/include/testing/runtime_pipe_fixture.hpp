#pragma once

// The runtime pipe served as the running route service serves it, for the test programs that
// stand in for the route service under the service manager.

#include <functional>
#include <optional>
#include <string>

#include "api_types/service_written_records.hpp"

namespace quorvan::testing {

// The reply text to one completion request; none leaves the request unanswered and holds the
// client until it goes.
using RuntimeReply =
    std::function<std::optional<std::string>(const api_types::runtime_pipe::Request&)>;

// Reports the service `name` running and, when `serving`, serves the runtime pipe one client at a
// time until a stop or shutdown control: `on_request` is called for each request frame read, and
// `reply`'s text is sent back as one frame. Without `serving` the pipe is never created and the
// service only waits for its stop. Returns once it has reported stopped.
void serve_runtime_pipe_until_stopped(const std::string& name, bool serving,
                                      const std::function<void()>& on_request,
                                      const RuntimeReply& reply);

}  // namespace quorvan::testing
