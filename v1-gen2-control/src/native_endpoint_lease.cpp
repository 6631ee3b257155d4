#include "v1_gen2_control/native_endpoint_lease.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "driver/native_codes.hpp"
#include "platform/security/crypto.hpp"
#include "platform/security/system_random.hpp"
#include "v1_gen2_control/native_requests.hpp"

namespace quorvan::v1_gen2_control {

namespace {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kNativeRequestTimeout{10'000};
constexpr std::chrono::milliseconds kRedemptionBound{5'000};
constexpr std::size_t kLeasePrefixBytes = 376;
constexpr std::size_t kLeaseSuffixBytes = 64;

bool carries_family(std::uint8_t family, const api_types::SocketAddress& address) {
  return (family == 4 && !address.ip.v6) || (family == 6 && address.ip.v6);
}

driver::Address to_address(const api_types::SocketAddress& address) {
  return address.ip.octets;
}

base::Result<std::vector<std::uint8_t>, IoError> dispatch(NativeDevice& device,
                                                          std::uint32_t function,
                                                          const driver::Bytes& request,
                                                          std::chrono::milliseconds timeout) {
  auto reply = native_dispatch(*device.dispatcher(), driver::native_code(function), request,
                               driver::kEra1Bytes, 0, timeout);
  if (!reply) return base::fail(native_redemption_error());
  return std::move(reply).value();
}

base::Result<driver::Bytes, IoError> lease_request(NativeEndpointLease& lease,
                                                   driver::LeaseRecordKind kind) {
  auto id = next_native_request_id(*lease.device);
  if (!id) return base::fail(std::move(id).error());
  lease.last_request = *id;
  return driver::encode(driver::LeaseRecord{kind, *id, lease.candidate.receipt, lease.sequence,
                                            lease.expected.proxy_endpoint,
                                            lease.expected.peer_endpoint});
}

std::optional<NativeInstant> deadline_after(std::chrono::nanoseconds lease,
                                            NativeInstant sent) {
  const auto remaining = driver::lease_remaining(lease, std::chrono::steady_clock::now() - sent);
  if (!remaining) return std::nullopt;
  return std::chrono::steady_clock::now() + *remaining;
}

}  // namespace

base::Result<NativeEndpointLease, IoError> redeem_native_endpoint(
    const std::shared_ptr<NativeDevice>& device, const RedemptionRequest& request) {
  const auto& candidate = request.candidate;
  if (!device || !device->registration || std::chrono::steady_clock::now() >= request.deadline) {
    return base::fail(native_redemption_error());
  }
  const auto& registration = *device->registration;
  if (candidate.driver != registration.binding_a || candidate.service != registration.binding_b ||
      (registration.family != 0 && registration.family != candidate.family) ||
      !carries_family(candidate.family, request.destination) ||
      driver::policy_window_digest(request.policy) != candidate.policy_window_digest) {
    return base::fail(native_redemption_error());
  }
  std::array<std::uint8_t, 32> values{};
  if (!platform::fill_system_random(values)) return base::fail(native_redemption_error());
  driver::Erq1 erq;
  const auto encoded_candidate = driver::encode(candidate);
  std::copy(encoded_candidate.begin(), encoded_candidate.end(), erq.candidate.begin());
  erq.proxy_endpoint = request.proxy_endpoint;
  erq.peer_endpoint = request.peer_endpoint;
  std::copy_n(values.begin(), 16, erq.redemption_value_a.begin());
  std::copy_n(values.begin() + 16, 16, erq.redemption_value_b.begin());
  // The third value is the listener's nonce, which the scope's policy window carries.
  erq.redemption_value_c = request.policy.listener_nonce;
  erq.ingress_remote = to_address(request.destination);
  erq.ingress_remote_port = request.destination.port;
  erq.family = candidate.family;
  erq.proxy_local = to_address(request.accepted_local);
  erq.proxy_local_port = request.accepted_local.port;
  erq.proxy_remote = to_address(request.accepted_peer);
  erq.proxy_remote_port = request.accepted_peer.port;
  auto id = next_native_request_id(*device);
  if (!id) return base::fail(std::move(id).error());
  erq.request_id = *id;
  const auto encoded = driver::encode(erq);

  NativeEndpointLease lease;
  lease.device = device;
  lease.candidate = candidate;
  lease.policy = request.policy;
  lease.targets = request.targets;
  lease.last_request = *id;
  lease.expected.request_id = *id;
  lease.expected.renewal = 1;
  lease.expected.proxy_endpoint = request.proxy_endpoint;
  lease.expected.peer_endpoint = request.peer_endpoint;
  lease.expected.redemption_value_a = erq.redemption_value_a;
  lease.expected.redemption_value_b = erq.redemption_value_b;
  lease.expected.redemption_value_c = erq.redemption_value_c;
  lease.expected.ingress = request.destination;
  lease.expected.listener = request.accepted_local;
  lease.expected.source = request.accepted_peer;

  const auto bound = std::min(std::chrono::steady_clock::now() + kRedemptionBound, request.deadline);
  const auto sent = std::chrono::steady_clock::now();
  auto reply = dispatch(*device, driver::function::kRedeem, encoded,
                        std::chrono::duration_cast<std::chrono::milliseconds>(bound - sent));
  if (!reply) return base::fail(std::move(reply).error());
  auto accepted = driver::accept_redemption(*reply, candidate, lease.expected, lease.policy,
                                            lease.targets);
  if (!accepted) return base::fail(native_redemption_error());
  auto deadline = deadline_after(accepted->lease, sent);
  if (!deadline) return base::fail(native_redemption_error());
  lease.deadline = std::min(*deadline, request.deadline);
  lease.record = accepted->binding;
  if (lease.deadline <= std::chrono::steady_clock::now() ||
      read_native_dispatcher_stopped(*device->dispatcher())) {
    return base::fail(native_redemption_error());
  }
  return lease;
}

base::Result<NativeInstant, IoError> live_native_lease_lifetime(const NativeEndpointLease& lease) {
  if (lease.closed || !lease.device || read_native_dispatcher_stopped(*lease.device->dispatcher()) ||
      std::chrono::steady_clock::now() >= lease.deadline) {
    return base::fail(native_redemption_error());
  }
  return lease.deadline;
}

base::Result<std::chrono::nanoseconds, IoError> native_endpoint_remaining(
    const NativeEndpointLease& lease) {
  auto deadline = live_native_lease_lifetime(lease);
  if (!deadline) return base::fail(std::move(deadline).error());
  return *deadline - std::chrono::steady_clock::now();
}

namespace {

// EQL1 and EGF1 are answered alike: the driver's binding as redeemed, with the deadline it now
// allows. Any other record is refused.
base::Result<NativeInstant, IoError> reread_native_endpoint(NativeEndpointLease& lease,
                                                            std::uint32_t function,
                                                            driver::LeaseRecordKind kind) {
  if (auto live = live_native_lease_lifetime(lease); !live) return base::fail(live.error());
  auto request = lease_request(lease, kind);
  if (!request) return base::fail(std::move(request).error());
  const auto sent = std::chrono::steady_clock::now();
  auto reply = dispatch(*lease.device, function, *request, kNativeRequestTimeout);
  if (!reply) return base::fail(std::move(reply).error());
  auto expected = lease.expected;
  expected.request_id = lease.last_request;
  expected.renewal = lease.sequence;
  auto accepted =
      driver::accept_redemption(*reply, lease.candidate, expected, lease.policy, lease.targets);
  if (!accepted || driver::encode(accepted->binding) != driver::encode(lease.record)) {
    return base::fail(native_redemption_error());
  }
  auto deadline = deadline_after(accepted->lease, sent);
  if (!deadline) return base::fail(native_redemption_error());
  return *deadline;
}

}  // namespace

base::Result<std::chrono::nanoseconds, IoError> query_native_endpoint(NativeEndpointLease& lease) {
  auto outcome = [&]() -> base::Result<std::chrono::nanoseconds, IoError> {
    auto deadline =
        reread_native_endpoint(lease, driver::function::kEndpointQuery, driver::LeaseRecordKind::query);
    if (!deadline) return base::fail(std::move(deadline).error());
    lease.deadline = std::min(lease.deadline, *deadline);
    return native_endpoint_remaining(lease);
  }();
  if (!outcome) lease.closed = true;
  return outcome;
}

base::Result<NativeInstant, IoError> refresh_native_endpoint(NativeEndpointLease& lease) {
  auto outcome = reread_native_endpoint(lease, driver::function::kEndpointRefresh,
                                        driver::LeaseRecordKind::refresh);
  if (!outcome) lease.closed = true;
  return outcome;
}

base::Result<std::chrono::nanoseconds, IoError> renew_native_endpoint(NativeEndpointLease& lease) {
  auto outcome = [&]() -> base::Result<std::chrono::nanoseconds, IoError> {
    if (auto live = live_native_lease_lifetime(lease); !live) return base::fail(live.error());
    if (lease.sequence == std::numeric_limits<std::uint64_t>::max()) {
      return base::fail(native_redemption_error());
    }
    auto request = lease_request(lease, driver::LeaseRecordKind::renewal);
    if (!request) return base::fail(std::move(request).error());
    const auto sent = std::chrono::steady_clock::now();
    const auto old_deadline = lease.deadline;
    auto reply = dispatch(*lease.device, driver::function::kLeaseRenewal, *request,
                          kNativeRequestTimeout);
    if (!reply) return base::fail(std::move(reply).error());
    // The sequence moves on with any answer, checked or not; the driver answers a renewal with
    // the sequence it has moved on to.
    ++lease.sequence;
    auto expected = lease.expected;
    expected.request_id = lease.last_request;
    expected.renewal = lease.sequence;
    auto accepted =
        driver::accept_redemption(*reply, lease.candidate, expected, lease.policy, lease.targets);
    if (!accepted || std::chrono::steady_clock::now() >= old_deadline) {
      return base::fail(native_redemption_error());
    }
    const auto old_bytes = driver::encode(lease.record);
    const auto new_bytes = driver::encode(accepted->binding);
    const bool only_lease_moved =
        std::equal(old_bytes.begin(), old_bytes.begin() + kLeasePrefixBytes, new_bytes.begin()) &&
        std::equal(old_bytes.end() - kLeaseSuffixBytes, old_bytes.end(),
                   new_bytes.end() - kLeaseSuffixBytes) &&
        accepted->binding.lease_until > lease.record.lease_until;
    if (!only_lease_moved) return base::fail(native_redemption_error());
    auto deadline = deadline_after(accepted->lease, sent);
    if (!deadline || *deadline <= old_deadline) return base::fail(native_redemption_error());
    lease.record = accepted->binding;
    lease.deadline = *deadline;
    return native_endpoint_remaining(lease);
  }();
  if (!outcome) lease.closed = true;
  return outcome;
}

}  // namespace quorvan::v1_gen2_control
