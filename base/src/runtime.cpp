#include "base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorvan::base {

struct Runtime::State {
  RuntimeKind kind = RuntimeKind::multi_thread;
  // Concurrency hint 1 (locking stays on): a handler that a worker posts runs on that worker
  // next, so a request's hops between its strands cost no thread wake-up; without it every hop
  // woke another worker, and the wake-ups, not the work, bounded the request pipe's rate.
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  // The lanes (hint 1: each is run by its one thread), with their threads.
  std::vector<std::unique_ptr<boost::asio::io_context>> lanes;
  std::vector<boost::asio::io_context*> lane_views;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> lane_guards;
  std::vector<std::thread> lane_threads;

  // The blocking pool: threads are made while every one is busy, up to the limit, and wait for
  // more work once idle.
  std::mutex mutex;
  std::condition_variable work;
  // Apart from `work`, so that the job that empties the queue wakes only a shutdown waiting
  // for that, not every idle thread of the pool.
  std::condition_variable emptied;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> blocking;
  std::size_t idle = 0;
  bool shut = false;

  void blocking_worker() {
    std::unique_lock lock(mutex);
    while (true) {
      ++idle;
      work.wait(lock, [&] { return shut || !jobs.empty(); });
      --idle;
      if (jobs.empty()) return;  // shut
      auto job = std::move(jobs.front());
      jobs.pop_front();
      if (jobs.empty()) emptied.notify_all();  // a shutdown may be waiting for the queue to empty
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }
};

// A wake after a quiet spell this many windows long is worth a poll of its own: it may be the
// first of an exchange (a request after an idle time, whose reply comes within the window).
// Waking this seldom, a thread spends at most a hundredth of its time polling.
constexpr int kLongQuietWindows = 100;
// Polls after a quick wake that found nothing before the window ran out make the thread skip
// polling for the next 2, 4, ... up to 2^this many quick wakes: a tick whose job another thread
// answers at once (a device read on the blocking pool) wakes the thread twice in quick
// succession and then not for a tick, and polling after each answer would spin through a window
// per tick for nothing. A poll that finds work resets it.
constexpr unsigned kMostSkippedShift = 6;
namespace {
// The first spell a late offer of the core makes a polling thread block for, at most the rule's.
std::chrono::steady_clock::duration first_contested_spell(const PollingRule& rule) {
  return std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                       rule.contested_spell);
}
}  // namespace

PollingWaits::PollingWaits(const PollingRule& rule)
    : rule_(rule),
      last_activity_(Clock::now()),
      contested_until_(last_activity_),
      spell_(first_contested_spell(rule)) {}

void PollingWaits::found_work() {
  last_activity_ = Clock::now();
  if (looked_) misses_ = 0;
  looked_ = false;
}

bool PollingWaits::polling() const {
  return polling_ && !unhurried_ && last_activity_ >= contested_until_;
}

bool PollingWaits::look_again() {
  const auto offered = Clock::now();
  if (polling_ && !unhurried_ && offered - last_activity_ < rule_.window &&
      offered >= contested_until_) {
    looked_ = true;
    if (rule_.turn == PollingTurn::yield_core) {
      ::sched_yield();
      if (rule_.late_offer.count() > 0) {
        const auto back = Clock::now();
        if (back - offered <= rule_.late_offer) {
          spell_ = first_contested_spell(rule_);
        } else {
          contested_until_ = back + spell_;
          spell_ = std::min<Clock::duration>(spell_ * 2, rule_.contested_spell);
        }
      }
    }
    return true;
  }
  if (looked_) {
    misses_ = std::min(misses_ + 1, kMostSkippedShift);
    skip_ = 1u << misses_;
    looked_ = false;
  }
  return false;
}

void PollingWaits::woke() {
  const auto woke = Clock::now();
  const auto quiet = woke - last_activity_;
  if (rule_.wakes == PollingWakes::every || quiet >= rule_.window * kLongQuietWindows) {
    polling_ = true;
  } else if (quiet <= rule_.window) {
    polling_ = skip_ == 0;
    if (skip_ > 0) --skip_;
  } else {
    // Work that comes at a pace in between (every few windows) makes the thread block at once,
    // as polling would not catch it.
    polling_ = false;
  }
  last_activity_ = woke;
}

