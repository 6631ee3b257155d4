#include "v1_client_service/scope_lane.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

namespace quorvan::v1_client_service {

namespace {

// How many times a thread looks again before it sleeps, on the mailbox's lock or for a queued
// call's answer. The lanes' jobs and the mailbox's hand-overs are short (a look through a few
// dozen entries, a queue's push or pop), so what is waited for usually comes within a few
// microseconds: a thread that sleeps at once costs itself and the one that lets it go a system
// call each and a thread switch, more than the whole wait.
constexpr int kLooksBeforeSleep = 256;

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The mailbox's lock: several request-pipe lanes reach the same mailboxes for every connection,
// and each holds it for a few instructions, so a thread that finds it taken looks again a few
// times before it sleeps on it. A lock and not a strand, as the lane's state below says: its
// callers are runtime workers and blocking-pool threads, some of them synchronous callers that
// wait on their own thread for the answer, and its native jobs run only through the pool's
// spawner, which has no executor a strand could be made of.
class MailboxLock {
 public:
  void lock() {
    for (int look = 0; look < kLooksBeforeSleep; ++look) {
      if (mutex_.try_lock()) return;
      pause_briefly();
    }
    mutex_.lock();
  }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace

struct ScopeLane::State {
  // The lane's mailbox: guards only the hand-over of queued jobs between the threads that queue
  // them and the one that runs them, never held while a job runs. Not a strand: the lane is
  // reached from runtime workers and blocking-pool threads alike, and its native jobs must run
  // on the blocking pool, which is reached only through its spawner (no executor to make a
  // strand of).
  MailboxLock mutex;
  std::deque<std::function<void()>> queued;
  bool running = false;
};

namespace {

// The lanes whose run this thread is inside, innermost last (a job of one lane may hand a job
// to another lane that was idle, and so run it too).
thread_local std::vector<const ScopeLane::State*> lanes_run_here;

// Runs the jobs queued behind the one just run, one at a time, until none is left, then marks
// the lane idle; each job's closure goes before the next is taken, so what a job holds is let go
// at its end, not at the queue's. A job that throws does not stop the run: the rest still run,
// and the first exception is kept in `thrown`.
void run_queued(ScopeLane::State& lane, std::exception_ptr& thrown) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(lane.mutex);
      if (lane.queued.empty()) {
        lane.running = false;
        return;
      }
      job = std::move(lane.queued.front());
      lane.queued.pop_front();
    }
    try {
      job();
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
    }
  }
}

// Runs `first` and every job queued behind it; the first exception goes on after.
void run_lane(const std::shared_ptr<ScopeLane::State>& lane, std::function<void()> first) {
  lanes_run_here.push_back(lane.get());
  std::exception_ptr thrown;
  try {
    first();
  } catch (...) {
    thrown = std::current_exception();
  }
  first = nullptr;
  run_queued(*lane, thrown);
  lanes_run_here.pop_back();
  if (thrown) std::rethrow_exception(thrown);
}

// A caller waiting for its queued call. The caller's frame holds it; it returns only once
// `done` is set under the mutex, so the setter's last touch comes before the frame goes. A lock
// and not a message: `call` answers synchronous callers (blocking-pool threads, runtime workers
// outside the lane), whose threads stay blocked until the answer and so can take no message.
struct CallWait {
  std::mutex mutex;
  std::condition_variable ended;
  // Set under the mutex, which the frame's lifetime rests on; atomic only so that the caller's
  // looks before it sleeps may read it without taking the mutex the lane's run is about to take.
  std::atomic<bool> done{false};
};

// A queued call: run by the lane, or dropped with its queue; either way its end lets the caller
// go on.
class QueuedCall {
 public:
  QueuedCall(void (*job)(void*), void* context, CallWait& wait)
      : job_(job), context_(context), wait_(wait) {}
  QueuedCall(const QueuedCall&) = delete;
  QueuedCall& operator=(const QueuedCall&) = delete;
  ~QueuedCall() {
    std::lock_guard lock(wait_.mutex);
    wait_.done.store(true, std::memory_order_release);
    wait_.ended.notify_one();
  }
  void run() const { job_(context_); }

 private:
  void (*job_)(void*);
  void* context_;
  CallWait& wait_;
};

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

void ScopeLane::run_call(void (*job)(void*), void* context) const {
  CallWait wait;
  bool queued = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) {
      // One allocation, and only when the lane is busy: the call's closure holds its end.
      state_->queued.push_back(
          [call = std::make_shared<const QueuedCall>(job, context, wait)] { call->run(); });
      queued = true;
    } else {
      state_->running = true;
    }
  }
  if (queued) {
    for (int look = 0; look < kLooksBeforeSleep && !wait.done.load(std::memory_order_acquire);
         ++look) {
      pause_briefly();
    }
    // Taken even when the answer was seen: the run lets the wait go only once it has left it.
    std::unique_lock lock(wait.mutex);
    wait.ended.wait(lock, [&] { return wait.done.load(std::memory_order_relaxed); });
    return;
  }
  // The idle lane is this caller's: its job runs here, then whatever queued behind it meanwhile.
  lanes_run_here.push_back(state_.get());
  job(context);
  std::exception_ptr thrown;
  run_queued(*state_, thrown);
  lanes_run_here.pop_back();
  if (thrown) std::rethrow_exception(thrown);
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
