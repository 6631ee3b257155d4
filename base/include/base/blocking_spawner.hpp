#pragma once

// The door to the runtime's bounded pool for blocking calls (device and process calls, file
// walks): tasks hand their jobs through it and never block a runtime worker themselves.

#include <functional>

namespace quorvan::base {

// Hands one job to the runtime's blocking pool; false when the pool takes no more work.
using BlockingSpawner = std::function<bool(std::function<void()>)>;

}  // namespace quorvan::base
