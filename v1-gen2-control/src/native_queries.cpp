#include "v1_gen2_control/native_queries.hpp"

#include <algorithm>

#include "driver/native_codes.hpp"
#include "platform/security/system_random.hpp"
#include "v1_gen2_control/admission_requests.hpp"
#include "v1_gen2_control/native_requests.hpp"

namespace quorvan::v1_gen2_control {

namespace {

using namespace std::chrono_literals;
namespace fn = driver::function;

constexpr auto kAnswerAge = 5s;
constexpr auto kQueryTimeout = 10s;

bool zero(const driver::Id16& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

base::Result<NativeRegistration, IoError> registration_of(const NativeDevice& device) {
  if (!device.registration) return base::fail(native_redemption_error());
  return *device.registration;
}

// The answer names the service's own binding: both identities non-zero, different, and the
// ones the binding was acknowledged with.
bool names_binding(const driver::Id16& got_driver, const driver::Id16& got_service,
                   const NativeRegistration& binding) {
  return !zero(got_driver) && !zero(got_service) && got_driver != got_service &&
         got_driver == binding.binding_a && got_service == binding.binding_b;
}

struct ChallengeRequest {
  std::uint64_t request_id = 0;
  driver::Id16 nonce{};
  driver::Bytes bytes;
};
base::Result<ChallengeRequest, IoError> challenge_request(NativeDevice& device,
                                                          driver::ChallengeKind kind) {
  auto nonce = native_nonce();
  if (!nonce) return base::fail(std::move(nonce).error());
  auto id = next_native_request_id(device);
  if (!id) return base::fail(std::move(id).error());
  driver::ChallengeRecord record{kind, *id, *nonce};
  return ChallengeRequest{*id, *nonce, driver::encode(record)};
}

}  // namespace

NativeClock system_native_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

base::Result<driver::Id16, IoError> native_nonce() {
  driver::Id16 nonce{};
  if (!platform::fill_system_random(nonce).ok() || zero(nonce)) {
    return base::fail(IoError{IoErrorKind::other, "native nonce entropy", {}});
  }
  return nonce;
}

base::Result<driver::Bytes, IoError> dispatch_fresh(NativeDevice& device, std::uint32_t function,
                                                    driver::ByteView request,
                                                    std::uint64_t reply_bytes,
                                                    std::chrono::milliseconds timeout,
                                                    const NativeClock& clock) {
  const auto sent = clock();
  auto reply = native_dispatch(*device.dispatcher(), driver::native_code(function), request,
                               reply_bytes, 0, timeout);
  if (!reply) return base::fail(reply.error().to_io_error());
  if (clock() - sent > kAnswerAge || read_native_dispatcher_stopped(*device.dispatcher())) {
    return base::fail(native_redemption_error());
  }
  return std::move(reply).value();
}

base::Result<driver::CapabilityRecord, IoError> query_native_status(NativeDevice& device,
                                                                    const NativeClock& clock) {
  auto binding = registration_of(device);
  if (!binding) return base::fail(std::move(binding).error());
  auto reply =
      dispatch_fresh(device, fn::kCapability, {}, driver::kCapabilityBytes, kQueryTimeout, clock);
  if (!reply) return base::fail(std::move(reply).error());
  return check_capability_reply(*reply, binding->binding_a);
}

base::Result<NativeBootAnswer, IoError> query_native_boot(NativeDevice& device,
                                                          const NativeClock& clock) {
  auto binding = registration_of(device);
  if (!binding) return base::fail(std::move(binding).error());
  auto request = challenge_request(device, driver::ChallengeKind::boot);
  if (!request) return base::fail(std::move(request).error());
  auto reply = dispatch_fresh(device, fn::kBootQuery, request->bytes, driver::kEkb1Bytes,
                              kQueryTimeout, clock);
  if (!reply) return base::fail(std::move(reply).error());
  auto answer = check_native_reply<driver::Ekb1>(*reply, request->request_id, request->nonce);
  if (!answer) return base::fail(std::move(answer).error());
  if (!names_binding(answer->driver, answer->service, *binding) || zero(answer->boot_identity) ||
      answer->boot_identity == binding->binding_a || answer->boot_identity == binding->binding_b ||
      answer->now_ms == 0) {
    return base::fail(native_redemption_error());
  }
  return NativeBootAnswer{answer->boot_identity, answer->driver, answer->service,
                          answer->sequence,      answer->now_ms, std::move(reply).value()};
}

base::Result<NativeBootClock, IoError> query_native_boot_clock(NativeDevice& device,
                                                               const NativeClock& clock) {
  auto binding = registration_of(device);
  if (!binding) return base::fail(std::move(binding).error());
  auto request = challenge_request(device, driver::ChallengeKind::binding_epoch);
  if (!request) return base::fail(std::move(request).error());
  auto reply = dispatch_fresh(device, fn::kBindingEpoch, request->bytes, driver::kEbr1Bytes,
                              kQueryTimeout, clock);
  // This query's failed request is not told apart from a refused answer.
  if (!reply) return base::fail(native_redemption_error());
  auto answer = check_native_reply<driver::Ebr1>(*reply, request->request_id, request->nonce);
  if (!answer) return base::fail(std::move(answer).error());
  if (!names_binding(answer->driver, answer->service, *binding) || answer->boot_id == 0 ||
      answer->now_ms == 0) {
    return base::fail(native_redemption_error());
  }
  return NativeBootClock{answer->now_ms, answer->boot_id};
}

base::Result<NativeReadinessProof, IoError> query_native_readiness_proof(NativeDevice& device,
                                                                         const NativeClock& clock) {
  auto binding = registration_of(device);
  if (!binding) return base::fail(std::move(binding).error());
  auto request = challenge_request(device, driver::ChallengeKind::binding_proof);
  if (!request) return base::fail(std::move(request).error());
  auto reply = dispatch_fresh(device, fn::kBindingProof, request->bytes, driver::kPbr1Bytes,
                              kQueryTimeout, clock);
  if (!reply) return base::fail(std::move(reply).error());
  auto proof = read_pbr1(*reply, request->request_id, request->nonce, binding->binding_a,
                         binding->binding_b);
  if (!proof || proof->family != binding->family) return base::fail(native_redemption_error());
  return NativeReadinessProof{std::move(proof).value(), std::move(reply).value()};
}

}  // namespace quorvan::v1_gen2_control
