/*
 * Runs automatic_dispatcher to its end with its outside steps replaced by recorders, then checks
 * the calls, the failure and its stage, the flags, the events and the retired scopes. Harness
 * holds the faults as plain fields; inputs() turns them into steps and permits, and run() drives
 * the coroutine until the io_context has no work left. Faults therefore have to be set before
 * either is called. Tests that need another step call inputs() themselves and replace it before
 * moving the inputs into the dispatcher.
 */
#include "host_dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "udp_dispatch.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A scope whose configuration and grant both hold for another hour. The real clock is used, so an
// hour is far more than any test needs, and the grant ends only when a test lapses it.
std::shared_ptr<Gen2Scope> granted_scope(std::uint64_t number) {
  auto scope = std::make_shared<Gen2Scope>(number);
  scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
  record_scope_grant(*scope, std::chrono::steady_clock::now() + 1h,
                     std::chrono::steady_clock::now());
  return scope;
}

// Moves the grant's deadline just into the past. No stop is recorded here; the dispatcher has to
// notice the lapse and stop the scope itself.
void lapse_grant(Gen2Scope& scope) {
  scope.grant_deadline.send(std::chrono::steady_clock::now() - 1ms);
}

// How the blocking pool treats a job: it runs inside the spawn call, is accepted but dropped, or
// runs on a thread that blocks in its first verification.
enum class Pool { inline_run, never_runs, stuck };

// The game alpha (a.exe, b.exe) with its companion beta (c.exe, with a UDP plan). Every step
// records its call; `stop_at` raises the stop when that call is made.
struct Harness {
  asio::io_context io;
  StopFlag::Sender stop{false};
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<Gen2Scope>> scopes;
  std::vector<std::shared_ptr<Gen2Scope>> retired;
  std::string stop_at;
  std::string refuse_verify;
  std::string refuse_publish;
  bool ungranted = false;      // publications return scopes without a grant
  bool same_scope = false;     // every publication returns the first scope
  bool udp_started = false;    // the UDP dispatcher was already started on the scope
  std::string lapse_at;        // the UDP start after which the scope's grant lapses
  std::string stored_failure;  // the failure a scope task stored before it lapsed
  // The stop recorded on the scope at `lapse_at` in place of its lapse.
  std::optional<ScopeStopOrigin> stopped_as;
  Pool pool = Pool::inline_run;
  std::size_t start_permits = kRouterStartPermits;
  std::size_t process_permits = kProcessStartPermits;
  std::promise<void> entered;  // the stuck verification has begun
  // Only the first verification may block and report its start, because a promise can be fulfilled
  // just once.
  std::atomic<bool> stuck_once{false};
  // Has to be declared before `unblocked`, whose initialiser takes the future from this promise.
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  std::vector<std::thread> threads;
  GameRouterFlags flags;
  std::shared_ptr<base::Broadcast<std::string>::Sender> state =
      std::make_shared<base::Broadcast<std::string>::Sender>(std::string{});

  // The release comes first, or joining would wait forever on a blocked verification. The join has
  // to happen here because a released job may still call into the harness, and destroying a
  // joinable thread ends the program.
  ~Harness() {
    unblock.set_value();
    for (auto& thread : threads) thread.join();
  }

  std::size_t stop_at_count = 1;  // raised at this occurrence of `stop_at`
  bool fence_lost = false;        // the scope lapsing at `lapse_at` lost its fence
  std::vector<std::pair<std::uint32_t, std::string>> events;

  // Records the call, then raises the stop at exactly the chosen occurrence. With "publish a.exe"
  // and a count of 2, the first publication passes and the second raises it.
  void call(const std::string& name) {
    calls.push_back(name);
    if (name == stop_at && std::count(calls.begin(), calls.end(), name) ==
                               static_cast<std::ptrdiff_t>(stop_at_count)) {
      stop.send(true);
    }
  }

