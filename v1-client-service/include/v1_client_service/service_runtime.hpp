#pragma once

// The multi-threaded asynchronous runtime the service main builds for a run: one worker thread
// per logical processor over one I/O context. Kept behind a small interface so the I/O library's
// headers stay out of the service's public headers.

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

class ServiceRuntime {
 public:
  static base::Result<std::unique_ptr<ServiceRuntime>, ServiceError> build();
  ~ServiceRuntime();

  // Runs `body` on a worker and blocks the calling thread until it returns.
  base::Result<void, ServiceError> run_blocking(
      std::function<base::Result<void, ServiceError>()> body);

  // Stops the workers, waiting at most `budget` for work still running; workers still busy
  // after that are left to finish alone.
  void shut_down(std::chrono::milliseconds budget);

  // The I/O context, for code that schedules work on the runtime (an asio::io_context).
  void* io_context();

 private:
  struct State;
  explicit ServiceRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorvan::v1_client_service
