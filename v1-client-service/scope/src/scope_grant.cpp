#include "v1_client_service/scope_grant.hpp"

#include "platform/model/device_channel.hpp"
#include "platform/processes/executable_identity.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/scope_route_binding.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_client_service/shared_routines.hpp"
#include "v1_gen2_control/native_udp_service.hpp"

namespace quorvan::v1_client_service {

namespace {

ScopeInstant now() { return std::chrono::steady_clock::now(); }

class NativeScopeGrantLease final : public ScopeGrantLease {
 public:
  NativeScopeGrantLease(std::shared_ptr<v1_gen2_control::NativeDevice> device,
                        v1_gen2_control::NativeScopeGrant grant)
      : device_(std::move(device)), grant_(grant) {}

  base::Result<ScopeGrantExtension, ServiceError> extend(std::chrono::milliseconds length) override {
    auto renewed = v1_gen2_control::renew_native_scope_grant(device_, grant_, length);
    if (!renewed) return base::fail(ServiceError::of(renewed.error()));
    return ScopeGrantExtension{grant_.deadline, grant_.sequence};
  }

  base::Result<ScopeGrantStatus, ServiceError> status() override {
    auto status = v1_gen2_control::query_native_scope_grant_status(device_, grant_);
    if (!status) return base::fail(ServiceError::of(status.error()));
    return ScopeGrantStatus{status->scope_token, status->policy, status->sequence,
                            status->deadline};
  }

  base::Result<void, ServiceError> revoke() override {
    // Under a native epoch that is over (the device removed, or its dispatcher stopped) nothing
    // of the grant is left to revoke: it is answered as the removed device would answer it, so
    // that the scope's retirement ends instead of trying until it is abandoned.
    if (v1_gen2_control::read_native_epoch_ended(*device_->dispatcher())) {
      return base::fail(ServiceError::of(
          v1_gen2_control::IoError::windows(platform::device_error::kDeviceRemoved)));
    }
    auto revoked = v1_gen2_control::revoke_native_scope_grant(device_, grant_);
    if (!revoked) return base::fail(ServiceError::of(revoked.error()));
    return {};
  }