  AutomaticDispatcherInputs inputs() {
    // Beta is nested inside alpha as its companion, so one run covers three executables. Only beta
    // has a UDP plan, which is why "udp beta" is the one UDP start in the expected calls.
    DispatchRecord beta{"g-beta", "beta", {"c.exe"}, {}, {}, std::make_shared<UdpDispatchPlan>(),
                        {},       {}};
    DispatchRecord alpha{"g-alpha", "alpha", {"a.exe", "b.exe"}, {beta}, {}, {}, {}, {}};
    AutomaticDispatcherSteps steps;
    steps.verify = [this](
                       const DispatchRecord&,
                       const std::string& path) -> base::Result<VerifiedExecutable, ServiceError> {
      call("verify " + path);
      // The call is recorded before this wait, so the test can find the verification in the list
      // while it is still blocked.
      if (pool == Pool::stuck && !stuck_once.exchange(true)) {
        entered.set_value();
        unblocked.wait();
      }
      if (path == refuse_verify) return base::fail(ServiceError::message("unverified " + path));
      // The path's bytes serve as the application id, which is how the publish step gets the path
      // back without being handed it.
      return VerifiedExecutable{nullptr, std::vector<std::uint8_t>(path.begin(), path.end())};
    };
    steps.publish = [this](const RoutingOwner&, const DispatchRecord&,
                           const VerifiedExecutable& verified)
        -> asio::awaitable<base::Result<std::shared_ptr<Gen2Scope>, ServiceError>> {
      const std::string path(verified.application_id.begin(), verified.application_id.end());
      call("publish " + path);
      // The refusal returns before a scope is stored, so `scopes` lists only successful
      // publications and can be compared with `retired`.
      if (path == refuse_publish) co_return base::fail(ServiceError::message("refused " + path));
      // Handing out the first scope again makes the second listener start meet a scope whose
      // listener is already marked as started.
      auto scope = same_scope && !scopes.empty() ? scopes.front() : granted_scope(scopes.size());
      if (ungranted) lapse_grant(*scope);
      // Set on every scope, yet it matters only for beta's, since no other record starts a UDP
      // dispatcher.
      scope->udp_started.send(udp_started);
      scopes.push_back(scope);
      co_return std::shared_ptr<Gen2Scope>(scope);
    };
    steps.spawn_listener = [this](const DispatchRecord& record, const auto&, const auto&) {
      call("listener " + record.game_name);
    };
    steps.spawn_udp = [this](const DispatchRecord& record, const auto& scope, const auto&) {
      call("udp " + record.game_name);
      if (lapse_at == record.game_name) {
        // The failure and the fence flag are stored before the scope ends, so both are in place
        // when the dispatcher looks at why it ended.
        if (!stored_failure.empty()) {
          store_scope_failure(
              *scope, std::make_shared<const ServiceError>(ServiceError::message(stored_failure)));
        }
        scope->fence_lost.send(fence_lost);
        if (stopped_as) {
          ScopeEndRecord asked;
          asked.origin = *stopped_as;
          asked.stopped_at = std::chrono::steady_clock::now();
          stop_scope_with_status(*scope, asked);
        } else {
          lapse_grant(*scope);
        }
      }
    };
    steps.stop_and_retire = [this](std::shared_ptr<Gen2Scope> scope) -> asio::awaitable<void> {
      // Retirement must come after the stop: a scope that reaches this step without being asked to
      // stop fails the test.
      EXPECT_TRUE(scope_stopping(*scope));
      retired.push_back(scope);
      co_return;
    };
    // Returns true in every mode, meaning the job was accepted. When it is then dropped, only the
    // dispatcher's own time limit can end the wait.
    steps.spawn_blocking = [this](std::function<void()> job) {
      if (pool == Pool::inline_run) job();
      if (pool == Pool::stuck) {
        // The wait for the verification starts only once it has begun.
        threads.emplace_back(std::move(job));
        // Holding the dispatcher here settles which timeout the test sees: the verification has
        // begun, so the failure carries stage 1 and not the stage 2 of a job that never started.
        entered.get_future().wait();
      }
      return true;
    };
    // Each snapshot succeeds and is default-built, so a wait for quiet game files sees no change
    // in content.
    steps.take_snapshot = [](const std::vector<std::string>&) {
      return std::optional<GameFileSnapshot>(GameFileSnapshot{});
    };
    steps.publish_event = [this](std::uint32_t id, std::string text) {
      events.emplace_back(id, std::move(text));
    };
    // Short limits let the timeout cases finish within milliseconds instead of waiting for the
    // real ones.
    steps.limits.start_permit = 20ms;
    steps.limits.process_permit = 20ms;
    steps.limits.verification = 50ms;
    steps.limits.grant_check = 10ms;
    // Both pools are created at full size and the surplus is then taken out. A setting of 0 takes
    // every permit, so the dispatcher finds none; the default takes nothing.
    auto permits = std::make_shared<TaskPermits>(kRouterStartPermits);
    permits->try_take(kRouterStartPermits - start_permits);
    auto process = std::make_shared<TaskPermits>(kProcessStartPermits);
    process->try_take(kProcessStartPermits - process_permits);
    return AutomaticDispatcherInputs{alpha,
                                     std::make_shared<Gen2AccountBackend>(),
                                     stop.subscribe(),
                                     permits,
                                     process,
                                     flags,
                                     state,
                                     std::move(steps),
                                     nullptr};
  }

