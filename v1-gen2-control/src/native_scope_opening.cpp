#include "v1_gen2_control/native_scope_opening.hpp"

#include <algorithm>
#include <limits>

#include "driver/native_codes.hpp"
#include "v1_gen2_control/native_requests.hpp"

namespace quorvan::v1_gen2_control {

namespace {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kRequestTimeout{10'000};
constexpr auto kAcknowledgementAge = 5s;
constexpr auto kDeadlineMargin = 100ms;

bool loopback_listener(const api_types::SocketAddress& a) {
  if (a.port == 0) return false;
  if (!a.ip.v6) return a.ip.octets[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return a.ip.octets == one && a.zone == 0;
}

// One request and its acknowledgement: echoed id, success, the expected operation and subject,
// and the opening's driver and service identities.
base::Result<driver::Eak1, IoError> acknowledged(NativeDevice& device, std::uint32_t function,
                                                 const driver::Bytes& request, std::uint64_t id,
                                                 std::uint32_t operation, std::uint64_t subject) {
  auto reply = native_dispatch(*device.dispatcher(), driver::native_code(function), request,
                               driver::kLeastOutputBytes, 0, kRequestTimeout);
  // The send's own failure is handed on, with the driver's code when it has one.
  if (!reply) return base::fail(reply.error().to_io_error());
  auto ack = check_native_reply<driver::Eak1>(*reply, id);
  if (!ack || ack->operation != operation || ack->subject != subject ||
      ack->driver != device.registration->binding_a ||
      ack->service != device.registration->binding_b) {
    return base::fail(native_redemption_error());
  }
  return std::move(ack).value();
}

}  // namespace

base::Result<OpenedNativeScope, IoError> open_native_scope(const std::shared_ptr<NativeDevice>& device,
                                                           const NativeScopeRequest& request) {
  if (!device || !device->registration || request.scope_token == 0 ||
      request.listener_endpoint == 0 ||
      std::all_of(request.listener_nonce.begin(), request.listener_nonce.end(),
                  [](std::uint8_t b) { return b == 0; }) ||
      !loopback_listener(request.listener) || request.grant < 1ms || request.grant > 30s ||
      !native_application_path_ok(request.app) || request.sd.size() < 48 || request.sd.size() > 4096 ||
      request.targets.size() > driver::kMostTargets) {
    return base::fail(native_redemption_error());
  }
  const auto& registration = *device->registration;
  const std::uint8_t family = request.listener.ip.v6 ? 6 : 4;
  if (registration.binding_a == registration.binding_b ||
      (registration.family != 0 && registration.family != family)) {
    return base::fail(native_redemption_error());
  }

  // The listener claim.
  auto id = next_native_request_id(*device);
  if (!id) return base::fail(std::move(id).error());
  const auto started = std::chrono::steady_clock::now();
  driver::Els1 els{*id,
                   request.listener_endpoint,
                   request.listener_nonce,
                   request.listener.ip.octets,
                   request.listener.port,
                   family,
                   request.compartment,
                   request.scope_token};
  auto claimed = acknowledged(*device, driver::function::kListenerLease, driver::encode(els), *id,
                              2, request.scope_token);
  if (!claimed) return base::fail(std::move(claimed).error());
  if (claimed->object == 0 || claimed->sequence != 0 || claimed->granted_ms != 0) {
    return base::fail(native_redemption_error());
  }

  // The policy window of the primary target, with the bindings and the listener record.
  OpenedNativeScope opened;
  opened.listener_generation = claimed->object;
  auto& w = opened.policy;
  w = request.target;
  w.driver = registration.binding_a;
  w.service = registration.binding_b;
  w.scope = request.scope_token;
  w.listener = claimed->object;
  w.listener_nonce = request.listener_nonce;
  w.listener_endpoint = request.listener_endpoint;
  w.listening_local = request.listener.ip.octets;
  w.listening_local_port = request.listener.port;
  w.listening_family = family;
  w.listening_compartment = request.compartment;
  if (w.policy == 0) return base::fail(native_redemption_error());

  if (!request.targets.empty()) {
    auto tid = next_native_request_id(*device);
    if (!tid) return base::fail(std::move(tid).error());
    driver::Ept1 targets{*tid, w, request.targets};
    for (auto& t : targets.targets) t.compartment = request.compartment;
    auto named = acknowledged(*device, driver::function::kScopeTargets, driver::encode(targets),
                              *tid, 6, request.scope_token);
    if (!named) return base::fail(std::move(named).error());
    if (named->object != w.policy || named->sequence != 0 || named->granted_ms != 0) {
      return base::fail(native_redemption_error());
    }
    opened.targets = std::move(targets.targets);
  }

  auto pid = next_native_request_id(*device);
  if (!pid) return base::fail(std::move(pid).error());
  const auto grant_ms = static_cast<std::uint32_t>(request.grant.count());
  const auto sent = std::chrono::steady_clock::now();
  auto published = acknowledged(*device, driver::function::kScopePublish,
                                driver::encode(driver::Epp1{*pid, w, grant_ms, request.app,
                                                            request.sd}),
                                *pid, 3, request.scope_token);
  if (!published) return base::fail(std::move(published).error());
  if (published->object != w.policy || published->sequence != 1 || published->granted_ms < 1 ||
      published->granted_ms > grant_ms) {
    return base::fail(native_redemption_error());
  }
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = now - sent;
  if (elapsed > kAcknowledgementAge) return base::fail(native_redemption_error());
  const auto from_ack =
      now + std::chrono::milliseconds(published->granted_ms) - elapsed - kDeadlineMargin;
  opened.grant_deadline = std::min(started + request.grant, from_ack);
  if (opened.grant_deadline <= now) return base::fail(native_redemption_error());
  return opened;
}

NativeScopeGrant native_scope_grant(std::uint64_t scope_token, const OpenedNativeScope& opened) {
  NativeScopeGrant grant;
  grant.scope_token = scope_token;
  grant.policy = opened.policy.policy;
  grant.sequence = opened.grant_sequence;
  grant.deadline = opened.grant_deadline;
  return grant;
}

base::Result<std::chrono::nanoseconds, IoError> renew_native_scope_grant(
    const std::shared_ptr<NativeDevice>& device, NativeScopeGrant& grant,
    std::chrono::nanoseconds length) {
  auto renewed = [&]() -> base::Result<std::chrono::nanoseconds, IoError> {
    const auto start = std::chrono::steady_clock::now();
    if (!device || !device->registration || !device->dispatcher() || grant.closed ||
        grant.deadline <= start ||
        read_native_dispatcher_stopped(*device->dispatcher())) {
      return base::fail(native_redemption_error());
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(length);
    if (ms != length || ms < 1ms || ms > 30s) return base::fail(native_redemption_error());
    if (grant.sequence < 1 || grant.sequence == std::numeric_limits<std::uint64_t>::max() ||
        grant.scope_token == 0) {
      return base::fail(native_redemption_error());
    }
    auto id = next_native_request_id(*device);
    if (!id) return base::fail(std::move(id).error());
    const auto requested = static_cast<std::uint32_t>(ms.count());
    const auto sent = std::chrono::steady_clock::now();
    auto ack = acknowledged(*device, driver::function::kGrantRefresh,
                            driver::encode(driver::Egr1{*id, grant.scope_token, grant.sequence,
                                                        requested}),
                            *id, 3, grant.scope_token);
    if (!ack) return base::fail(std::move(ack).error());
    if (ack->object != grant.policy || ack->sequence != grant.sequence + 1 ||
        ack->granted_ms < 1 || ack->granted_ms > requested) {
      return base::fail(native_redemption_error());
    }
    const auto now = std::chrono::steady_clock::now();
    if (grant.deadline <= now) return base::fail(native_redemption_error());
    const auto elapsed = now - sent;
    if (elapsed > kAcknowledgementAge) return base::fail(native_redemption_error());
    const auto deadline =
        now + std::chrono::milliseconds(ack->granted_ms) - elapsed - kDeadlineMargin;
    if (deadline <= now || deadline <= grant.deadline) return base::fail(native_redemption_error());
    grant.deadline = deadline;
    grant.sequence += 1;
    return std::chrono::nanoseconds(deadline - now);
  }();
  if (!renewed) grant.closed = true;
  return renewed;
}

base::Result<NativeScopeGrantStatus, IoError> query_native_scope_grant_status(
    const std::shared_ptr<NativeDevice>& device, NativeScopeGrant& grant) {
  auto status = [&]() -> base::Result<NativeScopeGrantStatus, IoError> {
    if (!device || !device->registration || !device->dispatcher() || grant.closed ||
        grant.released || grant.scope_token == 0 ||
        grant.deadline <= std::chrono::steady_clock::now() ||
        read_native_dispatcher_stopped(*device->dispatcher())) {
      return base::fail(native_redemption_error());
    }
    auto id = next_native_request_id(*device);
    if (!id) return base::fail(std::move(id).error());
    const auto sent = std::chrono::steady_clock::now();
    auto ack = acknowledged(
        *device, driver::function::kScopeStatus,
        driver::encode(driver::ScopeRecord{driver::ScopeRecordKind::status, *id, grant.scope_token}),
        *id, 5, grant.scope_token);
    if (!ack) return base::fail(std::move(ack).error());
    if (ack->object != grant.policy || ack->sequence != grant.sequence || ack->granted_ms < 1 ||
        ack->granted_ms > 30000) {
      return base::fail(native_redemption_error());
    }
    const auto now = std::chrono::steady_clock::now();
    const auto reported = sent + std::chrono::milliseconds(ack->granted_ms);
    const auto deadline = std::min(grant.deadline, reported);
    if (deadline <= now) return base::fail(native_redemption_error());
    grant.deadline = deadline;
    return NativeScopeGrantStatus{grant.scope_token, grant.policy, grant.sequence, deadline};
  }();
  if (!status) grant.closed = true;
  return status;
}

base::Result<void, IoError> revoke_native_scope_grant(const std::shared_ptr<NativeDevice>& device,
                                                      NativeScopeGrant& grant) {
  grant.closed = true;
  if (grant.released) return {};
  if (!device || !device->registration || !device->dispatcher()) {
    return base::fail(native_redemption_error());
  }
  auto id = next_native_request_id(*device);
  if (!id) return base::fail(std::move(id).error());
  if (grant.scope_token == 0) return base::fail(native_redemption_error());
  auto ack = acknowledged(
      *device, driver::function::kScopeRevoke,
      driver::encode(driver::ScopeRecord{driver::ScopeRecordKind::revoke, *id, grant.scope_token}),
      *id, 4, grant.scope_token);
  if (!ack) return base::fail(std::move(ack).error());
  if (ack->object != grant.policy || ack->sequence != 0 || ack->granted_ms != 0) {
    return base::fail(native_redemption_error());
  }
  grant.released = true;
  return {};
}

}  // namespace quorvan::v1_gen2_control
