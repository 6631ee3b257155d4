#include "driver/native_codes.hpp"

#include "base/little_endian.hpp"

namespace quorvan::driver {

std::optional<std::uint32_t> code_function(std::uint32_t code) {
  // Device type 0x12 in bits 16..31, access read|write (3) in bits 14..15, method buffered (0).
  if ((code & 0xFFFFC003u) != kCodeBase) return std::nullopt;
  return (code >> 2) & 0xFFFu;
}

bool is_served_function(std::uint32_t function) {
  return (function >= 0x840 && function <= 0x854) || function == function::kCapability;
}

bool is_udp_function(std::uint32_t function) {
  return function == function::kUdpRead || function == function::kUdpInject ||
         function == function::kUdpTargets;
}

bool size_class_allows(std::uint32_t function, std::uint32_t input_bytes,
                       std::uint32_t output_bytes, std::optional<std::uint32_t> admission_action) {
  if (function == function::kCapability) {
    // The query carries no input: any input at all is refused, not only one above the 2 MiB cap.
    return input_bytes == 0 && output_bytes <= kMostCapabilityBytes && output_bytes >= 72;
  }
  if (is_udp_function(function)) {
    return input_bytes <= kMostUdpBytes && output_bytes <= kMostUdpBytes &&
           (function != function::kUdpInject || output_bytes >= kLeastUdpInjectOutput);
  }
  if (!is_served_function(function)) return false;
  if (input_bytes > kMostNativeBytes || output_bytes > kMostNativeBytes) return false;
  switch (function) {
    case function::kRedeem:
    case function::kEndpointQuery:
    case function::kLeaseRenewal:
    case function::kEndpointRefresh:
      return output_bytes >= kLeaseReplyBytes;
    case function::kDiagnostics:
      return output_bytes >= kLeastDiagnosticsOutput && output_bytes <= kMostDiagnosticsOutput;
    case function::kBindingProof:
    case function::kBootQuery:
      return output_bytes == kProofReplyBytes;
    case function::kRecoveryFence:
      return output_bytes >= kRecoveryReplyBytes;
    case function::kAdmission:
      if (admission_action == 9u) return output_bytes == kAdmissionStatusBytes;
      if (admission_action == 10u) return output_bytes == kAdmissionRefusalsBytes;
      if (admission_action == 7u) return output_bytes >= kAdmissionEnumerationBytes;
      return output_bytes >= kLeastOutputBytes;
    default:
      return output_bytes >= kLeastOutputBytes;
  }
}

std::uint32_t request_status(std::uint32_t function, std::uint32_t handler_result,
                             bool coordinator_stopped) {
  if (handler_result == result::G2_OK) return status::STATUS_SUCCESS;
  if (coordinator_stopped && function != function::kServiceBinding) {
    return status::STATUS_DEVICE_REMOVED;
  }
  if (handler_result == result::G2B_DRAIN_PENDING) return status::STATUS_DEVICE_BUSY;
  if (handler_result == result::G2C_OWNER_PENDING && function == function::kServiceBinding) {
    return status::STATUS_DEVICE_NOT_READY;
  }
  if (handler_result == result::G2A_BARRIER_PENDING && function == function::kAdmission) {
    return status::STATUS_RETRY;
  }
  return status::STATUS_ACCESS_DENIED;
}

RoutingReport routing_report_fields(std::uint32_t function, const std::uint8_t* input,
                                    std::uint32_t input_bytes) {
  RoutingReport report;
  if (function != function::kAdmission || input == nullptr || input_bytes < 192) return report;
  report.request_id = base::load_le<std::uint64_t>(input + 8);
  report.action = base::load_le<std::uint32_t>(input + 16);
  return report;
}

}  // namespace quorvan::driver
