/*
 * Keeps a process-wide flag that starts false and is set by allow_demo_loopback_routes only in
 * builds defining QUORVAN_DEMO_ANCHOR; other builds get a failure.
 */
#include "api_types/demo_loopback.hpp"

#include <atomic>

namespace quorvan::api_types {

namespace {
std::atomic<bool> allowed{false};
}  // namespace

base::Status allow_demo_loopback_routes() {
#ifdef QUORVAN_DEMO_ANCHOR
  allowed.store(true, std::memory_order_relaxed);
  return {};
#else
  return base::fail("loopback routes not available in this build");
#endif
}

bool demo_loopback_routes_allowed() {
  return allowed.load(std::memory_order_relaxed);
}

}  // namespace quorvan::api_types
