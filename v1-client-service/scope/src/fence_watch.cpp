#include "fence_watch.hpp"

#include <chrono>

#include "v1_client_service/scope_grant.hpp"

namespace quorvan::v1_client_service {

namespace {

void call_contained(const FenceNotice& notice, bool value) {
  try {
    notice(value);
  } catch (...) {
    // A failing notice must not leave the fence half broken; the watchdog carries on.
  }
}

// A scope's reactions to its game file's events for as long as the scope lives; nothing once
// it has gone.
class LiveScopeReactions final : public ScopeReactions {
 public:
  explicit LiveScopeReactions(std::weak_ptr<Gen2Scope> scope) : scope_(std::move(scope)) {}
  void post_scope_event(std::string_view label, std::uint32_t code) override {
    if (auto scope = scope_.lock()) {
      v1_client_service::post_scope_event(*scope, label, static_cast<std::int32_t>(code));
    }
  }
  void stop_scope_with_status(const StopOrigin& stop) override {
    if (auto scope = scope_.lock()) {
      v1_client_service::stop_scope_with_status(*scope, stop);
    }
  }
  void mark_game_file_changed() override {
    if (auto scope = scope_.lock()) scope->fence_lost.send(true);
  }
  void mark_game_file_revoke_bound() override {
    if (auto scope = scope_.lock()) scope->game_file_revoke_bound.send(true);
  }

 private:
  std::weak_ptr<Gen2Scope> scope_;
};

}  // namespace

base::Result<void, ServiceError> authorize_executable_fence(
    const platform::FencedExecutable& fence, std::weak_ptr<Gen2Scope> scope,
    std::shared_ptr<std::atomic<bool>> file_changed, std::shared_ptr<base::Waker> wake) {
  auto reactions = std::make_shared<LiveScopeReactions>(std::move(scope));
  DirectFileNotice notice{reactions, std::move(file_changed)};
  std::weak_ptr<const void> watcher = reactions;
  return authorize_fence_watcher(
      *fence.fence, std::move(watcher),
      [reactions, notice = std::move(notice), wake = std::move(wake)](bool bound_elapsed) {
        native_direct_file_notice(notice, bound_elapsed);
        if (wake) wake->notify();
      });
}

base::Result<void, ServiceError> authorize_executable_fence_for_scope(
    const platform::FencedExecutable& fence, std::weak_ptr<Gen2Scope> scope) {
  auto reactions = std::make_shared<LiveScopeReactions>(std::move(scope));
  std::weak_ptr<const void> watcher = reactions;
  return authorize_fence_watcher(*fence.fence, std::move(watcher), [reactions](bool bound_elapsed) {
    on_game_file_event(reactions, bound_elapsed, std::chrono::steady_clock::now());
  });
}

void raise_stop_signal(FenceWatch& watch) {
  watch.lane.call([&] {
    watch.stop_raised = true;
    watch.stopped.send(true);
  });
  watch.wake_event.set();
}

std::shared_ptr<const FenceNotice> stop_and_wait_fence(FenceHandle& handle) {
  FenceWatch& watch = *handle.watch;
  bool let_go = true;
  auto notice = watch.lane.call([&]() -> std::shared_ptr<const FenceNotice> {
    watch.fence_breaking = true;
    if (!watch.stop_raised && watch.notice_callback) return watch.notice_callback;
    return nullptr;
  });
  if (notice) {
    call_contained(*notice, false);
    const auto now = std::chrono::steady_clock::now();
    auto stopped = watch.stopped.subscribe();
    if (watch.grace_period > std::chrono::steady_clock::time_point::max() - now) {
      let_go = stopped.borrow();  // no representable deadline: decide now
    } else {
      const auto deadline = now + watch.grace_period;
      while (!(let_go = stopped.borrow_and_update())) {
        if (!stopped.wait_changed_until(deadline)) break;
      }
    }
  }
  close_fence_handle(handle);
  if (let_go) return nullptr;
  return notice;
}

void close_fence_handle(FenceHandle& handle) {
  if (!handle.open) return;
  handle.open = false;
  handle.file = platform::FileHandle{};
  FenceWatch& watch = *handle.watch;
  watch.lane.call([&] {
    watch.handle_closed = true;
    watch.notice_callback.reset();
  });
}

void native_direct_file_notice(const DirectFileNotice& closure, bool revoke_bound_elapsed) {
  const auto scope = closure.scope.lock();
  if (!revoke_bound_elapsed) {
    closure.file_changed->store(true);
    if (scope) scope->post_scope_event("native_direct_file_changed", 0);
  } else if (scope) {
    scope->post_scope_event("native_direct_file_revoke_bound_elapsed", 0);
  }
}

}  // namespace quorvan::v1_client_service
