#include "v1_gen2_control/native_requests.hpp"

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

base::Result<driver::Epn1, IoError> check_epn1_reply(driver::ByteView reply,
                                                     const driver::Id16& nonce) {
  auto decoded = driver::decode_epn1(reply);
  if (!decoded || decoded->nonce != nonce) return base::fail(native_redemption_error());
  return std::move(decoded).value();
}

base::Result<driver::CapabilityRecord, IoError> check_capability_reply(
    driver::ByteView reply, const driver::Id16& expected_driver) {
  auto checked = driver::check_capability(reply, expected_driver);
  if (!checked) return base::fail(native_redemption_error());
  return std::move(checked).value();
}

}  // namespace quorvan::v1_gen2_control