  // Runs the dispatcher once and returns its failure, or nothing if it ended without one.
  std::optional<ServiceError> run() {
    // The outer optional tells whether the coroutine completed at all, the inner one whether it
    // failed. Without the outer, a run that never finished would look like a good end.
    std::optional<std::optional<ServiceError>> outcome;
    auto in = inputs();
    asio::co_spawn(asio::make_strand(io), automatic_dispatcher(std::move(in)),
                   [&](std::exception_ptr error, std::optional<ServiceError> end) {
                     EXPECT_FALSE(error);
                     outcome = std::move(end);
                   });
    // Returns only when no work is left, so timers and waits that the dispatcher started must have
    // ended too.
    io.run();
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(std::nullopt);
  }
};

// All three executables, the companion's included, are verified before the first publication, so a
// refused file leaves nothing published.
const std::vector<std::string> kAllVerified = {"verify a.exe", "verify b.exe", "verify c.exe"};

std::vector<std::string> plus(std::vector<std::string> calls,
                              const std::vector<std::string>& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

TEST(AutomaticDispatcher, StartsEveryRecordInOrderAndAStopWhileReadyEndsWithoutFailure) {
  Harness h;
  // Raised in the last start step, so every record is already started when the stop is seen, and
  // the run ends without a failure.
  h.stop_at = "udp beta";
  auto end = h.run();
  EXPECT_FALSE(end.has_value()) << end->display();
  EXPECT_EQ(h.calls,
            plus(kAllVerified, {"publish a.exe", "listener alpha", "publish b.exe",
                                "listener alpha", "publish c.exe", "listener beta", "udp beta"}));
  // Scopes are retired in the order in which they were published, each exactly once.
  EXPECT_EQ(h.retired, h.scopes);
  for (const auto& scope : h.scopes) EXPECT_TRUE(scope->listener_started.borrow());
  // Ready stays set after the end; the waiting flags and the wait reason are cleared.
  EXPECT_TRUE(h.flags.setup_ready->load());
  EXPECT_FALSE(h.flags.game_files_waiting->load());
  EXPECT_FALSE(h.flags.previous_owner_waiting->load());
  EXPECT_EQ(h.state->borrow(), "");
}

// Each case sets one fault and checks the failure's text, its stage, the calls made up to it and
// the state left behind. The stage tells apart failures with the same text: "deadline has elapsed"
// is 1 if the verification had begun and 2 if it had not, or if no permit came.
TEST(AutomaticDispatcher, ARunEndsWithItsFailureTaggedWithItsStage) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> set;
    std::string text;     // the failure's own text, empty: ended without failure
    std::uint32_t stage;  // 0: the failure carries no stage
    std::vector<std::string> calls;
    bool ready;
  };
  // Ready becomes true only in the two rows whose grant lapses, because there every start had
  // succeeded. The same lapse gives stage 19 and the stored text if a scope task left a failure,
  // otherwise stage 20 and a general text.
  const std::vector<Case> cases = {
      {"a stop between two publications", [](Harness& h) { h.stop_at = "publish a.exe"; }, "", 0,
       plus(kAllVerified, {"publish a.exe"}), false},
      {"an executable refused",
       [](Harness& h) { h.refuse_verify = "b.exe"; },
       "unverified b.exe",
       21,
       {"verify a.exe", "verify b.exe"},
       false},
      {"a publication refused", [](Harness& h) { h.refuse_publish = "b.exe"; }, "refused b.exe", 0,
       plus(kAllVerified, {"publish a.exe", "listener alpha", "publish b.exe"}), false},
      {"no grant at the listener start", [](Harness& h) { h.ungranted = true; },
       "game is not ProtectedReady", 18, plus(kAllVerified, {"publish a.exe"}), false},
      {"the listener started twice", [](Harness& h) { h.same_scope = true; },
       "listener dispatcher already started", 18,
       plus(kAllVerified, {"publish a.exe", "listener alpha", "publish b.exe"}), false},
      {"the UDP dispatcher started twice", [](Harness& h) { h.udp_started = true; },
       "UDP dispatcher already started", 19,
       plus(kAllVerified, {"publish a.exe", "listener alpha", "publish b.exe", "listener alpha",
                           "publish c.exe", "listener beta"}),
       false},
      {"a grant lapsed with a stored failure",
       [](Harness& h) {
         h.lapse_at = "beta";
         h.stored_failure = "scope worker failed";
       },
       "scope worker failed", 19,
       plus(kAllVerified, {"publish a.exe", "listener alpha", "publish b.exe", "listener alpha",
                           "publish c.exe", "listener beta", "udp beta"}),
       true},
      {"a grant lapsed without one", [](Harness& h) { h.lapse_at = "beta"; },
       "prearmed native scope stopped", 20,
       plus(kAllVerified, {"publish a.exe", "listener alpha", "publish b.exe", "listener alpha",
                           "publish c.exe", "listener beta", "udp beta"}),
       true},
      {"no start permit in time",
       [](Harness& h) { h.start_permits = 0; },
       "deadline has elapsed",
       2,
       {},
       false},
      {"verification never started",
       [](Harness& h) { h.pool = Pool::never_runs; },
       "deadline has elapsed",
       2,
       {},
       false},
      {"verification begun but not finished",
       [](Harness& h) { h.pool = Pool::stuck; },
       "deadline has elapsed",
       1,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.set(h);
    auto end = h.run();
    if (c.text.empty()) {
      EXPECT_FALSE(end.has_value());
    } else {
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end->display(), c.text);
      // A 0 in the table stands for a failure without a stage, which the probe reports as
      // kUnstagedSetupStep.
      EXPECT_EQ(probe_failure(*end).step, c.stage == 0 ? kUnstagedSetupStep : c.stage);
    }
    // In the stuck case only the first verification has been recorded, since its thread is still
    // blocked. The row's own empty list is not used.
    if (h.pool != Pool::stuck) {
      EXPECT_EQ(h.calls, c.calls);
    } else {
      EXPECT_EQ(h.calls, (std::vector<std::string>{"verify a.exe"}));
    }
    // Whatever was published is stopped and retired, once each, in order.
    std::vector<std::shared_ptr<Gen2Scope>> distinct;
    // When every publication returns the same scope, the list holds it more than once. Retirements
    // are counted per publication, while the stopping check needs each scope only once.
    for (const auto& scope : h.scopes) {
      if (std::find(distinct.begin(), distinct.end(), scope) == distinct.end()) {
        distinct.push_back(scope);
      }
    }
    EXPECT_EQ(h.retired.size(), h.scopes.size());
    for (const auto& scope : distinct) EXPECT_TRUE(scope_stopping(*scope));
    EXPECT_EQ(h.flags.setup_ready->load(), c.ready);
    EXPECT_FALSE(h.flags.game_files_waiting->load());
    EXPECT_FALSE(h.flags.previous_owner_waiting->load());
    EXPECT_EQ(h.state->borrow(), "");
  }
}

