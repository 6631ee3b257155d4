#pragma once

// What keeps a scope's driver grant alive: the game-file fence check, the fence's release, and
// the grant refresh that follows the account session's backend proof, always ending 100 ms
// before the proof and never more than 30 s ahead (`native_grant_budget`).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/scope_status_records.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_control/native_scope_opening.hpp"

namespace quorvan::platform {
struct FenceState;
}

namespace quorvan::v1_client_service {

struct ScopeGrantExtension {
  ScopeInstant deadline{};
  std::uint64_t count = 0;  // grants obtained so far, the opening's included
};

// Each call blocks and runs as a step of the scope's native owner.
class ScopeGrantLease {
 public:
  virtual ~ScopeGrantLease() = default;
  virtual base::Result<ScopeGrantExtension, ServiceError> extend(std::chrono::milliseconds length) = 0;
  virtual base::Result<ScopeGrantStatus, ServiceError> status() = 0;
  // Ends the grant and the scope's registration at the driver.
  virtual base::Result<void, ServiceError> revoke() = 0;
};

// The grant of a scope opened at the driver device, renewed there.
std::shared_ptr<ScopeGrantLease> native_scope_grant_lease(
    std::shared_ptr<v1_gen2_control::NativeDevice> device, v1_gen2_control::NativeScopeGrant grant);

// True when the fence is lost: none is held, or the held one saw its file lost or changed (then
// the scope's fence-lost flag is set too).
bool check_game_file_fence(Gen2Scope& scope);
// Empties the fence slot, closing the fence. Idempotent.
void release_game_file_fence(Gen2Scope& scope);

// The one party told of a scope's game-file events. The fence keeps only a weak reference.
struct GameFileWatcher {
  std::shared_ptr<Gen2Scope> scope;
};

// Stores `watcher` as the fence's only watcher, with what the fence tells it when it breaks:
// "executable fence already authorized" when one was stored before, `FenceBroken` when the fence
// already saw its file lost or changed.
base::Result<void, ServiceError> authorize_fence_watcher(
    platform::FenceState& fence, std::weak_ptr<const void> watcher,
    std::function<void(bool bound_elapsed)> authority = {});

// Blocking: registers the watcher with its scope's fence (`FenceBroken` without one), then posts
// "game_file_device_events_unavailable" when the fence cannot report file events.
base::Result<void, ServiceError> report_game_file_device_events(
    const std::shared_ptr<GameFileWatcher>& watcher);

// The grant length the session's proof deadline allows now (`native_grant_budget`).
base::Result<std::chrono::milliseconds, ServiceError> scope_grant_budget(ScopeInstant proof_deadline);

// The steps below touch the scope's driver objects: each runs only as a step of the scope's
// `native_owner` (queued through `native_owner.steps(pool)`), or where nothing else can reach
// the scope.

// Blocking: extends the scope's grant and, while the scope still routes,
// stores the new deadline and proof instant and publishes the grant count.
base::Result<void, ServiceError> refresh_native_grant(Gen2Scope& scope, ScopeInstant proof_deadline);

// Blocking: the scope opened at the driver (its listener claimed, its
// policy window published) with a first grant as long as the proof allows; the native slots are
// filled and the grant recorded. Each failure carries its start step: "game cancelled before
// listener" / "before publish" / "after publish" (not_ready_or_cancelled), "game executable changed
// while fenced" without a fence (file_validation), the budget's texts and "backend proof ended
// during publication" (backend_deadline), the driver's refusal (publication_publish). The listener
// (address, endpoint handle, nonce) is the caller's.
base::Result<void, ServiceError> publish_application_listener(
    Gen2Scope& scope, const std::shared_ptr<v1_gen2_control::NativeDevice>& device,
    v1_gen2_control::NativeScopeRequest request, ScopeInstant proof_deadline);

// Blocking: the driver's view of the scope's grant; a driver refusal stops the scope (origin
// "status_refused"). The status read does not queue it behind a busy owner (`read_scope_native_status`).
base::Result<ScopeGrantStatus, ServiceError> submit_scope_native_status(Gen2Scope& scope);

// Blocking: the grant revoked at the driver, then the game file let go.
// A grant still in use (Windows error 170) lets the file go too but is reported as a failure.
base::Result<void, ServiceError> release_scope_native_hold(Gen2Scope& scope);

// Blocking: the scope's listener closed, the grant revoked, both native
// slots emptied, the game file let go and "native_retirement_ack" posted. Called once the scope's
// workers are drained.
base::Result<void, ServiceError> retire_scope_native_state(Gen2Scope& scope);

}  // namespace quorvan::v1_client_service
