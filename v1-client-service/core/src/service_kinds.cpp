#include "v1_client_service/service_kinds.hpp"

#include <algorithm>
#include <array>

#include "base/quoted.hpp"

namespace quorvan::v1_client_service {

namespace {

constexpr std::array<std::string_view, 43> kStageNames = {
    "",
    "Arguments",
    "ProtectedState",
    "Profile",
    "Package",
    "Inputs",
    "Challenge",
    "Eligibility",
    "DeviceOpen",
    "DriverQuery",
    "DriverReply",
    "Observation",
    "RecoveryOpen",
    "RecoverySnapshot",
    "RecoveryIntent",
    "RecoveryFence",
    "NativeRemoval",
    "CleanupObservation",
    "RecoveryDebt",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",  // 19 to 31 are not used
    "HostInstallation",
    "HostConfiguration",
    "HostPipe",
    "HostApplications",
    "HostRuntime",
    "HostHandler",
    "HostStartStatus",
    "HostRunningStatus",
    "HostStopStatus",
    "HostFinalStatus",
    "HostRun",
};

constexpr std::array<std::string_view, 12> kBootstrapNames = {
    "CurrentExecutable",      "ApplicationId",    "ApplicationPathValidation",
    "ApplicationPathRecheck", "WfpApplicationId", "ApplicationPathFinalRecheck",
    "ServiceDescriptor",      "DeviceOpen",       "ObserverEnrollment",
    "EpochNegotiation",       "PublicContract",   "WorkerJoin",
};

struct Named {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<Named, 12> kNativeUdpReadErrors = {{
    {"ScopeUnavailable", "scope_unavailable"},
    {"LiveReadRefused", "read_refused_with_live_grant"},
    {"GrantExpired", "grant_expired"},
    {"Request", "read_request"},
    {"Policy", "read_policy"},
    {"Transport", "read_transport"},
    {"TransportDeadline", "read_transport_deadline"},
    {"ReplyAcknowledgement", "reply_acknowledgement"},
    {"ReplyShape", "reply_shape"},
    {"ReplyAuthority", "reply_authority"},
    {"CaptureMetadata", "capture_metadata"},
    {"CaptureChannel", "capture_channel"},
}};

}  // namespace

std::string_view stage_name(std::uint32_t stage) {
  return stage < kStageNames.size() ? kStageNames[stage] : std::string_view();
}

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::Refused:
      return "Refused";
    case FailureKind::Persistence:
      return "Persistence";
    case FailureKind::Native:
      return "Native";
    case FailureKind::Cancelled:
      return "Cancelled";
    case FailureKind::Deadline:
      return "Deadline";
    case FailureKind::RetainedDebt:
      return "RetainedDebt";
  }
  return "";
}

std::string Failure::debug() const {
  return "Failure { stage: " + std::string(stage_name(stage)) +
         ", kind: " + std::string(failure_kind_name(kind)) +
         ", native_code: " + optional_text(native_code) + " }";
}

std::string_view bootstrap_operation_name(BootstrapOperation operation) {
  auto i = static_cast<std::size_t>(operation);
  return i < kBootstrapNames.size() ? kBootstrapNames[i] : std::string_view();
}

std::string BootstrapOperationContext::display() const {
  return "Gen2 bootstrap operation " + std::string(bootstrap_operation_name(operation_));
}

std::string BootstrapOperationContext::debug() const {
  return std::string(bootstrap_operation_name(operation_));
}

std::string HostFailure::display() const {
  return "Gen2 service failure stage=" + std::string(stage_name(origin_.stage)) +
         " kind=" + std::string(failure_kind_name(origin_.kind)) +
         " native=" + optional_text(origin_.native_code);
}

std::string HostFailure::debug() const {
  return "HostFailure { origin: " + origin_.debug() + ", operation: " +
         (operation_ ? "Some(" + std::string(bootstrap_operation_name(*operation_)) + ")"
                     : std::string("None")) +
         ", ntstatus: " + (ntstatus_ ? "Some(" + ntstatus_->debug() + ")" : std::string("None")) +
         ", source: " + source_.debug() + " }";
}

std::string StatusPublicationFailure::display() const {
  return "Gen2 status publication failed stage=" + std::string(stage_name(origin_.stage)) +
         " native=" + optional_text(origin_.native_code);
}

std::string StatusPublicationFailure::debug() const {
  return "StatusPublicationFailure { origin: " + origin_.debug() +
         ", failure: " + failure_.debug() + " }";
}

std::string EndpointPermitStatus::display() const {
  return "endpoint permit HTTP " + std::to_string(status_);
}

std::string EndpointPermitStatus::debug() const {
  return "EndpointPermitStatus(" + std::to_string(status_) + ")";
}

std::string Transient::debug() const {
  return "Transient { retry_after: " + std::to_string(retry_after_s_) +
         ", source: " + source_debug_ + " }";
}

std::string_view udp_plan_outcome_name(UdpPlanOutcome outcome) {
  return outcome == UdpPlanOutcome::StaleUdpPlan ? "StaleUdpPlan" : "NoEligibleExit";
}

std::string_view udp_plan_outcome_text(UdpPlanOutcome outcome) {
  return outcome == UdpPlanOutcome::StaleUdpPlan
             ? "UDP measurements expired with no usable current transport"
             : "no eligible destination exit";
}

std::string_view native_udp_read_error_name(NativeUdpReadError error) {
  auto i = static_cast<std::size_t>(error);
  return i < kNativeUdpReadErrors.size() ? kNativeUdpReadErrors[i].name : std::string_view();
}

std::string_view native_udp_read_error_text(NativeUdpReadError error) {
  auto i = static_cast<std::size_t>(error);
  return i < kNativeUdpReadErrors.size() ? kNativeUdpReadErrors[i].text : std::string_view();
}

std::string TicketTimeRefusal::display() const {
  std::string reference = control_plane_time_ ? "control-plane time" : "this PC's clock";
  std::string out = "ticket not currently valid";
  switch (variant_) {
    case Variant::NotYetValid:
      return out + ": not valid for another " + std::to_string(secs_) + " s by " + reference;
    case Variant::Expired:
      return out + ": expired " + std::to_string(secs_) + " s ago by " + reference;
    case Variant::Uncertain:
      return out + ": validity not certain by " + reference + " (" + std::to_string(secs_) +
             " s short); a new ticket is needed";
  }
  return out;
}

std::string TicketTimeRefusal::debug() const {
  std::string source = control_plane_time_ ? "ControlPlane" : "LocalClock";
  switch (variant_) {
    case Variant::NotYetValid:
      return "NotYetValid { early_secs: " + std::to_string(secs_) + ", source: " + source + " }";
    case Variant::Expired:
      return "Expired { ago_secs: " + std::to_string(secs_) + ", source: " + source + " }";
    case Variant::Uncertain:
      return "Uncertain { short_secs: " + std::to_string(secs_) + ", source: " + source + " }";
  }
  return "";
}

ServiceError fence_broken_error() {
  return ServiceError::of(FenceBroken{},
                          ServiceError::of(IoError::other(kind_names::kFenceBrokenText)));
}

}  // namespace quorvan::v1_client_service