// Each wait of the preparation looks at the stop before its permit, its time limit or the
// verification's result: a stop ends the task without failure and nothing is published.
TEST(AutomaticDispatcher, AStopEndsEveryPreparationWaitBeforeAnythingElse) {
  struct Case {
    const char* name;
    void (*set)(Harness&);
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"stopped while no start permit is free",
       [](Harness& h) {
         // The stop is up before the run begins, so the missing permit and the stop are both there
         // at the first look. Ending without "deadline has elapsed" shows that the stop wins.
         h.start_permits = 0;
         h.stop.send(true);
       },
       {}},
      {"stopped while no process permit is free",
       [](Harness& h) {
         h.process_permits = 0;
         h.stop.send(true);
       },
       {}},
      {"stopped while the verification runs",
       [](Harness& h) {
         h.pool = Pool::stuck;
         // Here the stop comes from the verification's own thread, which then stays blocked. The
         // run must end without waiting for that thread.
         h.stop_at = "verify a.exe";
       },
       {"verify a.exe"}},
      {"stopped as the verification ends", [](Harness& h) { h.stop_at = "verify c.exe"; },
       kAllVerified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.set(h);
    auto end = h.run();
    EXPECT_FALSE(end.has_value()) << (end ? end->display() : "");
    EXPECT_EQ(h.calls, c.calls);
    EXPECT_TRUE(h.scopes.empty());
    EXPECT_FALSE(h.flags.setup_ready->load());
    EXPECT_FALSE(h.flags.game_files_waiting->load());
    EXPECT_EQ(h.state->borrow(), "");
  }
}

