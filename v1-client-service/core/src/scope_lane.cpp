#include "v1_client_service/scope_lane.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

namespace quorvan::v1_client_service {

struct ScopeLane::State {
  // The lane's mailbox: guards only the hand-over of queued jobs between the threads that queue
  // them and the one that runs them, never held while a job runs. Not a strand: the lane is
  // reached from runtime workers and blocking-pool threads alike, and its native jobs must run
  // on the blocking pool, which is reached only through its spawner (no executor to make a
  // strand of).
  std::mutex mutex;
  std::deque<std::function<void()>> queued;
  bool running = false;
};

namespace {

// The lanes whose run this thread is inside, innermost last (a job of one lane may hand a job
// to another lane that was idle, and so run it too).
thread_local std::vector<const ScopeLane::State*> lanes_run_here;

// Runs `first` and every job queued behind it, one at a time; each job's closure goes before
// the next is taken, so what a job holds is let go at its end, not at the queue's. A job that
// throws does not stop the run: the rest still run, and the first exception goes on after.
void run_lane(const std::shared_ptr<ScopeLane::State>& lane, std::function<void()> job) {
  lanes_run_here.push_back(lane.get());
  std::exception_ptr thrown;
  for (;;) {
    try {
      job();
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
    }
    job = nullptr;
    std::lock_guard lock(lane->mutex);
    if (lane->queued.empty()) {
      lane->running = false;
      break;
    }
    job = std::move(lane->queued.front());
    lane->queued.pop_front();
  }
  lanes_run_here.pop_back();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace

ScopeLane::ScopeLane() : state_(std::make_shared<State>()) {}

bool ScopeLane::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

bool ScopeLane::runs_here() const {
  return std::find(lanes_run_here.begin(), lanes_run_here.end(), state_.get()) !=
         lanes_run_here.end();
}

void ScopeLane::post(std::function<void()> job) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) {
      state_->queued.push_back(std::move(job));
      return;
    }
    state_->running = true;
  }
  run_lane(state_, std::move(job));
}

bool ScopeLane::post_through(std::function<void()> job, const base::BlockingSpawner& start) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) {
      state_->queued.push_back(std::move(job));
      return true;
    }
    state_->running = true;
  }
  auto run = [lane = state_, job = std::move(job)]() mutable { run_lane(lane, std::move(job)); };
  if (start && start(std::move(run))) return true;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->queued);
    state_->running = false;
  }
  return false;  // `dropped` goes outside the lock: its jobs' ends may queue more
}

}  // namespace quorvan::v1_client_service
