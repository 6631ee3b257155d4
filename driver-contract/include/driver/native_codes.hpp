#pragma once

// The device-control contract between the route service, the recovery tool and the driver:
// device name, functions and their codes, the size classes checked before a record is read, the
// driver's internal result numbers and how they surface as request statuses.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvan::driver {

inline constexpr std::string_view kDeviceName = "\\\\.\\QuorvanWfpV1Gen2";
// The driver's service name: the source the System event log shows its error-log entries under.
inline constexpr std::string_view kServiceName = "QuorvanWfpV1Gen2";

// Device type 0x12 (network), read and write access, buffered method.
inline constexpr std::uint32_t kCodeBase = 0x12C000;
constexpr std::uint32_t native_code(std::uint32_t function) {
  return kCodeBase + 4 * function;
}

namespace function {
inline constexpr std::uint32_t kHandshake = 0x840;        // EPH1 → EPN1
inline constexpr std::uint32_t kRedeem = 0x841;           // ERQ1 → ERA1
inline constexpr std::uint32_t kEndpointQuery = 0x842;    // EQL1 → ERA1
inline constexpr std::uint32_t kServiceBinding = 0x843;   // ESB1 → EAK1
inline constexpr std::uint32_t kListenerLease = 0x844;    // ELS1 → EAK1
inline constexpr std::uint32_t kScopePublish = 0x845;     // EPP1 → EAK1
inline constexpr std::uint32_t kGrantRefresh = 0x846;     // EGR1 → EAK1
inline constexpr std::uint32_t kScopeRevoke = 0x847;      // ERV1 → EAK1
inline constexpr std::uint32_t kLeaseRenewal = 0x848;     // ERN1 → ERA1
inline constexpr std::uint32_t kUdpRead = 0x849;          // EUR1 → EUD1..3 or EUA1
inline constexpr std::uint32_t kUdpInject = 0x84A;        // EUI1..3 → EUA1
inline constexpr std::uint32_t kScopeStatus = 0x84B;      // EGS1 → EAK1
inline constexpr std::uint32_t kEndpointRefresh = 0x84C;  // EGF1 → ERA1
inline constexpr std::uint32_t kBindingEpoch = 0x84D;     // EBQ1 → EBR1
inline constexpr std::uint32_t kScopeTargets = 0x84E;     // EPT1 → EAK1
inline constexpr std::uint32_t kRecoveryFence = 0x84F;    // EFS/EFQ → EFR2
inline constexpr std::uint32_t kUdpTargets = 0x850;       // EUS1..3 → EUT1..3
inline constexpr std::uint32_t kDiagnostics = 0x851;      // EQT2 → EQR2
inline constexpr std::uint32_t kBindingProof = 0x852;     // PBQ1 → PBR1
inline constexpr std::uint32_t kBootQuery = 0x853;        // KBQ1 → EKB1
inline constexpr std::uint32_t kAdmission = 0x854;        // GAI1 → GAS1, GAR1, GAE1, EAK1
inline constexpr std::uint32_t kCapability = 0xA01;       // no input → capability record
}  // namespace function

// The function of a code whose device type, access and method bits follow the formula; none for
// any other code.
std::optional<std::uint32_t> code_function(std::uint32_t code);
// A served function: 0x840 to 0x854 or 0xA01.
bool is_served_function(std::uint32_t function);
// The UDP module's functions, whose sizes the module bounds itself.
bool is_udp_function(std::uint32_t function);

// Size classes applied before any record is read.
inline constexpr std::uint32_t kMostNativeBytes = 8560;
inline constexpr std::uint32_t kMostCapabilityBytes = 0x200000;
inline constexpr std::uint32_t kLeastOutputBytes = 96;
inline constexpr std::uint32_t kLeaseReplyBytes = 512;
inline constexpr std::uint32_t kLeastDiagnosticsOutput = 128;
inline constexpr std::uint32_t kMostDiagnosticsOutput = 4736;
inline constexpr std::uint32_t kProofReplyBytes = 128;
inline constexpr std::uint32_t kAdmissionStatusBytes = 64;        // action 9
inline constexpr std::uint32_t kAdmissionRefusalsBytes = 2112;    // action 10
inline constexpr std::uint32_t kAdmissionEnumerationBytes = 224;  // action 7
inline constexpr std::uint32_t kRecoveryReplyBytes = 208;

// The bounds the UDP module applies to its own functions.
inline constexpr std::uint32_t kMostUdpBytes = 65795;
inline constexpr std::uint32_t kLeastUdpInjectOutput = 32;
inline constexpr std::uint32_t kLeastUdpReadOutputV4 = 256;
inline constexpr std::uint32_t kLeastUdpReadOutputV6 = 288;

// The size class of a native request: true when input and output sizes are acceptable for the
// function before its record is read (for 0x854 `admission_action` is the GAI1 action, when the
// input holds one).
bool size_class_allows(std::uint32_t function, std::uint32_t input_bytes,
                       std::uint32_t output_bytes, std::optional<std::uint32_t> admission_action);

