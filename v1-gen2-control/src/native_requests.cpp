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

template <class Record>
base::Result<Record, IoError> echoing(base::Result<Record, IoError> checked,
                                      const driver::Id16& sent, driver::Id16 Record::*field) {
  if (!checked || (*checked).*field != sent) return base::fail(native_redemption_error());
  return checked;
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

base::Result<driver::Eak1, IoError> check_eak1_reply(driver::ByteView reply,
                                                     std::uint64_t request_id) {
  auto checked = check_native_reply(driver::decode_eak1(reply), request_id);
  if (checked && checked->status != 0) return base::fail(native_redemption_error());
  return checked;
}

base::Result<driver::Era1, IoError> check_era1_reply(driver::ByteView reply,
                                                     std::uint64_t request_id) {
  return check_native_reply(driver::decode_era1(reply), request_id);
}

base::Result<driver::Ebr1, IoError> check_ebr1_reply(driver::ByteView reply,
                                                     std::uint64_t request_id,
                                                     const driver::Id16& challenge) {
  return echoing(check_native_reply(driver::decode_ebr1(reply), request_id), challenge,
                 &driver::Ebr1::challenge);
}

base::Result<driver::Pbr1, IoError> check_pbr1_reply(driver::ByteView reply,
                                                     std::uint64_t request_id,
                                                     const driver::Id16& challenge) {
  return echoing(check_native_reply(driver::decode_pbr1(reply), request_id), challenge,
                 &driver::Pbr1::challenge);
}

base::Result<driver::Ekb1, IoError> check_ekb1_reply(driver::ByteView reply,
                                                     std::uint64_t request_id,
                                                     const driver::Id16& challenge) {
  return echoing(check_native_reply(driver::decode_ekb1(reply), request_id), challenge,
                 &driver::Ekb1::challenge);
}

base::Result<driver::Eqr2, IoError> check_eqr2_reply(driver::ByteView reply,
                                                     std::uint64_t request_id,
                                                     const driver::Id16& session) {
  return echoing(check_native_reply(driver::decode_eqr2(reply), request_id), session,
                 &driver::Eqr2::session);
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
