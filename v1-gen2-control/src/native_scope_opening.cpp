#include "v1_gen2_control/native_scope_opening.hpp"

#include <algorithm>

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

bool app_path_ok(const std::vector<std::uint8_t>& app) {
  if (app.size() < 4 || app.size() > 4096 || app.size() % 2 != 0) return false;
  if (app[0] != '\\' || app[1] != 0) return false;
  const std::size_t units = app.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const bool nul = app[2 * i] == 0 && app[2 * i + 1] == 0;
    if (nul != (i + 1 == units)) return false;
  }
  return true;
}

// One request and its acknowledgement: echoed id, success, the expected operation and subject,
// and the opening's driver and service identities.
base::Result<driver::Eak1, IoError> acknowledged(NativeDevice& device, std::uint32_t function,
                                                 const driver::Bytes& request, std::uint64_t id,
                                                 std::uint32_t operation, std::uint64_t subject) {
  auto reply = native_dispatch(*device.dispatcher(), driver::native_code(function), request,
                               driver::kLeastOutputBytes, 0, kRequestTimeout);
  if (!reply) return base::fail(native_redemption_error());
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
      !app_path_ok(request.app) || request.sd.size() < 48 || request.sd.size() > 4096) {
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

}  // namespace quorvan::v1_gen2_control
