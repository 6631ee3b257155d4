#pragma once

// The worker tasks of one scope (its accept dispatcher, its UDP worker) and the stop path's
// drain of them: every worker is given 5 s to end after the stop, the ones still running are
// then cancelled and given 1 s more. Once the drain began no worker is added, so nothing starts
// on a scope that is being retired. Include only in the scope code's sources and tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/task_set.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {

// What a worker ended with: empty when it ended without a failure.
struct ScopeWorkerEnd {
  std::string error;
};

class ScopeWorkers {
 public:
  ScopeWorkers() = default;
  ScopeWorkers(const ScopeWorkers&) = delete;
  ScopeWorkers& operator=(const ScopeWorkers&) = delete;

  // False (and the worker not started) once the drain began.
  bool spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<ScopeWorkerEnd> worker);
  std::size_t running();

 private:
  friend struct ScopeWorkerDrain;
  // Owns the fields below: every spawn, count and drain step is a job there, never across a wait.
  ScopeLane lane_;
  bool closed_ = false;
  std::shared_ptr<base::Waker> waker_ = std::make_shared<base::Waker>();
  std::optional<base::TaskSet<ScopeWorkerEnd>> tasks_;
};

struct WorkerDrainBounds {
  std::chrono::milliseconds wait{5000};
  std::chrono::milliseconds after_abort{1000};
};

struct WorkerDrainOutcome {
  // Each ended worker's outcome, in the order taken; a cancelled one reads "task cancelled".
  std::vector<std::string> errors;
  std::size_t aborted = 0;        // still running when the wait ended
  std::size_t still_running = 0;  // still running after the abort's bound
};

// Closes the set and drains it; posts "scope_workers_aborted" with the count of workers still
// running after the wait (-1 when it does not fit 32 bits) before cancelling them.
boost::asio::awaitable<WorkerDrainOutcome> drain_scope_workers(Gen2Scope& scope,
                                                               ScopeWorkers& workers,
                                                               WorkerDrainBounds bounds = {});

}  // namespace quorvan::v1_client_service
