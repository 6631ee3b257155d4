#pragma once

// A serial owner of one part of a scope's state. Every job handed to it runs after every job
// handed before it and never beside one, so the state its jobs touch needs no lock of its own.
// The lane has no thread: whoever hands a job to an idle lane starts its run (on its own thread,
// or through a blocking pool's door), and that run takes every job queued behind it until none
// is left. A synchronous caller that needs the answer hands its job with `call`: an idle lane
// runs it on the caller's thread and the value comes straight back; a busy one queues it and the
// caller waits for the run to reach it. A caller already inside the lane's run owns it, and its
// job runs at once.

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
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
  // Runs `job` on the lane and returns its value; a job that throws throws here. A job dropped
  // unrun (a refused start's queue) throws std::future_error (broken_promise) here.
  template <class Job>
  std::invoke_result_t<Job&> call(Job job) const {
    using R = std::invoke_result_t<Job&>;
    if (runs_here()) return job();
    // The answer lives in this frame: `run_call` returns only once the job ran or was dropped.
    // No future: a promise's shared state costs an allocation and a wake system call on every
    // answer, even one nobody waited for.
    struct Frame {
      Job& job;
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
      std::exception_ptr thrown;
    } frame{job, std::nullopt, nullptr};
    run_call(
        [](void* context) {
          auto& f = *static_cast<Frame*>(context);
          try {
            if constexpr (std::is_void_v<R>) {
              f.job();
              f.value.emplace(true);
            } else {
              f.value.emplace(f.job());
            }
          } catch (...) {
            f.thrown = std::current_exception();
          }
        },
        &frame);
    if (frame.thrown) std::rethrow_exception(frame.thrown);
    if (!frame.value) throw std::future_error(std::future_errc::broken_promise);
    if constexpr (!std::is_void_v<R>) return std::move(*frame.value);
  }
  // True while a job runs or waits its turn.
  bool busy() const;
  // True on the thread that runs the lane's jobs, inside one of them.
  bool runs_here() const;

  struct State;

 private:
  // Runs `job(context)` (which does not throw) on the lane: at once on this thread when the
  // lane is idle, then whatever queued behind it; otherwise queued, returning once the lane's
  // run has run it or dropped it.
  void run_call(void (*job)(void*), void* context) const;

  std::shared_ptr<State> state_;
};

}  // namespace quorvan::v1_client_service