 private:
  std::shared_ptr<v1_gen2_control::NativeDevice> device_;
  v1_gen2_control::NativeScopeGrant grant_;
};

constexpr std::uint32_t kErrorBusy = 170;



bool busy(const ServiceError& error) {
  const auto* io = error.find_in_chain<IoError>();
  return io && io->windows_error == kErrorBusy;
}

void let_game_file_go(Gen2Scope& scope) {
  scope.game_file_released.send(true);
  release_game_file_fence(scope);
}

}  // namespace

std::shared_ptr<ScopeGrantLease> native_scope_grant_lease(
    std::shared_ptr<v1_gen2_control::NativeDevice> device, v1_gen2_control::NativeScopeGrant grant) {
  return std::make_shared<NativeScopeGrantLease>(std::move(device), grant);
}

// The budget rule over the session's monotonic proof deadline.
base::Result<std::chrono::milliseconds, ServiceError> scope_grant_budget(ScopeInstant proof_deadline) {
  const auto system_now = std::chrono::system_clock::now();
  const auto left =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(proof_deadline - now());
  return native_grant_budget(system_now + left, system_now);
}

bool check_game_file_fence(Gen2Scope& scope) {
  const auto fence = scope.game_file_fence.borrow();
  if (!fence) return true;
  if (platform::fence_lost_or_changed(*fence)) {
    scope.fence_lost.send(true);
    return true;
  }
  return false;
}

void release_game_file_fence(Gen2Scope& scope) {
  const auto dropped = scope.game_file_fence.borrow();
  scope.game_file_fence.send(nullptr);
  // The handle closes as the last reference goes, here or with the last reader's.
}

base::Result<void, ServiceError> authorize_fence_watcher(
    platform::FenceState& fence, std::weak_ptr<const void> watcher,
    std::function<void(bool bound_elapsed)> authority) {
  std::lock_guard lock(fence.lock);
  if (fence.watcher_registered) {
    return base::fail(ServiceError::message("executable fence already authorized"));
  }
  if (fence.lost || fence.changed) return base::fail(fence_broken_error());
  fence.watcher_registered = true;
  fence.watcher = std::move(watcher);
  fence.authority = std::move(authority);
  return {};
}

base::Result<void, ServiceError> report_game_file_device_events(
    const std::shared_ptr<GameFileWatcher>& watcher) {
  Gen2Scope& scope = *watcher->scope;
  // The fence borrowed stays open until the watcher is authorized, even if the scope lets it go
  // meanwhile.
  const auto fence = scope.game_file_fence.borrow();
  if (!fence) return base::fail(fence_broken_error());
  // No watchdog runs beside the fence here: the file is compared now, so a replacement not yet
  // seen is a broken fence too.
  (void)platform::reverify_fenced_executable(*fence);
  std::weak_ptr<const void> reference = watcher;
  auto authorized = authorize_fence_watcher(*fence->fence, std::move(reference));
  if (!authorized) return authorized;
  if (!scope.game_file_device_events) {
    post_scope_event(scope, "game_file_device_events_unavailable", 0);
  }
  return {};
}

base::Result<void, ServiceError> refresh_native_grant(Gen2Scope& scope, ScopeInstant proof_deadline) {
  if (!scope_live(scope)) {
    return base::fail(ServiceError::message("game stopped before grant refresh"));
  }
  // Queued behind the owner's earlier steps: the scope may have stopped meanwhile.
  if (!scope_live(scope)) {
    return base::fail(ServiceError::message("game stopped while awaiting grant owner"));
  }
  if (check_game_file_fence(scope)) {
    return base::fail(ServiceError::message("game file fence lost before grant refresh"));
  }
  if (!scope.native.native_scope || !scope.native.grant) {
    return base::fail(ServiceError::message("scope unavailable"));
  }
  auto length = scope_grant_budget(proof_deadline);
  if (!length) return base::fail(std::move(length).error());
  auto extended = scope.native.grant->extend(*length);
  if (!extended) return base::fail(std::move(extended).error());
  // The UDP exchange holds a grant of its own from the opening: it moves with the renewal.
  scope.udp_channel.exchange([&](ScopeUdpChannel::Native& channel) {
    if (channel) channel->follow_renewal(extended->deadline, extended->count);
  });
  if (scope_live(scope)) {
    record_scope_grant(scope, extended->deadline, proof_deadline, extended->count);
  }
  return {};
}

base::Result<void, ServiceError> publish_application_listener(
    Gen2Scope& scope, const std::shared_ptr<v1_gen2_control::NativeDevice>& device,
    v1_gen2_control::NativeScopeRequest request, ScopeInstant proof_deadline) {
  auto failed = [](std::string text, Gen2FailureStep step) {
    return base::fail(with_failure_step(ServiceError::message(std::move(text)), step));
  };
  if (!scope_live(scope)) {
    return failed("game cancelled before listener", Gen2FailureStep::not_ready_or_cancelled);
  }
  // Whatever an earlier publication left is replaced.
  scope.native.native_scope.reset();
  scope.native.grant.reset();
  if (!scope_live(scope)) {
    return failed("game cancelled before publish", Gen2FailureStep::not_ready_or_cancelled);
  }
  // The scope routes only while it holds its game file fence.
  if (check_game_file_fence(scope)) return failed(kind_names::kFenceBrokenText, Gen2FailureStep::file_validation);
  auto length = scope_grant_budget(proof_deadline);
  if (!length) return base::fail(with_failure_step(length.error(), Gen2FailureStep::backend_deadline));
  request.scope_token = scope.number;
  request.grant = *length;
  auto opened = v1_gen2_control::open_native_scope(device, request);
  if (!opened) {
    return base::fail(with_failure_step(ServiceError::of(opened.error()),
                                        Gen2FailureStep::publication_publish));
  }
  auto grant = v1_gen2_control::native_scope_grant(scope.number, *opened);
  scope.native.native_scope = std::make_shared<v1_gen2_control::OpenedNativeScope>(*opened);
  scope.native.grant = native_scope_grant_lease(device, grant);
  // A publication planned with relay targets routes by that plan only once the driver's
  // publication is seen to carry it.
  if (!request.targets.empty()) {
    auto bound = bind_route_to_publication(request.targets, *opened);
    if (!bound) return failed(bound.error().message, Gen2FailureStep::routing_bind);
    keep_scope_route_binding(scope, std::move(bound).value());
  }
  const auto at = now();
  if (proof_deadline <= at) {
    return failed("backend proof ended during publication", Gen2FailureStep::backend_deadline);
  }
  if (!scope_live(scope)) {
    return failed("game cancelled after publish", Gen2FailureStep::not_ready_or_cancelled);
  }
  if (opened->grant_deadline <= at) {
    return base::fail(
        with_failure_step(ServiceError::of(v1_gen2_control::native_redemption_error()),
                          Gen2FailureStep::publication_publish));
  }
  record_scope_grant(scope, opened->grant_deadline, proof_deadline, opened->grant_sequence);
  // Connections taken under an earlier publication may fail as this one replaces it.
  mark_scope_recent(scope, at);
  return {};
}

base::Result<ScopeGrantStatus, ServiceError> submit_scope_native_status(Gen2Scope& scope) {
  if (!scope_live(scope)) {
    return base::fail(ServiceError::message("scope stopped before native status submission"));
  }
  if (!scope.native.native_scope || !scope.native.grant) {
    return base::fail(ServiceError::message("native scope unavailable"));
  }
  auto status = scope.native.grant->status();
  if (!status) {
    stop_scope_with_status(
        scope, classify_worker_failure(StopOriginKind::status_refused, StopOperation::none,
                                       status.error(), now()));
    return base::fail(std::move(status).error());
  }
  return std::move(status).value();
}

base::Result<void, ServiceError> release_scope_native_hold(Gen2Scope& scope) {
  // The driver holds one object for the scope and its grant: without a grant nothing is left
  // to revoke there.
  if (!scope.native.native_scope || !scope.native.grant) {
    let_game_file_go(scope);
    return {};
  }
  auto revoked = scope.native.grant->revoke();
  // The file stays fenced until the driver can no longer route for it.
  if (revoked || busy(revoked.error())) let_game_file_go(scope);
  return revoked;
}

base::Result<void, ServiceError> retire_scope_native_state(Gen2Scope& scope) {
  // The driver drains a scope only once its listener is closed, and the workers that accepted
  // on it were drained before: kept to the revoke's success, it would keep the revoke busy.
  scope.native.grant_listener.reset();
  if (scope.native.native_scope && scope.native.grant) {
    auto revoked = scope.native.grant->revoke();
    if (!revoked && !busy(revoked.error())) return revoked;
    let_game_file_go(scope);
    if (!revoked) return revoked;  // busy: tried again by the next attempt
    scope.native.grant.reset();
  }
  if (scope.native.native_scope) {
    let_game_file_go(scope);
    scope.native.native_scope.reset();
  }
  // The scope's UDP channel goes with it: its workers were drained before.
  scope.udp_channel.exchange([](ScopeUdpChannel::Native& channel) {
    if (channel) channel->close();
    channel.reset();
  });
  scope.native_released.send(true);
  post_scope_event(scope, "native_retirement_ack", 0);
  return {};
}

}  // namespace quorvan::v1_client_service
