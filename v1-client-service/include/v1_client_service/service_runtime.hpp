#pragma once

// The multi-threaded asynchronous runtime the service main builds for a run: one worker thread
// per logical processor over one I/O context, and a bounded pool for blocking calls (device and
// process calls, file walks) whose threads are made as work arrives, at most 512. Beside them, on
// request, single-threaded contexts (lanes) for work that is served whole where it arrives (the
// request pipe's listeners, each with its connections). Only the I/O context's name appears
// here, so the I/O library's headers stay out of the service's headers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "v1_client_service/service_error.hpp"

namespace boost::asio {
class io_context;
}

namespace quorvan::v1_client_service {

inline constexpr std::size_t kMostBlockingThreads = 512;

// The lanes the route service runs its request pipe on. Four serve many clients at two to two
// and a half times the rate of one worker; more lanes take more clients at once than the pipe's
// connection cap admits, and the clients dropped at the cap cost more than the lanes gain.
inline constexpr unsigned kRequestPipeLanes = 4;

class ServiceRuntime {
 public:
  // `workers` 0: one per logical processor. `lanes`: how many single-threaded contexts to run
  // beside them (none by default).
  static base::Result<std::unique_ptr<ServiceRuntime>, ServiceError> build(unsigned workers = 0,
                                                                           unsigned lanes = 0);
  ~ServiceRuntime();
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  boost::asio::io_context& io();

  // The lanes, each run by a thread of its own.
  const std::vector<boost::asio::io_context*>& lanes() const;

  // Runs `job` on the blocking pool; false (the job dropped) once the runtime is shut down.
  bool spawn_blocking(std::function<void()> job);

  // Stops the workers and the blocking pool. Every task of the run has been cancelled and
  // awaited before this; blocking calls still running are bounded by their own deadlines, so
  // the workers are joined, never left behind. `budget` bounds the wait for the blocking pool's
  // queued jobs to start: those not started by then are dropped.
  void shut_down(std::chrono::milliseconds budget);

  struct State;

 private:
  explicit ServiceRuntime(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvan::v1_client_service
