#pragma once

// The one asynchronous runtime every program runs on. A multi-threaded runtime is one worker
// thread per logical processor (or a given count) over one I/O context, and a bounded pool for
// blocking calls (device and process calls, file walks) whose threads are made as work arrives,
// at most kMostBlockingThreads; beside them, on request, single-threaded contexts (lanes) for
// work that is served whole where it arrives (the request pipe's listeners, each with its
// connections). A current-thread runtime has no worker of its own: whoever blocks on it
// (`block_on`) runs its I/O context while it waits. Only the I/O context's name appears here, so
// the I/O library's headers stay out of the headers that name the runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/blocking_spawner.hpp"
#include "base/result.hpp"

namespace boost::asio {
class io_context;
}

namespace quorvan::base {

inline constexpr std::size_t kMostBlockingThreads = 512;

// How long a thread that runs an I/O context keeps looking for ready work without blocking after
// its last handler ran, when it polls first (see run_polling_first).
inline constexpr std::chrono::microseconds kPollBeforeBlocking{200};

// Whether a thread that polls first offers its core after each look to another thread that is
// ready to run there (on a core nothing else wants, the look comes again at once), or keeps it.
// Offering is the default: a thread that keeps its core while a game, its launcher or a build
// want the same cores delays them and, waiting its turn behind them, the very answer it polls for.
enum class PollingTurn : std::uint8_t { keep_core, yield_core };

// After which wakes from blocking a thread polls. `adaptive`: only while the last quiet spell it
// blocked through ended within the window, or was long, so a thread whose work comes seldom (a
// tick, an idle route) blocks at once and costs nothing between its handlers; and polls that keep
// finding nothing (a tick's job answered at once by another thread, then nothing until the next
// tick) make it poll after ever fewer of those quick wakes, until one finds work again. `every`:
// after every wake, for a server whose work after a wake is to ask a peer that answers within
// the window (a relay sending a frame on to its destination).
enum class PollingWakes : std::uint8_t { adaptive, every };

// How a thread that runs an I/O context, or a readiness loop of its own, waits for work.
struct PollingRule {
  // How long it keeps looking for ready work without blocking after its last handler.
  std::chrono::microseconds window = kPollBeforeBlocking;
  PollingTurn turn = PollingTurn::yield_core;
  PollingWakes wakes = PollingWakes::adaptive;
  // Zero: none. Otherwise an offer of the core that comes back later than this gave the core to
  // a thread that wanted it: looking on would hand that thread a whole time slice at every look
  // while the next piece of work waits behind it, so the thread blocks at once for
  // a spell instead (a thread woken from a wait is run ahead of a busy one). The first spell is
  // 10 ms, and each late offer after one (before an offer on time) doubles it up to
  // `contested_spell`: a burst of work beside it (a handshake) stops the polling only briefly,
  // a core that stays wanted stops it for long. On by default: with a busy thread on every core,
  // a thread that kept offering waited a whole slice (4 ms here) for each answer it polled for.
  std::chrono::microseconds late_offer{50};
  std::chrono::milliseconds contested_spell{100};
};

// The rule of a thread that passes what it reads on to a peer and the peer's answer back (a
// relay server's loop, a bare forwarder): it looks for the answer after every wake, and a
// machine whose other threads want its core makes it block instead.
inline constexpr PollingRule kForwardingPolling{.window = kPollBeforeBlocking,
                                                .turn = PollingTurn::yield_core,
                                                .wakes = PollingWakes::every,
                                                .late_offer = std::chrono::microseconds(50),
                                                .contested_spell = std::chrono::milliseconds(100)};

// One thread's state under a PollingRule, for a loop that waits on its own readiness source:
// after work, while `polling()`, its next wait is a look that does not block; a look that found
// nothing asks `look_again()`, which offers the core as the rule says; otherwise it tells
// `blocking()` and blocks, and tells `woke()` when that wait ends with work.
class PollingWaits {
 public:
  explicit PollingWaits(const PollingRule& rule);
  // Work was found and run.
  void found_work();
  // Whether the wait after the work just run is a look (true) or a block.
  bool polling() const;
  // After a look that found nothing: true to look again, the core offered first as the rule says;
  // false to block.
  bool look_again();
  // The thread blocks now.
  void blocking() { unhurried_ = false; }
  // A blocking wait ended with work, which has been run or is about to be.
  void woke();
  // The work just run began a wait that a late wake-up does not delay (see
  // expect_unhurried_wait): the thread blocks after its work instead of polling, once.
  void unhurried() { unhurried_ = true; }

