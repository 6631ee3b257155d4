#pragma once

// The typed kinds the route service puts into its error chains, with their debug renderings and
// display texts, and the failure record that carries a failure's stage out of the service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/quoted.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

// Failure stages; the route service's own run uses 32 to 42.
namespace stage {
inline constexpr std::uint32_t kHostInstallation = 32;
inline constexpr std::uint32_t kHostConfiguration = 33;
inline constexpr std::uint32_t kHostPipe = 34;
inline constexpr std::uint32_t kHostApplications = 35;
inline constexpr std::uint32_t kHostRuntime = 36;
inline constexpr std::uint32_t kHostHandler = 37;
inline constexpr std::uint32_t kHostStartStatus = 38;
inline constexpr std::uint32_t kHostRunningStatus = 39;
inline constexpr std::uint32_t kHostStopStatus = 40;
inline constexpr std::uint32_t kHostFinalStatus = 41;
inline constexpr std::uint32_t kHostRun = 42;
}  // namespace stage

// The stage's name; empty for 19 to 31 and for any number without one.
std::string_view stage_name(std::uint32_t stage);

enum class FailureKind : std::uint8_t {
  Refused = 0,
  Persistence = 1,
  Native = 2,
  Cancelled = 3,
  Deadline = 4,
  RetainedDebt = 5,
};
std::string_view failure_kind_name(FailureKind kind);

struct Failure {
  std::uint32_t stage = stage::kHostRun;
  FailureKind kind = FailureKind::Refused;
  std::optional<std::uint32_t> native_code;

  std::string debug() const;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// The bootstrap operation whose step failed, attached as a context.
enum class BootstrapOperation : std::uint8_t {
  CurrentExecutable = 0,
  ApplicationId,
  ApplicationPathValidation,
  ApplicationPathRecheck,
  WfpApplicationId,
  ApplicationPathFinalRecheck,
  ServiceDescriptor,
  DeviceOpen,
  ObserverEnrollment,
  EpochNegotiation,
  PublicContract,
  WorkerJoin,
};
std::string_view bootstrap_operation_name(BootstrapOperation operation);

class BootstrapOperationContext : public ErrorKind {
 public:
  explicit BootstrapOperationContext(BootstrapOperation operation) : operation_(operation) {}
  BootstrapOperation operation() const { return operation_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  BootstrapOperation operation_;
};

// The service failure record.
class HostFailure : public ErrorKind {
 public:
  HostFailure(Failure origin, std::optional<BootstrapOperation> operation,
              std::optional<NativeStatus> ntstatus, ServiceError source)
      : origin_(origin),
        operation_(operation),
        ntstatus_(std::move(ntstatus)),
        source_(std::move(source)) {}
  const Failure& origin() const { return origin_; }
  const std::optional<BootstrapOperation>& operation() const { return operation_; }
  const std::optional<NativeStatus>& ntstatus() const { return ntstatus_; }
  const ServiceError& source() const { return source_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  Failure origin_;
  std::optional<BootstrapOperation> operation_;
  std::optional<NativeStatus> ntstatus_;
  ServiceError source_;
};

// Joins a failed status report to the run failure it follows.
class StatusPublicationFailure : public ErrorKind {
 public:
  StatusPublicationFailure(Failure origin, ServiceError failure)
      : origin_(origin), failure_(std::move(failure)) {}
  const Failure& origin() const { return origin_; }
  const ServiceError& failure() const { return failure_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  Failure origin_;
  ServiceError failure_;
};

// A kind without fields: its name is the debug rendering, its text the display.
template <const char* Name, const char* Text>
class UnitKind : public ErrorKind {
 public:
  std::string display() const override { return Text; }
  std::string debug() const override { return Name; }
};

// A kind with one unnamed value.
class ValueKind : public ErrorKind {
 public:
  ValueKind(std::string name, std::string text, std::string value_debug)
      : name_(std::move(name)), text_(std::move(text)), value_debug_(std::move(value_debug)) {}
  std::string display() const override { return text_; }
  std::string debug() const override { return name_ + "(" + value_debug_ + ")"; }

