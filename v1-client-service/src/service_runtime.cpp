/*
 * Runs an io_context on a pool of threads and shuts that pool down within a time budget. The
 * threads share ownership of the state, and a count under the mutex tells shut_down whether all of
 * them have left run().
 */
#include "v1_client_service/service_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvan::v1_client_service {

struct ServiceRuntime::State {
  boost::asio::io_context io;
  // Keeps run() from returning while there is no work; shut_down drops it.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;
  bool shut = false;
};

base::Result<std::unique_ptr<ServiceRuntime>, ServiceError> ServiceRuntime::build() {
  auto state = std::make_shared<State>();
  state->guard.emplace(state->io.get_executor());
  // hardware_concurrency may return 0 when the number is unknown, so at least one worker is
  // started.
  unsigned count = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < count; ++i) {
      {
        std::lock_guard lock(state->mutex);
        // Counted before the thread starts, so shut_down cannot miss a worker that has not yet
        // reached run(); a failed start takes the count back below.
        ++state->running;
      }
      state->workers.emplace_back([state] {
        state->io.run();
        std::lock_guard lock(state->mutex);
        --state->running;
        state->finished.notify_all();
      });
    }
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(state->mutex);
      --state->running;  // the thread that failed to start
    }
    // Ends the workers that did start. The destructor calls shut_down again, which returns at once
    // because shut is set.
    ServiceRuntime partial(state);
    partial.shut_down(std::chrono::seconds(1));
    return base::fail(ServiceError::message(std::string("runtime build failed: ") + e.what()));
  }
  return std::unique_ptr<ServiceRuntime>(new ServiceRuntime(std::move(state)));
}

ServiceRuntime::~ServiceRuntime() {
  shut_down(std::chrono::seconds(1));
}

// The posted job refers to this frame's body and promise, which stay alive because get() blocks
// until the result is set. The calling thread is held for that whole time, so a worker that calls
// this cannot serve the pool meanwhile.
base::Result<void, ServiceError> ServiceRuntime::run_blocking(
    std::function<base::Result<void, ServiceError>()> body) {
  std::promise<base::Result<void, ServiceError>> done;
  auto result = done.get_future();
  boost::asio::post(state_->io, [&] { done.set_value(body()); });
  return result.get();
}

void ServiceRuntime::shut_down(std::chrono::milliseconds budget) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut) return;
    state_->shut = true;
  }
  state_->guard.reset();
  // stop() makes run() return without starting handlers still queued; one that is already running
  // finishes first, which is what the budget is for.
  state_->io.stop();
  std::unique_lock lock(state_->mutex);
  bool all = state_->finished.wait_for(lock, budget, [&] { return state_->running == 0; });
  lock.unlock();
  for (auto& worker : state_->workers) {
    // Workers hold the shared state, so one left running stays valid after this returns.
    if (all) {
      worker.join();
    } else {
      worker.detach();
    }
  }
  state_->workers.clear();
}

void* ServiceRuntime::io_context() {
  return &state_->io;
}

}  // namespace quorvan::v1_client_service