 private:
  using Clock = std::chrono::steady_clock;
  PollingRule rule_;
  Clock::time_point last_activity_;
  Clock::time_point contested_until_;
  Clock::duration spell_;  // the next contested spell
  bool polling_ = false;  // whether the last wake's quiet spell makes this thread poll
  bool looked_ = false;   // this poll has gone through a look that found nothing
  bool unhurried_ = false;  // the work run since the last block waits for nothing a poll catches
  unsigned misses_ = 0;   // polls in a row that found nothing
  unsigned skip_ = 0;     // quick wakes still to block after
};

// Runs `io` on the calling thread until it is stopped or runs out of work, as `io.run()` does,
// except that after its last handler it goes on asking the context for ready handlers and
// sockets without blocking, for up to the rule's window, before it blocks: an answer that comes
// back within the window (a relay's reply to the request just sent) finds the thread awake
// instead of paying for its wake-up.
void run_polling_first(boost::asio::io_context& io, const PollingRule& rule = {});

// Tells the polling rule of the calling thread, when it runs one (run_polling_first), that a
// handler has just begun to wait for work that a late wake-up does not delay: credit a peer
// grants once it has worked through much of what it holds, which takes it far longer than a
// thread takes to wake. Unless other work wakes it first, the thread then blocks once its ready
// handlers are run instead of polling: the poll would find that work only after many looks, a
// system call or two each, and gain nothing by it. On any other thread it does nothing.
void expect_unhurried_wait();

enum class RuntimeKind {
  // Worker threads run the I/O and timers and every task started on it.
  multi_thread,
  // No worker thread: the thread blocked on it runs everything while it waits.
  current_thread,
};

class Runtime {
 public:
  // A multi-threaded runtime. `workers` 0: one per logical processor. `lanes`: how many
  // single-threaded contexts to run beside them (none by default). Fails with "runtime build
  // failed: " and the system's reason when a thread cannot be started (those started are
  // joined again).
  static Result<std::unique_ptr<Runtime>> build(unsigned workers = 0, unsigned lanes = 0);
  // A runtime of the thread that blocks on it; it starts no thread, so it cannot fail.
  static std::unique_ptr<Runtime> current_thread();
  // Stops and joins its threads, giving queued blocking jobs a second to start, and drops
  // whatever is still queued on it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeKind kind() const;
  std::size_t workers() const;
  boost::asio::io_context& io();

  // The lanes, each run by a thread of its own that polls before it blocks
  // (`run_polling_first`, its default rule, offering its core between looks): a client's next
  // step, which comes a wake-up's time after the lane's answer, finds the lane awake, a client
  // process that needs the lane's core meanwhile gets it, and a lane whose work comes seldom
  // blocks at once.
  const std::vector<boost::asio::io_context*>& lanes() const;

  // Runs `job` on the blocking pool; false (the job dropped) once the runtime is shut down.
  bool spawn_blocking(std::function<void()> job);
  // The blocking pool's door, for `run_blocking`; it holds the runtime by reference.
  BlockingSpawner blocking();

  // Stops the workers and the blocking pool. Every task of the run has been cancelled and
  // awaited before this; blocking calls still running are bounded by their own deadlines, so
  // the workers are joined, never left behind. `budget` bounds the wait for the blocking pool's
  // queued jobs to start: those not started by then are dropped.
  void shut_down(std::chrono::milliseconds budget);

  struct State;

 private:
  explicit Runtime(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvan::base
