#pragma once

// A thread with a name the system's tools show. The caller owns the thread and joins it.

#include <functional>
#include <string>
#include <thread>

#include "base/result.hpp"

namespace quorvan::platform {

// Fails with the system's text when no thread can be made; the model's fault "thread.start" makes
// it fail with that code.
base::Result<std::thread> start_named_thread(std::string name, std::function<void()> body);

}  // namespace quorvan::platform
