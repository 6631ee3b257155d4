/*
 * Runs the updater as a service, from registering the control handler to reporting the stopped
 * state. Controls arrive through ControlSenders, which turns them into entries in two queues; one
 * coroutine takes them out in next_wake and does the checks and apply steps one after another. The
 * coroutine first retries start_engine until there is an engine, then loops over wake, optional
 * check and apply step. A stop both queues a message and closes the queues, and
 * updater_service_main then drains the runtime before it reports the end.
 */
#include "quorvan_update/updater_service.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <limits>
#include <utility>

#include "base/async_wait.hpp"
#include "base/block_on.hpp"
#include "base/run_blocking.hpp"
#include "base/runtime.hpp"
#include "platform/model/service_control.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_update/route_recovery.hpp"
#include "quorvan_update/staged_apply.hpp"
#include "quorvan_update/update_cycle.hpp"
#include "quorvan_update/updates_folder.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace service = platform::service;

constexpr unsigned kServiceWorkers = 2;
// Passed to the runtime's shutdown as the time allowed for work on the blocking pool, such as a
// route recovery, so that work cannot hold up the stopped report without limit.
constexpr std::chrono::milliseconds kBlockingDrainBudget{1000};

platform::ServiceStatus status_of(std::uint32_t state, std::uint32_t accepted) {
  platform::ServiceStatus status;
  status.current_state = state;
  status.controls_accepted = accepted;
  return status;
}

std::string failure_text(const char* step, const platform::Win32Error& error) {
  return std::string(step) + ": " + error.display();
}

}  // namespace

// Both queues share one waker, so a single wait in next_wake notices an entry in either. Messages
// have practically no bound and a stop is not lost to a full queue. Recoveries have one slot,
// because a second request adds nothing while the first is still waiting.
std::pair<ServiceSenders, ServiceReceivers> make_service_queues() {
  auto waker = std::make_shared<base::Waker>();
  auto [message_sender, message_receiver] =
      MessageQueue::make(std::numeric_limits<std::size_t>::max(), waker);
  auto [recovery_sender, recovery_receiver] = RecoveryQueue::make(1, waker);
  ServiceSenders senders;
  senders.messages.emplace(std::move(message_sender));
  senders.recoveries.emplace(std::move(recovery_sender));
  return {std::move(senders),
          ServiceReceivers{std::move(message_receiver), std::move(recovery_receiver), waker}};
}

// Only queues work and returns, so the service manager gets its answer without waiting for a check
// or an install. Controls that come after a stop still report success but find the senders empty
// and do nothing.
std::uint32_t updater_control_handler(ServiceSenders& senders, std::uint32_t control) {
  const auto queue = [&senders](ServiceMessage message) {
    if (senders.messages) (void)senders.messages->try_send(message);
  };
  switch (control) {
    case service::kControlStop:
    case service::kControlShutdown:
      queue(ServiceMessage::stop);
      // Closing both queues is what ends the run promptly, even while it waits on the network.
      senders.messages.reset();
      senders.recoveries.reset();
      return platform::win32::kSuccess;
    case service::kControlInterrogate:
      return platform::win32::kSuccess;
    case kCheckNowControl:
      queue(ServiceMessage::check_now);
      return platform::win32::kSuccess;
    case kApplyRequestedControl:
      queue(ServiceMessage::apply_requested);
      return platform::win32::kSuccess;
    case kRouteRecoveryControl:
      if (senders.recoveries) {
        RouteRecoveryRequest request;
        (void)senders.recoveries->try_send(request);
      }
      return platform::win32::kSuccess;
    default:
      return platform::win32::kCallNotImplemented;
  }
}