// Internal result numbers of the driver's handlers; replies never carry them.
namespace result {
inline constexpr std::uint32_t G2_OK = 0;
inline constexpr std::uint32_t kInvalid = 1;
inline constexpr std::uint32_t G2_NOT_FOUND = 6;
inline constexpr std::uint32_t G2_NOT_VERIFIED = 7;
inline constexpr std::uint32_t G2_LIMIT = 8;
inline constexpr std::uint32_t G2_CONFLICT = 9;
inline constexpr std::uint32_t kExpired = 10;
inline constexpr std::uint32_t kUnsupported = 11;
// The endpoint engine gives the same number to an address it refuses.
inline constexpr std::uint32_t kRefusedAddress = 11;
inline constexpr std::uint32_t G2B_DRAIN_PENDING = 0x10001;
inline constexpr std::uint32_t G2C_OWNER_PENDING = 0x10002;
inline constexpr std::uint32_t G2A_BARRIER_PENDING = 0x10003;
inline constexpr std::uint32_t G2A_ROUTE_DECLINED = 0x10004;
inline constexpr std::uint32_t G2U_ADMISSION_DECLINED = G2A_ROUTE_DECLINED;
}  // namespace result

// Request statuses.
namespace status {
inline constexpr std::uint32_t STATUS_SUCCESS = 0x00000000;
inline constexpr std::uint32_t STATUS_PENDING = 0x00000103;
inline constexpr std::uint32_t STATUS_DEVICE_BUSY = 0x80000011;
inline constexpr std::uint32_t STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr std::uint32_t STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
inline constexpr std::uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr std::uint32_t STATUS_DELETE_PENDING = 0xC0000056;
inline constexpr std::uint32_t STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr std::uint32_t STATUS_DEVICE_NOT_READY = 0xC00000A3;
inline constexpr std::uint32_t STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr std::uint32_t STATUS_CANCELLED = 0xC0000120;
inline constexpr std::uint32_t STATUS_INVALID_BUFFER_SIZE = 0xC0000206;
inline constexpr std::uint32_t STATUS_RETRY = 0xC000022D;
inline constexpr std::uint32_t STATUS_DEVICE_REMOVED = 0xC00002B6;
}  // namespace status

// The status a handler's result number completes its request with: success for G2_OK; the three
// pending results for the functions they belong to (drain pending: busy; owner pending: not ready
// for the service binding; barrier pending: retry for admission); every other result access
// denied, or device removed once the coordinator has stopped (never for the service binding).
std::uint32_t request_status(std::uint32_t function, std::uint32_t handler_result,
                             bool coordinator_stopped);

// What the admission coordinator's routing report carries of a refused request: the GAI1
// request id (u64 at 8) and action (u32 at 16) when the function is 0x854 and the input holds a
// whole 192-byte header, otherwise zeros.
struct RoutingReport {
  std::uint64_t request_id = 0;
  std::uint32_t action = 0;
};
RoutingReport routing_report_fields(std::uint32_t function, const std::uint8_t* input,
                                    std::uint32_t input_bytes);

// Steps and kinds of the admission coordinator's dispatch reports.
namespace admission_step {
inline constexpr std::uint32_t G2A_STEP_DISPATCH_SHAPE = 0x0B01;
inline constexpr std::uint32_t G2A_STEP_DISPATCH_OWNER_PRE = 0x0B02;
inline constexpr std::uint32_t G2A_STEP_DISPATCH_POLICY_SIZE = 0x0B03;
inline constexpr std::uint32_t G2A_STEP_DISPATCH_RECOVERY_RELEASE = 0x0B04;
inline constexpr std::uint32_t G2A_STEP_DISPATCH_OWNER_POST = 0x0B05;
inline constexpr std::uint32_t kRoutingNotRouteOwner = 0x0B06;
inline constexpr std::uint32_t kRoutingFenced = 0x0B07;
inline constexpr std::uint32_t kRoutingNotRecoveryOwner = 0x0B08;
inline constexpr std::uint32_t G2A_STEP_UNLOAD_DEADLINE = 0x0D01;
inline constexpr std::uint32_t G2A_STEP_UNLOAD_MANAGEMENT_ABANDONED = 0x0D02;
inline constexpr std::uint32_t G2A_STEP_UNLOAD_RETIRED_PENDING = 0x0D03;
inline constexpr std::uint32_t G2A_STEP_UNLOAD_STALE_CONTEXT = 0x0D04;
inline constexpr std::uint32_t G2A_KIND_CALL_FAILED = 1;
inline constexpr std::uint32_t G2A_KIND_VALUE_REFUSED = 2;
inline constexpr std::uint32_t G2A_KIND_STATE_REFUSED = 3;
inline constexpr std::uint32_t G2A_KIND_PREFILTER = 4;
inline constexpr std::uint32_t G2A_KIND_OWNER_LOST = 5;
}  // namespace admission_step

}  // namespace quorvan::driver
