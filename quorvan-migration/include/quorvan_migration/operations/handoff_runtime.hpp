#pragma once

// The runner through which synchronous code of the install library (a console command, a service
// step) enters a handoff flow on the one runtime. The operation that needs a flow builds the
// runtime, lends it to the runner for as long as the flow runs, and drops it when the operation
// ends; dropping it stops and joins its workers and drops whatever is still queued on it. A
// runner adds no limit, retry or error of its own: every bound a flow obeys is the flow's.
// Include only where a flow is run.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/block_on.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

// What a runner called on a thread that drives its own runtime gets: blocking that thread would
// stop the very flow it waits for.
inline constexpr std::string_view kRunnerOnRuntimeThread =
    "a handoff flow cannot block a thread of its own runtime";

// Blocks the calling thread until `flow` has completed on `runtime` and returns the flow's
// result unchanged (see base::block_on).
template <class V>
base::Result<V, MigrationError> run_handoff_flow(
    base::Runtime& runtime, boost::asio::awaitable<base::Result<V, MigrationError>> flow) {
  auto outcome = base::block_on(runtime, std::move(flow));
  if (!outcome)
    return base::fail(MigrationError::contract_absent(std::string(kRunnerOnRuntimeThread)));
  return std::move(*outcome);
}

}  // namespace quorvan::migration