namespace {

using Clock = base::Clock;

constexpr auto kStartupRetry = std::chrono::seconds(1800);
constexpr auto kFirstCheck = std::chrono::seconds(120);
constexpr auto kCheckAfterSuccess = std::chrono::seconds(21'600);
constexpr auto kCheckAfterFailure = std::chrono::seconds(1800);
constexpr auto kTick = std::chrono::seconds(30);
constexpr auto kManualSpacing = std::chrono::seconds(60);

// What a wait of the loop ended with.
enum class Wake : std::uint8_t { stop, check_now, apply_requested, timer };

// The route recoveries asked for: run on the blocking pool, at most once a minute.
struct RouteRecoveries {
  base::BlockingSpawner blocking;
  std::optional<Clock::time_point> last;
};

// Serves one request unless another was started less than 60 seconds ago: after a start at 0 s, a
// request at 59 s is dropped and one at 60 s runs. The caller waits for the recovery, so messages
// queued meanwhile are read only after it ends.
boost::asio::awaitable<void> recover_route(RouteRecoveries& recoveries) {
  const Clock::time_point now = Clock::now();
  if (recoveries.last && now - *recoveries.last < kManualSpacing) co_return;  // dropped
  // Set before the work starts, so a recovery that fails uses up its minute as well.
  recoveries.last = now;
  auto running = base::run_blocking(recoveries.blocking, [] { return recover_gen2_route(); });
  auto recovered = co_await std::move(running);
  // There are two levels of failure: no result at all when the pool did not run the work, and a
  // result that holds the recovery's own error. Both are only logged, and the service goes on.
  if (!recovered) {
    append_updater_log("Gen2 route recovery deferred: the recovery did not run");
  } else if (!recovered->ok()) {
    append_updater_log("Gen2 route recovery deferred: " + recovered->error().debug());
  }
}

// Until `until`, or the next message; route-recovery requests are served on the way.
boost::asio::awaitable<Wake> next_wake(ServiceReceivers& receivers, RouteRecoveries& recoveries,
                                       Clock::time_point until) {
  for (;;) {
    while (receivers.recoveries.try_receive()) {
      auto recovering = recover_route(recoveries);
      co_await std::move(recovering);
    }
    // Messages are looked at before the deadline, so one that is already queued when the time runs
    // out is returned instead of a timer wake.
    if (auto message = receivers.messages.try_receive()) {
      switch (*message) {
        case ServiceMessage::stop:
          co_return Wake::stop;
        case ServiceMessage::check_now:
          co_return Wake::check_now;
        case ServiceMessage::apply_requested:
          co_return Wake::apply_requested;
      }
    }
    // Tested only after the receive found nothing, so messages sent before the queue was closed
    // are still handed out in order. A closed queue counts as a stop even without a stop message.
    if (receivers.messages.ended()) co_return Wake::stop;
    if (Clock::now() >= until) co_return Wake::timer;
    // Why the wait ended does not matter: the loop looks at both queues and the clock again, so a
    // wake with nothing to read just waits for the rest of the time.
    auto wake = base::wait_notified(receivers.waker, until);
    (void)co_await std::move(wake);
  }
}

bool spaced_enough(const std::optional<Clock::time_point>& last, Clock::time_point now) {
  return !last || now - *last >= kManualSpacing;
}

// Until the engine is set up, retried every 30 minutes or on a spaced CheckNow; none on a stop.
boost::asio::awaitable<std::optional<UpdateEngine>> start_engine(ServiceReceivers& receivers,
                                                                 RouteRecoveries& recoveries,
                                                                 const ReleaseData& release) {
  for (;;) {
    auto started = start_update_engine(release);
    if (started.ok()) co_return std::move(started).value();
    append_updater_log("updater cannot check: " + started.error().message);
    publish_startup_failure(release);
    const Clock::time_point failed_at = Clock::now();
    // The deadline stays tied to failed_at, so ignored wakes do not push the retry back. A
    // CheckNow 59 s after the failure is ignored, one at 60 s retries at once, and without any the
    // retry comes at 1800 s.
    for (bool retry = false; !retry;) {
      auto waited = next_wake(receivers, recoveries, failed_at + kStartupRetry);
      const Wake wake = co_await std::move(waited);
      switch (wake) {
        case Wake::stop:
          co_return std::nullopt;
        case Wake::check_now:
          retry = Clock::now() - failed_at >= kManualSpacing;
          break;
        // There is no engine yet whose status could carry the request, so it is dropped here.
        case Wake::apply_requested:
          break;
        case Wake::timer:
          retry = true;
          break;
      }
    }
  }
}

// One check; its failure is logged and published, and decides when the next one is.
boost::asio::awaitable<Clock::time_point> check_once(UpdateEngine& engine) {
  // The next check is counted from the start of this one, not from its end. A successful check
  // that takes 5 minutes is followed by the next 6 hours after it began, which is 5 hours 55
  // minutes after it returned.
  const Clock::time_point started = Clock::now();
  auto cycle = run_update_cycle(engine);
  auto checked = co_await std::move(cycle);
  if (checked.ok()) co_return started + kCheckAfterSuccess;
  append_updater_log("check failed: " + checked.error().message);
  engine.status.message = "Couldn't check for updates. Quorvan will try again later.";
  // A failed check does not take away an update that is already staged, so the phase goes back to
  // ready in that case and to idle otherwise.
  engine.status.phase = engine.persisted.staged ? UpdatePhase::ready : UpdatePhase::idle;
  publish_status(engine);
  co_return started + kCheckAfterFailure;
}

}  // namespace

// The arguments are taken by value, so the coroutine owns them across its suspensions. A stop is a
// normal end and gives success, even when the engine was never set up.
boost::asio::awaitable<base::Result<void>> run_updater_service(ServiceReceivers receivers,
                                                               ReleaseData release,
                                                               base::BlockingSpawner blocking) {
  RouteRecoveries recoveries{std::move(blocking), std::nullopt};
  auto starting = start_engine(receivers, recoveries, release);
  std::optional<UpdateEngine> engine = co_await std::move(starting);
  if (!engine) co_return base::Result<void>{};
  publish_status(*engine);
  Clock::time_point next_check = Clock::now() + kFirstCheck;
  std::optional<Clock::time_point> last_manual_check;
  for (;;) {
    // Waits 30 seconds at most, so the apply step below gets its turn between checks that are
    // hours apart. With the next check 10 seconds away, the wait is 10 seconds.
    auto waited = next_wake(receivers, recoveries, std::min(Clock::now() + kTick, next_check));
    const Wake wake = co_await std::move(waited);
    bool check = false;
    switch (wake) {
      case Wake::stop:
        co_return base::Result<void>{};
      case Wake::check_now:
        // Only manual checks count for the spacing, so a CheckNow right after a timed check still
        // runs. It also moves next_check, since check_once returns a new time for either kind.
        if (spaced_enough(last_manual_check, Clock::now())) {
          last_manual_check = Clock::now();
          check = true;
        }
        break;
      case Wake::apply_requested:
        // It reaches "status.json" with the next write and stays for this run.
        engine->status.apply_requested = true;
        break;
      case Wake::timer:
        // Most timer wakes are only ticks; a check is due when next_check itself has been reached.
        check = Clock::now() >= next_check;
        break;
    }
    if (check) {
      auto checking = check_once(*engine);
      next_check = co_await std::move(checking);
    }
    // Runs after each wake other than a stop, and after the check, so an update staged by that
    // check is seen in the same pass.
    auto gate = run_apply_step(*engine);
    co_await std::move(gate);
  }
}

// The lock keeps a control from using the senders while give_up resets them, since the two can be
// called on different threads.
std::uint32_t ControlSenders::handle(std::uint32_t control) {
  std::lock_guard lock(mutex_);
  return updater_control_handler(senders_, control);
}

// Called once the run is over. The handler can still be called after that, and then finds empty
// senders instead of queues nobody reads.
void ControlSenders::give_up() {
  std::lock_guard lock(mutex_);
  senders_.messages.reset();
  senders_.recoveries.reset();
}

void updater_service_main(std::vector<std::string> /*arguments: ignored*/,
                          const ReleaseData& release) {
  auto [senders, receivers] = make_service_queues();
  auto shared_senders = std::make_shared<ControlSenders>(std::move(senders));
  auto handle = platform::register_service_ctrl_handler_ex(
      kUpdaterServiceName,
      [shared_senders](std::uint32_t control, std::uint32_t, std::span<const std::uint8_t>) {
        return shared_senders->handle(control);
      });
  if (!handle.ok()) {
    append_updater_log("updater stopped: " +
                       failure_text("control handler not registered", handle.error()));
    return;
  }
  auto running = platform::set_service_status(
      handle.value(),
      status_of(service::kRunning, service::kAcceptStop | service::kAcceptShutdown));
  if (!running.ok()) {
    append_updater_log("updater stopped: " + failure_text("running not reported", running.error()));
    return;
  }
  auto runtime = base::Runtime::build(kServiceWorkers);
  if (!runtime.ok()) {
    append_updater_log("updater stopped: " + runtime.error().message);
    return;
  }
  auto ended = base::block_on(*runtime.value(), run_updater_service(std::move(receivers), release,
                                                                    runtime.value()->blocking()));
  // The order matters: first no more work can be queued, then the blocking pool gets its limited
  // time, then the runtime is destroyed. Only after that is the stopped state reported, as the
  // process may be ended soon afterwards.
  shared_senders->give_up();
  runtime.value()->shut_down(kBlockingDrainBudget);
  runtime.value().reset();
  // An empty result means the coroutine gave no outcome; otherwise the outcome may hold an error
  // of its own.
  const bool failed = !ended || !ended->ok();
  const std::string chain =
      !ended ? std::string("the service run did not start") : (failed ? ended->error().message : "");
  platform::ServiceStatus stopped = status_of(service::kStopped, 0);
  if (failed) {
    append_updater_log("updater error: " + chain);
    // The service manager reads service_specific_exit_code only when the Win32 code is this one,
    // so the two must be set together.
    stopped.win32_exit_code = platform::win32::kServiceSpecificError;
    stopped.service_specific_exit_code = 1;
  }
  auto reported = platform::set_service_status(handle.value(), stopped);
  if (!reported.ok()) {
    append_updater_log("updater stopped: " + failure_text("stopped not reported", reported.error()));
  }
  if (failed) append_updater_log("updater stopped: " + chain);
}

}  // namespace quorvan::quorvan_update