// Beta's scope is the last of three and the only one whose grant lapses. The recorded origins have
// to keep the scope that caused the end apart from those stopped as a consequence.
TEST(AutomaticDispatcher, AScopeWhoseGrantLapsedIsStoppedAsGrantExpired) {
  Harness h;
  h.lapse_at = "beta";
  ASSERT_TRUE(h.run().has_value());
  ASSERT_EQ(h.scopes.size(), 3u);
  // The scopes whose grant still held were only asked to stop.
  auto asked = h.scopes.front()->status.borrow();
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->origin, ScopeStopOrigin::requested);
  auto status = h.scopes.back()->status.borrow();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->origin, ScopeStopOrigin::grant_expired);
}

// Text and stage are the same in all cases, so only the stop kept in the failure record tells them
// apart. A lapse leaves none, and ended_on_requested_stop is then false.
TEST(AutomaticDispatcher, ARunEndedByAScopeStopNamesTheStopItsScopeRecorded) {
  struct Case {
    const char* name;
    std::optional<ScopeStopOrigin> stopped_as;
    std::optional<std::uint8_t> origin;  // the failure record's stop origin
    bool on_request;
  };
  const std::vector<Case> cases = {
      {"a Direct", ScopeStopOrigin::direct, 1, true},
      {"another request", ScopeStopOrigin::requested, 0, true},
      {"the grant lapsed", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.lapse_at = "beta";
    h.stopped_as = c.stopped_as;
    auto end = h.run();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->display(), "prearmed native scope stopped");
    const auto record = probe_failure(*end);
    EXPECT_EQ(record.step, 20);
    ASSERT_EQ(record.stop.has_value(), c.origin.has_value());
    if (record.stop) {
      EXPECT_EQ(record.stop->origin, *c.origin);
    }
    EXPECT_EQ(ended_on_requested_stop(record), c.on_request);
    // No restart follows: the run's one publication round.
    EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "publish a.exe"), 1);
  }
}

// The run's stop raised as its first scope is retired, so no restart follows the run's end.
std::function<asio::awaitable<void>(std::shared_ptr<Gen2Scope>)> stop_at_retirement(
    Harness& h, std::function<asio::awaitable<void>(std::shared_ptr<Gen2Scope>)> retire) {
  // Not a coroutine itself: it raises the stop as soon as it is called and hands back the wrapped
  // step's awaitable. The harness is held by reference and must outlive the inputs.
  return [&h, retire](std::shared_ptr<Gen2Scope> scope) {
    h.stop.send(true);
    return retire(std::move(scope));
  };
}

