// Starting and stopping the route service on behalf of the installing steps. The rounds between
// status reads wait on the service manager's own status notification, bounded by the round's
// time, so a state the service reaches ends the wait at once.

#include <chrono>

#include "platform/files/file_lock.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_migration/operations/runtime_exchanges.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::migration {
namespace {

namespace r = platform::service_rights;
namespace svc = platform::service;
using platform::ServiceApi;
using Clock = std::chrono::steady_clock;
using Variant = MigrationError::Variant;
using namespace std::chrono_literals;

MigrationError pending() {
  return MigrationError::plain(Variant::PendingOperation);
}

// One round's pause: until the service reaches `state`, or at most `pause`.
void pause_for(const ServiceHandle& service, std::uint32_t state, std::chrono::milliseconds pause) {
  (void)ServiceApi::wait_status(service, state, pause);
}

}  // namespace

// Waits until the route service runs, starting it first if it is stopped and `allow_start`
// permits, then returns whatever `complete` answers. The handles passed to `complete` are owned
// here and close when this function returns, so it must not keep references to them.
base::Result<NativePrecommitRecord, MigrationError> start_public_runtime(
    const ProtectedStoreSnapshot& store, bool allow_start,
    const RuntimeCompletionExchange& complete) {
  if (auto checked = verify_store_file_identities(store); !checked.ok()) {
    return base::fail(checked.error());
  }
  auto manager = open_service_manager();
  if (!manager.ok()) return base::fail(manager.error());
  auto service = open_runtime_service_for_kind(manager.value(), kRouteServiceKind);
  if (!service.ok()) return base::fail(service.error());
  auto first = ServiceApi::query_status(service.value());
  if (!first.ok()) {
    return base::fail(
        MigrationError::native("QueryServiceStatusEx.public_runtime", first.error().code));
  }
  const auto state = first->status.current_state;
  if (state == svc::kStopped) {
    // Stopped with a process id still set counts as not settled, and is reported as pending
    // without a start.
    if (!allow_start || first->process_id != 0) return base::fail(pending());
    // A service that reported stopped may still be ending its process, and the manager refuses a
    // start (1056) until it has: the start is tried again while the service still reads stopped.
    const auto start_deadline = Clock::now() + 30s;
    for (;;) {
      auto started = ServiceApi::start(service.value());
      if (started.ok()) break;
      const auto refused = MigrationError::native("StartServiceW.public_runtime",
                                                  started.error().code);
      // Only the already-running refusal is worth another try; every other code goes back at once
      // with its native error.
      if (started.error().code != platform::win32::kServiceAlreadyRunning) {
        return base::fail(refused);
      }
      auto now = ServiceApi::query_status(service.value());
      // The start's refusal is returned here, not the failed status read, because it tells more
      // about the cause.
      if (!now.ok()) return base::fail(refused);
      // Another start won the race: the wait below takes it.
      if (now->status.current_state != svc::kStopped) break;
      if (Clock::now() >= start_deadline) return base::fail(refused);
      pause_for(service.value(), svc::kRunning, 25ms);
    }
  } else if (state != svc::kStartPending && state != svc::kRunning) {
    return base::fail(pending());
  }
  // The wait has its own 30 seconds, whatever the start loop used up.
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    // Store and registration are checked again in each round, so a change to either during the
    // wait ends it before `complete` runs.
    if (auto checked = verify_store_file_identities(store); !checked.ok()) {
      return base::fail(checked.error());
    }
    // This handle serves only to verify the registration; status is read through the first one.
    auto again = open_runtime_service_for_kind(manager.value(), kRouteServiceKind);
    if (!again.ok()) return base::fail(again.error());
    auto status = ServiceApi::query_status(service.value());
    if (!status.ok()) return base::fail(pending());
    const auto now_state = status->status.current_state;
    if (now_state == svc::kRunning && status->process_id != 0) {
      return complete(store, manager.value(), service.value());
    }
    // Running without a process id ends here as well, and so does a service that fell back to
    // stopped after its start.
    if (now_state != svc::kStartPending) return base::fail(pending());
    const auto now = Clock::now();
    if (now >= deadline) return base::fail(pending());
    // The pause is cut to the time left: with 10 ms to go it waits 10 ms, not 25.
    pause_for(service.value(), svc::kRunning,
              std::min<std::chrono::milliseconds>(
                  25ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
}

// Locks one byte at offset 1 << 32 (4 GiB). Windows lets a range lie beyond the end of a file, so
// the lock keeps clear of smaller content. Both branches must name the same range, or their
// holders would not exclude each other.
base::Result<void, MigrationError> acquire_route_transition_lock(const platform::FileHandle& file,
                                                                 std::chrono::milliseconds wait) {
  if (wait.count() <= 0) {
    // One attempt and no wait: a holder is that attempt's own refusal.
    auto once = platform::lock_file_range(file, std::uint64_t{1} << 32, 1);
    if (once.ok()) return {};
    return base::fail(MigrationError::native("LockFile.route_transition", once.error()));
  }
  auto locked =
      platform::lock_file_range_until(file, std::uint64_t{1} << 32, 1, Clock::now() + wait);
  if (locked.ok()) return {};
  // Running out of time is PendingOperation, whereas a holder met with no wait allowed comes back
  // as the native lock error.
  if (locked.error() == platform::win32::kSemTimeout) return base::fail(pending());
  return base::fail(MigrationError::native("LockFile.route_transition", locked.error()));
}

// Polls the route service until it runs with a process id, starting it whenever it is found
// stopped. It works in at most three windows of 30 seconds; anything that outlasts them is
// PendingOperation, and the native code of a failed start is not passed on.
base::Result<void, MigrationError> start_route_service_and_wait(
    const ProtectedStoreSnapshot& store) {
  if (auto checked = verify_store_file_identities(store); !checked.ok()) return checked;
  auto manager = open_service_manager();
  if (!manager.ok()) return base::fail(manager.error());
  auto service = open_runtime_service_for_kind(manager.value(), kRouteServiceKind);
  if (!service.ok()) return base::fail(service.error());
  // Counted across the windows, so a service that keeps stopping is started three times in all,
  // not three times per window.
  int starts = 0;
  for (int window = 0; window < 3; ++window) {
    const auto deadline = Clock::now() + 30s;
    for (;;) {
      if (auto checked = verify_store_file_identities(store); !checked.ok()) return checked;
      auto again = open_runtime_service_for_kind(manager.value(), kRouteServiceKind);
      if (!again.ok()) return base::fail(again.error());
      auto status = ServiceApi::query_status(service.value());
      if (!status.ok()) return base::fail(pending());
      const auto state = status->status.current_state;
      const auto pid = status->process_id;
      bool leave = false;
      if (state == svc::kRunning && pid != 0) return {};
      if (state == svc::kStopped && pid == 0) {
        // With the starts used up a stopped service ends the window at once. If it stays stopped,
        // the remaining windows end the same way, without waiting out their 30 seconds.
        if (starts == 3) {
          leave = true;
        } else {
          auto started = ServiceApi::start(service.value());
          if (!started.ok() && started.error().code != platform::win32::kServiceAlreadyRunning) {
            // A refused start ends this window without a pause, and the next window tries again
            // immediately.
            leave = true;
          } else {
            // An already-running answer is counted as a start too.
            ++starts;
          }
        }
      } else if (state != svc::kStartPending && state != svc::kStopPending &&
                 state != svc::kStopped && state != svc::kRunning) {
        return base::fail(pending());
      }
      const auto now = Clock::now();
      if (leave || now >= deadline) break;
      pause_for(service.value(), svc::kRunning,
                std::min<std::chrono::milliseconds>(
                    100ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    }
  }
  return base::fail(pending());
}

// Stops the route service only when it reports zero scopes, then waits up to 90 seconds for its
// process to be gone. A service already stopped skips the query and the stop.
base::Result<void, MigrationError> stop_route_service_before_credentials(
    const ProtectedStoreSnapshot& store) {
  if (auto checked = verify_store_file_identities(store); !checked.ok()) return checked;
  auto manager = open_service_manager();
  if (!manager.ok()) return base::fail(manager.error());
  // The stop right has to be asked for here, since the rights of an ordinary verified open leave
  // it out.
  auto service = open_verified_runtime_service(manager.value(), kRouteServiceKind, svc::kAutoStart,
                                               svc::kSidTypeRestricted, r::kStop);
  if (!service.ok()) return base::fail(service.error());
  auto status = ServiceApi::query_status(service.value());
  if (!status.ok()) return base::fail(pending());
  const auto first = status->status.current_state;
  // A service that is stopped or stopping is not asked for its scopes; only the wait remains.
  if (first != svc::kStopped && first != svc::kStopPending) {
    auto scopes = query_route_service_scopes(store, service.value());
    // A query that fails counts as busy, so the stop is sent only on a clear answer of zero.
    if (!scopes.ok() || scopes.value() != 0) {
      return base::fail(MigrationError::plain(Variant::RouteBusy));
    }
    auto sent = ServiceApi::control(service.value(), svc::kControlStop);
    // Not active means the service ended between the query and the control, which is the wanted
    // outcome; the wait below confirms it.
    if (!sent.ok() && sent.error().code != platform::win32::kServiceNotActive) {
      return base::fail(
          MigrationError::native("ControlService.route_before_credentials", sent.error().code));
    }
  }
  const auto deadline = Clock::now() + 90s;
  for (;;) {
    if (auto checked = verify_store_file_identities(store); !checked.ok()) return checked;
    auto now_status = ServiceApi::query_status(service.value());
    if (!now_status.ok()) return base::fail(pending());
    const auto state = now_status->status.current_state;
    if (state == svc::kStopped && now_status->process_id == 0) return {};
    // Running is tolerated because the status may lag behind the stop just sent. Stopped with a
    // process id still set is not, and ends the wait as pending.
    if (state != svc::kStopPending && state != svc::kRunning) return base::fail(pending());
    const auto now = Clock::now();
    if (now >= deadline) return base::fail(pending());
    pause_for(service.value(), svc::kStopped,
              std::min<std::chrono::milliseconds>(
                  50ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
}

}  // namespace quorvan::migration
