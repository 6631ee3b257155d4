#include "v1_gen2_control/native_requests.hpp"

#include <algorithm>
#include <array>

namespace quorvan::v1_gen2_control {
namespace {

namespace fn = driver::function;

constexpr std::array kFunctions = {
    NativeFunction{fn::kHandshake, "EPH1", "EPN1", 96},
    NativeFunction{fn::kRedeem, "ERQ1", "ERA1", 512},
    NativeFunction{fn::kEndpointQuery, "EQL1", "ERA1", 512},
    NativeFunction{fn::kServiceBinding, "ESB1", "EAK1", 96},
    NativeFunction{fn::kListenerLease, "ELS1", "EAK1", 96},
    NativeFunction{fn::kScopePublish, "EPP1", "EAK1", 96},
    NativeFunction{fn::kGrantRefresh, "EGR1", "EAK1", 96},
    NativeFunction{fn::kScopeRevoke, "ERV1", "EAK1", 96},
    NativeFunction{fn::kLeaseRenewal, "ERN1", "ERA1", 512},
    NativeFunction{fn::kScopeStatus, "EGS1", "EAK1", 96},
    NativeFunction{fn::kEndpointRefresh, "EGF1", "ERA1", 512},
    NativeFunction{fn::kBindingEpoch, "EBQ1", "EBR1", 96},
    NativeFunction{fn::kScopeTargets, "EPT1", "EAK1", 96},
    NativeFunction{fn::kRecoveryFence, "EFS2 EFQ2", "EFR2", 208},
    NativeFunction{fn::kDiagnostics, "EQT2", "EQR2", 4736},
    NativeFunction{fn::kBindingProof, "PBQ1", "PBR1", 128},
    NativeFunction{fn::kBootQuery, "KBQ1", "EKB1", 128},
    NativeFunction{fn::kAdmission, "GAI1", "GAS1 GAR1 GAE1 EAK1", 96},
    NativeFunction{fn::kCapability, "", "capability", 72},
};

constexpr std::uint32_t kMostGrantMs = 30'000;
// A driver with every capability the service uses, its UDP module included, and its limits.
constexpr std::uint64_t kHandshakeCapabilities = 0x7F;
constexpr std::uint32_t kHandshakeLeaseMs = 10'000;
constexpr std::uint32_t kHandshakeCandidateMs = 5'000;
constexpr std::uint32_t kHandshakeReceipts = 256;

bool identities_sound(const driver::Id16& driver_identity, const driver::Id16& service_identity) {
  const driver::Id16 zero{};
  return driver_identity != zero && service_identity != zero &&
         driver_identity != service_identity;
}

}  // namespace

std::optional<NativeFunction> native_function(std::uint32_t function) {
  for (const auto& entry : kFunctions) {
    if (entry.function == function) return entry;
  }
  return std::nullopt;
}

std::uint32_t admission_reply_bytes(std::uint32_t action) {
  switch (action) {
    case 7:
      return driver::kAdmissionEnumerationBytes;
    case 9:
      return driver::kAdmissionStatusBytes;
    case 10:
      return driver::kAdmissionRefusalsBytes;
    default:
      return driver::kLeastOutputBytes;
  }
}

base::Result<driver::Eak1, IoError> check_native_acknowledgement(
    driver::ByteView reply, const NativeExpectation& e) {
  if (reply.size() != driver::kEak1Bytes || e.request_id == 0) {
    return base::fail(native_redemption_error());
  }
  auto ack = check_native_reply<driver::Eak1>(reply, e.request_id);
  if (!ack) return base::fail(std::move(ack).error());
  if (ack->operation != e.operation || ack->subject != e.subject ||
      ack->sequence != e.sequence) {
    return base::fail(native_redemption_error());
  }
  bool object_ok = false;
  switch (e.object_mode) {
    case 0:
      object_ok = ack->object == 0;
      break;
    case 1:
      object_ok = ack->object != 0;
      break;
    case 2:
      object_ok = e.object != 0 && ack->object == e.object;
      break;
    case 3:
      object_ok = e.object != 0 && (ack->object == 0 || ack->object == e.object);
      break;
    default:
      break;
  }
  const bool granted_ok =
      e.duration_limit == 0
          ? ack->granted_ms == 0
          : ack->granted_ms >= 1 && ack->granted_ms <= std::min<std::uint32_t>(e.duration_limit,
                                                                                kMostGrantMs);
  if (!object_ok || !granted_ok || !identities_sound(ack->driver, ack->service)) {
    return base::fail(native_redemption_error());
  }
  if (e.binding &&
      (ack->driver != e.binding->binding_a || ack->service != e.binding->binding_b)) {
    return base::fail(native_redemption_error());
  }
  return std::move(ack).value();
}

bool native_application_path_ok(driver::ByteView app) {
  if (app.size() < 4 || app.size() > 4096 || app.size() % 2 != 0) return false;
  if ((app[0] != '\\' && app[0] != '/') || app[1] != 0) return false;
  const std::size_t units = app.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const bool nul = app[2 * i] == 0 && app[2 * i + 1] == 0;
    if (nul != (i + 1 == units)) return false;
  }
  return true;
}

base::Result<driver::Bytes, IoError> build_service_binding(NativeDevice& device,
                                                           driver::Esb1 binding) {
  if ((binding.family != 0 && binding.family != 4 && binding.family != 6) ||
      !native_application_path_ok(binding.app) || binding.sd.size() < 48 ||
      binding.sd.size() > 4096) {
    return base::fail(native_redemption_error());
  }
  return build_native_request(device, std::move(binding));
}

base::Result<driver::Epn1, IoError> check_epn1_reply(driver::ByteView reply,
                                                     const driver::Id16& nonce) {
  auto decoded = driver::decode_epn1(reply);
  if (!decoded || decoded->nonce != nonce || decoded->capabilities != kHandshakeCapabilities ||
      !identities_sound(decoded->driver, decoded->service) ||
      decoded->max_lease_ms != kHandshakeLeaseMs ||
      decoded->candidate_ms != kHandshakeCandidateMs ||
      decoded->receipts != kHandshakeReceipts) {
    return base::fail(native_redemption_error());
  }
  return std::move(decoded).value();
}

base::Result<driver::CapabilityRecord, IoError> check_capability_reply(
    driver::ByteView reply, const driver::Id16& expected_driver) {
  auto checked = driver::check_capability(reply, expected_driver);
  if (!checked) return base::fail(native_redemption_error());
  return std::move(checked).value();
}

}  // namespace quorvan::v1_gen2_control
