#include "v1_client_service/scope_workers.hpp"

#include <limits>
#include <variant>

#include "base/async_wait.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

namespace {

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

}  // namespace

// The drain's access to the set, each step a job of the set's lane (never across a wait).
struct ScopeWorkerDrain {
  static std::shared_ptr<base::Waker> close(ScopeWorkers& workers) {
    return workers.lane_.call([&] {
      workers.closed_ = true;
      return workers.waker_;
    });
  }
  // Takes every ended worker; how many are still running.
  static std::size_t collect(ScopeWorkers& workers, std::vector<std::string>& errors) {
    return workers.lane_.call([&]() -> std::size_t {
      if (!workers.tasks_) return 0;
      while (auto end = workers.tasks_->take_finished()) {
        if (const auto* value = std::get_if<ScopeWorkerEnd>(&end->outcome)) {
          errors.push_back(value->error);
        } else {
          errors.push_back(std::get<std::string>(end->outcome));
        }
      }
      return workers.tasks_->size();
    });
  }
  static void cancel(ScopeWorkers& workers) {
    workers.lane_.call([&] {
      if (workers.tasks_) workers.tasks_->cancel_all();
    });
  }
};

namespace {

// Takes ended workers until none runs or `until`; how many still run. It waits on the set's own
// end notice rather than awaiting `next_end`: spawners and `running` reach the set from other
// threads through its lane, whose jobs never await, so each end is taken in a job instead.
asio::awaitable<std::size_t> collect_until(ScopeWorkers& workers,
                                           std::shared_ptr<base::Waker> waker,
                                           std::vector<std::string>& errors,
                                           std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = ScopeWorkerDrain::collect(workers, errors);
    if (left == 0 || now() >= until) co_return left;
    co_await base::wait_notified(waker, until);
  }
}

}  // namespace

std::shared_ptr<ScopeWorkers> make_scope_workers() { return std::make_shared<ScopeWorkers>(); }

bool ScopeWorkers::spawn(asio::any_io_executor executor, asio::awaitable<ScopeWorkerEnd> worker) {
  return lane_.call([&] {
    if (closed_) return false;
    if (!tasks_) tasks_.emplace(std::move(executor), waker_);
    tasks_->spawn(std::move(worker));
    return true;
  });
}

std::size_t ScopeWorkers::running() {
  return lane_.call([&]() -> std::size_t { return tasks_ ? tasks_->size() : 0; });
}

asio::awaitable<WorkerDrainOutcome> drain_scope_workers(Gen2Scope& scope, ScopeWorkers& workers,
                                                        WorkerDrainBounds bounds) {
  WorkerDrainOutcome outcome;
  auto waker = ScopeWorkerDrain::close(workers);
  const auto left = co_await collect_until(workers, waker, outcome.errors, now() + bounds.wait);
  if (left == 0) co_return outcome;
  outcome.aborted = left;
  post_scope_event(scope, "scope_workers_aborted",
                   left > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                       ? -1
                       : static_cast<std::int32_t>(left));
  ScopeWorkerDrain::cancel(workers);
  outcome.still_running =
      co_await collect_until(workers, waker, outcome.errors, now() + bounds.after_abort);
  co_return outcome;
}

}  // namespace quorvan::v1_client_service
