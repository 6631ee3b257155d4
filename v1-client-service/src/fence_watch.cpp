/*
 * Runs the breaking of a fence: tell the notice, give the other side a grace period to raise the
 * stop signal, then close the handle. The FenceWatch is the state both sides share, guarded by its
 * mutex.
 */
#include "v1_client_service/fence_watch.hpp"

namespace quorvan::v1_client_service {

namespace {

void call_contained(const FenceNotice& notice, bool value) {
  try {
    notice(value);
  } catch (...) {
    // A failing notice must not leave the fence half broken; the watchdog carries on.
  }
}

}  // namespace

void raise_stop_signal(FenceWatch& watch) {
  {
    // Set under the mutex, so a waiter that has just tested the flag cannot miss the wake-up.
    std::lock_guard guard(watch.mutex);
    watch.stop_raised = true;
  }
  watch.flag_condition.notify_all();
  watch.wake_event.set();
}

// Returns the notice only when the grace period ran out without a stop; null means there was
// nobody to tell or the stop came.
std::shared_ptr<const FenceNotice> stop_and_wait_fence(FenceHandle& handle) {
  FenceWatch& watch = *handle.watch;
  std::shared_ptr<const FenceNotice> notice;
  bool let_go = true;
  {
    std::unique_lock guard(watch.mutex);
    watch.fence_breaking = true;
    if (!watch.stop_raised && watch.notice_callback) notice = watch.notice_callback;
  }
  if (notice) {
    // Called without the mutex, so the notice may itself raise the stop signal.
    call_contained(*notice, false);
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock guard(watch.mutex);
    if (watch.grace_period > std::chrono::steady_clock::time_point::max() - now) {
      let_go = watch.stop_raised;  // no representable deadline: decide now
    } else {
      const auto deadline = now + watch.grace_period;
      let_go = watch.flag_condition.wait_until(guard, deadline, [&] { return watch.stop_raised; });
    }
  }
  close_fence_handle(handle);
  if (let_go) return nullptr;
  return notice;
}

void close_fence_handle(FenceHandle& handle) {
  // Makes a second close harmless.
  if (!handle.open) return;
  handle.open = false;
  handle.file = platform::FileHandle{};
  FenceWatch& watch = *handle.watch;
  {
    std::lock_guard guard(watch.mutex);
    watch.handle_closed = true;
    watch.notice_callback.reset();
  }
  watch.flag_condition.notify_all();
}

void native_direct_file_notice(const DirectFileNotice& closure, bool revoke_bound_elapsed) {
  const auto scope = closure.scope.lock();
  if (!revoke_bound_elapsed) {
    // Recorded even when the scope is already gone.
    closure.file_changed->store(true);
    if (scope) scope->post_scope_event("native_direct_file_changed", 0);
  } else if (scope) {
    scope->post_scope_event("native_direct_file_revoke_bound_elapsed", 0);
  }
}

}  // namespace quorvan::v1_client_service
