#pragma once

// A serial owner of one part of a scope's state. Every job handed to it runs after every job
// handed before it and never beside one, so the state its jobs touch needs no lock of its own.
// The lane has no thread: whoever hands a job to an idle lane starts its run (on its own thread,
// or through a blocking pool's door), and that run takes every job queued behind it until none
// is left. A synchronous caller that needs the answer hands its job with `call` and waits on a
// future of the value; a caller already inside the lane's run owns it, and its job runs at once.

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/blocking_spawner.hpp"

namespace quorvan::v1_client_service {

class ScopeLane {
 public:
  ScopeLane();

  // Queues `job`; an idle lane runs it, and whatever comes behind it, on this thread at once.
  void post(std::function<void()> job) const;
  // Queues `job`; an idle lane starts its run through `start`. False, and the job dropped
  // unrun, when `start` refuses; jobs queued behind a refused one are dropped with it.
  bool post_through(std::function<void()> job, const base::BlockingSpawner& start) const;
  // Runs `job` on the lane and returns its value; a job that throws throws here.
  template <class Job>
  std::invoke_result_t<Job&> call(Job job) const {
    using R = std::invoke_result_t<Job&>;
    if (runs_here()) return job();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    auto answer = task->get_future();
    post([task] { (*task)(); });
    return answer.get();
  }
  // True while a job runs or waits its turn.
  bool busy() const;
  // True on the thread that runs the lane's jobs, inside one of them.
  bool runs_here() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvan::v1_client_service