 private:
  std::string name_;
  std::string text_;
  std::string value_debug_;
};

namespace kind_names {
inline constexpr char kEpochPoisoned[] = "EpochPoisoned";
inline constexpr char kEpochPoisonedText[] = "Gen2 native epoch poisoned; retired (routing off)";
inline constexpr char kPreviousOwnerRetiring[] = "PreviousOwnerRetiring";
inline constexpr char kPreviousOwnerRetiringText[] =
    "previous owner of this application is still retiring";
inline constexpr char kNoSession[] = "NoSession";
inline constexpr char kNoSessionText[] = "no live account session for this logon";
inline constexpr char kGameFilesMissing[] = "GameFilesMissing";
inline constexpr char kGameFilesMissingText[] = "selected game files missing";
inline constexpr char kEnrollmentPending[] = "EnrollmentPending";
inline constexpr char kEnrollmentPendingText[] = "installation identity enrollment pending";
inline constexpr char kRenewalDeferred[] = "RenewalDeferred";
inline constexpr char kRenewalDeferredText[] =
    "installation identity renewal deferred while routing";
inline constexpr char kFenceBroken[] = "FenceBroken";
inline constexpr char kFenceBrokenText[] = "game executable changed while fenced";
inline constexpr char kClockDisagreement[] = "ClockDisagreement";
inline constexpr char kClockDisagreementText[] =
    "control-plane time inconsistent with the previous authority reply";
}  // namespace kind_names

using EpochPoisoned = UnitKind<kind_names::kEpochPoisoned, kind_names::kEpochPoisonedText>;
using PreviousOwnerRetiring =
    UnitKind<kind_names::kPreviousOwnerRetiring, kind_names::kPreviousOwnerRetiringText>;
using NoSession = UnitKind<kind_names::kNoSession, kind_names::kNoSessionText>;
using GameFilesMissing = UnitKind<kind_names::kGameFilesMissing, kind_names::kGameFilesMissingText>;
using EnrollmentPending =
    UnitKind<kind_names::kEnrollmentPending, kind_names::kEnrollmentPendingText>;
using RenewalDeferred = UnitKind<kind_names::kRenewalDeferred, kind_names::kRenewalDeferredText>;
using FenceBroken = UnitKind<kind_names::kFenceBroken, kind_names::kFenceBrokenText>;
// The failure of a start whose game executable changed while fenced: `FenceBroken` over an I/O
// error of kind other with the same text.
ServiceError fence_broken_error();
using AuthorityClockDisagreementKind =
    UnitKind<kind_names::kClockDisagreement, kind_names::kClockDisagreementText>;

// The end reason of a run, for example "completion_observer_ended".
class RunExit : public ErrorKind {
 public:
  explicit RunExit(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string display() const override { return text_; }
  std::string debug() const override { return "RunExit(" + base::quoted(text_) + ")"; }

 private:
  std::string text_;
};

// The installation guard's refusal (its value is the refusal's debug text).
class InstallationFailure : public ValueKind {
 public:
  explicit InstallationFailure(std::string refusal_debug)
      : ValueKind("InstallationFailure", "Gen2 installation guard refused",
                  std::move(refusal_debug)) {}
};

class BarrierPending : public ValueKind {
 public:
  explicit BarrierPending(std::string value_debug)
      : ValueKind("BarrierPending", "previous route of this application is still draining",
                  std::move(value_debug)) {}
};

class EndpointPermitStatus : public ErrorKind {
 public:
  explicit EndpointPermitStatus(std::uint16_t status) : status_(status) {}
  std::uint16_t status() const { return status_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  std::uint16_t status_;
};

class Transient : public ErrorKind {
 public:
  Transient(std::uint64_t retry_after_s, std::string source_debug)
      : retry_after_s_(retry_after_s), source_debug_(std::move(source_debug)) {}
  std::string display() const override { return "authority temporarily unavailable"; }
  std::string debug() const override;

 private:
  std::uint64_t retry_after_s_;
  std::string source_debug_;
};

enum class UdpPlanOutcome : std::uint8_t { StaleUdpPlan = 0, NoEligibleExit = 1 };
std::string_view udp_plan_outcome_name(UdpPlanOutcome outcome);
std::string_view udp_plan_outcome_text(UdpPlanOutcome outcome);

enum class NativeUdpReadError : std::uint8_t {
  ScopeUnavailable = 0,
  LiveReadRefused,
  GrantExpired,
  Request,
  Policy,
  Transport,
  TransportDeadline,
  ReplyAcknowledgement,
  ReplyShape,
  ReplyAuthority,
  CaptureMetadata,
  CaptureChannel,
};
std::string_view native_udp_read_error_name(NativeUdpReadError error);
std::string_view native_udp_read_error_text(NativeUdpReadError error);

// The two enumerations as error kinds.
class UdpPlanOutcomeError : public ErrorKind {
 public:
  explicit UdpPlanOutcomeError(UdpPlanOutcome outcome) : outcome_(outcome) {}
  UdpPlanOutcome outcome() const { return outcome_; }
  std::string display() const override { return std::string(udp_plan_outcome_text(outcome_)); }
  std::string debug() const override { return std::string(udp_plan_outcome_name(outcome_)); }

 private:
  UdpPlanOutcome outcome_;
};

class NativeUdpReadFailure : public ErrorKind {
 public:
  explicit NativeUdpReadFailure(NativeUdpReadError error) : error_(error) {}
  NativeUdpReadError error() const { return error_; }
  std::string display() const override { return std::string(native_udp_read_error_text(error_)); }
  std::string debug() const override { return std::string(native_udp_read_error_name(error_)); }

 private:
  NativeUdpReadError error_;
};

// Why a ticket is not currently valid, by the time reference that judged it.
class TicketTimeRefusal : public ErrorKind {
 public:
  enum class Variant : std::uint8_t { NotYetValid, Expired, Uncertain };
  TicketTimeRefusal(Variant variant, std::uint64_t secs, bool control_plane_time)
      : variant_(variant), secs_(secs), control_plane_time_(control_plane_time) {}
  std::string display() const override;
  std::string debug() const override;

 private:
  Variant variant_;
  std::uint64_t secs_;
  bool control_plane_time_;
};

}  // namespace quorvan::v1_client_service
