#pragma once

// The record through which a game-file fence's holder, its watchdog and its device notification
// talk: when Windows wants the file back, the watchdog tells the holder once, waits up to the
// grace period for the holder to let go, and hands the notice back for a second call when it
// did not. The notice is never called with the lock held, and a failing notice stays contained.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "game_file_events.hpp"
#include "platform/model/auto_reset_event.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/files/file_handle.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

// false: the file is about to change; true: the revoke bound has elapsed.
using FenceNotice = std::function<void(bool)>;

struct FenceWatch {
  std::chrono::nanoseconds grace_period = std::chrono::seconds(15);
  // Owns the fields below: the holder's stop, the break and the close are each a job there.
  ScopeLane lane;
  std::shared_ptr<const FenceNotice> notice_callback;
  bool fence_breaking = false;
  bool stop_raised = false;
  bool handle_closed = false;
  bool removal_requested = false;
  platform::AutoResetEvent wake_event;
  // Sent true with `stop_raised`, for the break's bounded wait for the holder to let go.
  base::Broadcast<bool>::Sender stopped{false};
};

struct FenceHandle {
  bool open = true;
  platform::FileHandle file;
  std::shared_ptr<FenceWatch> watch;
};

void raise_stop_signal(FenceWatch& watch);
// The notice back when the holder did not let go in time; the handle is closed in every case.
std::shared_ptr<const FenceNotice> stop_and_wait_fence(FenceHandle& handle);
void close_fence_handle(FenceHandle& handle);

// The notice a native Direct file's fence calls; the scope may be gone by then.
struct DirectFileNotice {
  std::weak_ptr<ScopeReactions> scope;
  std::shared_ptr<std::atomic<bool>> file_changed;
};
void native_direct_file_notice(const DirectFileNotice& closure, bool revoke_bound_elapsed);

// The authority of an executable fence: one party for the fence's whole life, held in the
// fence's one watcher slot, so a Direct lease and a scope's file watcher exclude each other.
// Refusals: "executable fence already authorized" when the slot is taken (also after the first
// authority saw a break), `FenceBroken` when the fence already saw its file lost or changed.
// The fence tells its authority outside its lock; the scope may be gone by then.
//
// The Direct lease's: a change sets `file_changed` and posts "native_direct_file_changed", an
// elapsed revoke bound posts "native_direct_file_revoke_bound_elapsed"; each notifies `wake`.
base::Result<void, ServiceError> authorize_executable_fence(
    const platform::FencedExecutable& fence, std::weak_ptr<Gen2Scope> scope,
    std::shared_ptr<std::atomic<bool>> file_changed, std::shared_ptr<base::Waker> wake);
// The scope's: a change marks the scope's file changed and stops it ("game_file_changed"), an
// elapsed bound marks it and stops it ("game_file_revoke_bound"), each posting its event.
base::Result<void, ServiceError> authorize_executable_fence_for_scope(
    const platform::FencedExecutable& fence, std::weak_ptr<Gen2Scope> scope);

}  // namespace quorvan::v1_client_service