// A scope that ends by a lapse, a breaker or a refused status is sampled and then reported in one
// 18231 event. A changed game file or a retired account also ends the scope, but brings neither
// sample nor report.
TEST(AutomaticDispatcher, AScopeThatStoppedItselfIsSampledAndReportedOnce) {
  struct Case {
    const char* name;
    std::optional<ScopeStopOrigin> origin;  // how the lapsing scope was stopped; none: lapsed only
    bool reported;
  };
  const Case cases[] = {
      {"grant lapsed", std::nullopt, true},
      {"udp breaker", ScopeStopOrigin::udp_breaker, true},
      {"status refused", ScopeStopOrigin::status_refused, true},
      {"tcp breaker", ScopeStopOrigin::tcp_breaker, true},
      {"game file changed", ScopeStopOrigin::game_file_changed, false},
      {"account retired", ScopeStopOrigin::account_retired, false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.lapse_at = "beta";
    std::vector<std::uint64_t> sampled;
    auto in = h.inputs();
    in.steps.stop_and_retire = stop_at_retirement(h, in.steps.stop_and_retire);
    in.steps.force_native_sample = [&](Gen2Scope& scope) {
      sampled.push_back(scope.number);
      // What the sample records, the report reads.
      post_scope_event(scope, "stale_capture_drop", 4097);
    };
    if (c.origin) {
      // Wraps the harness step and records the stop first. The wrapped step then lapses the grant
      // as well, yet the report must still carry the operation and error number from the first
      // record.
      auto udp = in.steps.spawn_udp;
      in.steps.spawn_udp = [udp, origin = *c.origin](const DispatchRecord& record,
                                                     const std::shared_ptr<Gen2Scope>& scope,
                                                     const std::shared_ptr<GameRouterLink>& link) {
        ScopeEndRecord ended;
        ended.origin = origin;
        ended.operation = ScopeStopOp::udp_inject;
        ended.win32 = 87;
        ended.stopped_at = std::chrono::steady_clock::now();
        stop_scope_with_status(*scope, ended);
        udp(record, scope, link);
      };
    }
    std::optional<std::optional<ServiceError>> outcome;
    asio::co_spawn(asio::make_strand(h.io), automatic_dispatcher(std::move(in)),
                   [&](std::exception_ptr, std::optional<ServiceError> end) { outcome = end; });
    h.io.run();
    ASSERT_TRUE(outcome.has_value()) << c.name;
    const auto reports = std::count_if(h.events.begin(), h.events.end(),
                                       [](const auto& e) { return e.first == 18231u; });
    if (!c.reported) {
      EXPECT_TRUE(sampled.empty()) << c.name;
      EXPECT_EQ(reports, 0) << c.name;
      continue;
    }
    // Only the beta scope stopped itself; the others were asked to stop after the report.
    ASSERT_EQ(sampled.size(), 1u) << c.name;
    EXPECT_EQ(sampled[0], h.scopes.back()->number) << c.name;
    ASSERT_EQ(reports, 1) << c.name;
    const std::string& text = h.events.front().second;
    // The report names alpha, the game the run belongs to, although the scope that stopped is its
    // companion's.
    EXPECT_EQ(text.rfind("Gen2 routing stopped itself game=alpha origin=", 0), 0u) << text;
    EXPECT_NE(text.find("stale_capture:1"), std::string::npos) << text;
    if (c.origin) {
      EXPECT_NE(text.find(" op=udp_inject "), std::string::npos) << text;
      EXPECT_NE(text.find(" win32=87 "), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("origin=grant_expired"), std::string::npos) << text;
    }
  }
}

// The sample blocks until the test releases it, which happens only after the io_context has
// finished. The run can therefore end only if the dispatcher gives up on the sample at its time
// limit.
TEST(AutomaticDispatcher, AForcedSampleThatDoesNotEndInTimeIsLeftToFinishAlone) {
  Harness h;
  h.lapse_at = "beta";
  auto in = h.inputs();
  in.steps.stop_and_retire = stop_at_retirement(h, in.steps.stop_and_retire);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> threads;
  in.steps.limits.native_sample = 20ms;
  // The future is captured by value because the job is still waiting on it after the dispatcher
  // has moved on.
  in.steps.force_native_sample = [released](Gen2Scope&) { released.wait(); };
  // Every blocking job now gets a real thread, the verification included. Run inline, the sample
  // would block the dispatcher itself and its time limit could never fire.
  in.steps.spawn_blocking = [&threads](std::function<void()> job) {
    threads.emplace_back(std::move(job));
    return true;
  };
  bool ended = false;
  asio::co_spawn(asio::make_strand(h.io), automatic_dispatcher(std::move(in)),
                 [&](std::exception_ptr, std::optional<ServiceError>) { ended = true; });
  h.io.run();
  // Released only now, so the threads can be joined before the vector that holds them is
  // destroyed.
  release.set_value();
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(ended);
  ASSERT_FALSE(h.events.empty());
  // The report is written even though the sample has not finished, and all three scopes are still
  // retired.
  EXPECT_EQ(h.events.front().first, 18231u);
  EXPECT_EQ(h.retired.size(), 3u);
}

TEST(AutomaticDispatcher, AFenceLostOnAScopeWaitsForQuietGameFilesAndStartsAgain) {
  Harness h;
  h.lapse_at = "beta";
  h.stored_failure = "scope worker failed";
  // The same lapse and stored failure end the run at stage 19 in an earlier case. With the fence
  // lost, the dispatcher waits and begins a second attempt instead.
  h.fence_lost = true;
  // The second attempt is stopped at its first publication.
  h.stop_at = "publish a.exe";
  h.stop_at_count = 2;
  auto end = h.run();
  EXPECT_FALSE(end.has_value()) << end->display();
  // The restart goes back to verification and does not reuse the executables checked in the first
  // attempt.
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "verify a.exe"), 2);
  // The lapsed scope stopped itself (grant_expired) before the restart policy's wait.
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[0].first, 18231u);
  EXPECT_EQ(h.events[1].first, 18228u);
  EXPECT_NE(h.events[1].second.find("reason=game_files_changing"), std::string::npos);
  // Both attempts' scopes were retired; the flags are restored at the end.
  EXPECT_EQ(h.retired.size(), 4u);
  EXPECT_FALSE(h.flags.game_files_waiting->load());
  EXPECT_EQ(h.state->borrow(), "");
}

}  // namespace
}  // namespace quorvan::v1_client_service