namespace {
// The rule of the thread's run_polling_first, for its handlers' expect_unhurried_wait.
thread_local PollingWaits* t_polling_waits = nullptr;
}  // namespace

void expect_unhurried_wait() {
  if (t_polling_waits != nullptr) t_polling_waits->unhurried();
}

void run_polling_first(boost::asio::io_context& io, const PollingRule& rule) {
  PollingWaits waits(rule);
  // Restored on the way out: a handler may run an I/O context of its own this way.
  struct Current {
    PollingWaits* outer;
    explicit Current(PollingWaits* waits) : outer(std::exchange(t_polling_waits, waits)) {}
    ~Current() { t_polling_waits = outer; }
  } current(&waits);
  for (;;) {
    // A poll returns once a look of its own found nothing more, so a thread that is not polling
    // blocks next rather than looking once more for nothing.
    if (io.poll() > 0) {
      waits.found_work();
      if (waits.polling()) continue;
    } else {
      if (io.stopped()) return;  // stopped, or out of work as `run` would be
      if (waits.look_again()) continue;
    }
    waits.blocking();
    if (io.run_one() == 0) return;
    waits.woke();
  }
}

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned workers, unsigned lane_count) {
  auto state = std::make_unique<State>();
  state->guard.emplace(state->io.get_executor());
  unsigned count = workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < lane_count; ++i) {
    state->lanes.push_back(std::make_unique<boost::asio::io_context>(1));
    state->lane_views.push_back(state->lanes.back().get());
    state->lane_guards.emplace_back(state->lanes.back()->get_executor());
  }
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(state)));
  try {
    for (unsigned i = 0; i < count; ++i) {
      runtime->state_->workers.emplace_back([raw = runtime->state_.get()] { raw->io.run(); });
    }
    for (auto* lane : runtime->state_->lane_views) {
      runtime->state_->lane_threads.emplace_back([lane] { run_polling_first(*lane); });
    }
  } catch (const std::system_error& e) {
    runtime->shut_down(std::chrono::milliseconds(0));
    return fail(std::string("runtime build failed: ") + e.what());
  }
  return runtime;
}

std::unique_ptr<Runtime> Runtime::current_thread() {
  auto state = std::make_unique<State>();
  state->kind = RuntimeKind::current_thread;
  return std::unique_ptr<Runtime>(new Runtime(std::move(state)));
}

Runtime::~Runtime() {
  shut_down(std::chrono::seconds(1));
}

RuntimeKind Runtime::kind() const {
  return state_->kind;
}

std::size_t Runtime::workers() const {
  return state_->workers.size();
}

boost::asio::io_context& Runtime::io() {
  return state_->io;
}

const std::vector<boost::asio::io_context*>& Runtime::lanes() const {
  return state_->lane_views;
}

bool Runtime::spawn_blocking(std::function<void()> job) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.shut) return false;
  s.jobs.push_back(std::move(job));
  if (s.idle < s.jobs.size() && s.blocking.size() < kMostBlockingThreads) {
    try {
      s.blocking.emplace_back([raw = &s] { raw->blocking_worker(); });
    } catch (const std::system_error&) {
      // The job waits for a thread that is already there; with none, it cannot run.
      if (s.blocking.empty()) {
        s.jobs.pop_back();
        return false;
      }
    }
  }
  s.work.notify_one();
  return true;
}

BlockingSpawner Runtime::blocking() {
  return [this](std::function<void()> job) { return spawn_blocking(std::move(job)); };
}

void Runtime::shut_down(std::chrono::milliseconds budget) {
  auto& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    if (s.shut && s.workers.empty() && s.lane_threads.empty() && s.blocking.empty()) return;
    // Queued blocking jobs get the budget to be taken by a thread; the rest are dropped.
    s.emptied.wait_for(lock, budget, [&] { return s.jobs.empty(); });
    s.jobs.clear();
    s.shut = true;
  }
  s.work.notify_all();
  s.guard.reset();
  s.io.stop();
  for (auto& worker : s.workers) worker.join();
  s.workers.clear();
  s.lane_guards.clear();
  for (auto& lane : s.lanes) lane->stop();
  for (auto& thread : s.lane_threads) thread.join();
  s.lane_threads.clear();
  for (auto& thread : s.blocking) thread.join();
  s.blocking.clear();
}

}  // namespace quorvan::base
