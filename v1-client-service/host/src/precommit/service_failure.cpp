#include "service_failure.hpp"
#include "platform/files/machine_root.hpp"

#include <array>

namespace quorvan::v1_client_service {

namespace {

constexpr std::array<std::string_view, 11> kPrecommitTags = {
    "RoutePrecommit.CurrentExecutable",  "RoutePrecommit.ApplicationId",
    "RoutePrecommit.ServiceDescriptor",  "RoutePrecommit.DeviceOpen",
    "RoutePrecommit.ObserverEnrollment", "RoutePrecommit.EpochNegotiation",
    "RoutePrecommit.RecoveryImage",      "RoutePrecommit.Sample",
    "RoutePrecommit.InstallationPolicy", "RoutePrecommit.Serve",
    "RoutePrecommit.WorkerJoin",
};

constexpr std::string_view kServeTag = "RoutePrecommit.Serve";

std::optional<std::uint32_t> first_raw_os_error(const ServiceError& error) {
  for (const ErrorKind* link : error.chain()) {
    if (auto* io = kind_as<IoError>(link); io && io->windows_error) {
      return io->windows_error;
    }
  }
  return std::nullopt;
}

std::optional<NativeStatus> first_native_status(const ServiceError& error) {
  for (const ErrorKind* link : error.chain()) {
    if (auto* io = kind_as<IoError>(link); io && io->native_status) {
      return io->native_status;
    }
  }
  return std::nullopt;
}

// The failure of a precommit run as the exit code and the failure text see it.
const MigrationError* find_precommit_failure(const ServiceError& error) {
  if (auto* found = error.find<MigrationError>()) return found;
  if (auto* host = error.find<HostFailure>()) {
    if (auto* found = host->source().find<MigrationError>()) return found;
  }
  return find_migration_error(error);
}

}  // namespace

ServiceError wrap_service_failure(std::uint32_t stage, ServiceError error) {
  if (error.find<HostFailure>() != nullptr) return error;
  std::optional<std::uint32_t> native_code = first_raw_os_error(error);
  if (!native_code) native_code = failure_native_code(error);
  std::optional<BootstrapOperation> operation;
  if (auto* context = error.find<BootstrapOperationContext>()) operation = context->operation();
  std::optional<NativeStatus> ntstatus = first_native_status(error);
  FailureKind kind = native_code || ntstatus ? FailureKind::Native : FailureKind::Refused;
  HostFailure failure(Failure{stage, kind, native_code}, operation, std::move(ntstatus), error);
  return ServiceError::of(std::move(failure), error);
}

std::optional<ServiceError> combine_service_failures(std::optional<ServiceError> first,
                                                     std::optional<ServiceError> second) {
  if (!first) return second;
  if (!second) return first;
  Failure origin{stage::kHostRun, FailureKind::Refused, std::nullopt};
  if (auto* host = second->find<HostFailure>()) origin = host->origin();
  return first->with_context(StatusPublicationFailure(origin, *second));
}

std::uint32_t service_exit_code(const ServiceError& error) {
  auto* host = error.find<HostFailure>();
  std::uint32_t stage = host ? host->origin().stage : stage::kHostRun;
  if (auto* precommit = find_precommit_failure(error); precommit && precommit->is_native()) {
    std::uint32_t s = route_precommit_stage_number(precommit->text());
    if (s >= 1 && s <= 11 && stage == stage::kHostInstallation) {
      return kPrecommitExitBase + s * 0x10000 + (precommit->code() & 0xFFFF);
    }
  }
  return kServiceExitBase + stage;
}

std::uint8_t route_precommit_stage_number(std::string_view operation_tag) {
  for (std::size_t i = 0; i < kPrecommitTags.size(); ++i) {
    if (kPrecommitTags[i] == operation_tag) return static_cast<std::uint8_t>(i + 1);
  }
  return 0;
}

std::optional<std::string_view> precommit_stage_tag(BootstrapOperation operation) {
  switch (operation) {
    case BootstrapOperation::CurrentExecutable: return "RoutePrecommit.CurrentExecutable";
    case BootstrapOperation::ServiceDescriptor: return "RoutePrecommit.ServiceDescriptor";
    case BootstrapOperation::DeviceOpen: return "RoutePrecommit.DeviceOpen";
    case BootstrapOperation::ObserverEnrollment: return "RoutePrecommit.ObserverEnrollment";
    case BootstrapOperation::EpochNegotiation: return "RoutePrecommit.EpochNegotiation";
    case BootstrapOperation::ApplicationId:
    case BootstrapOperation::ApplicationPathValidation:
    case BootstrapOperation::ApplicationPathRecheck:
    case BootstrapOperation::WfpApplicationId:
    case BootstrapOperation::ApplicationPathFinalRecheck: return "RoutePrecommit.ApplicationId";
    case BootstrapOperation::PublicContract:
    case BootstrapOperation::WorkerJoin: return std::nullopt;
  }
  return std::nullopt;
}

MigrationError classify_precommit_failure(const ServiceError& error) {
  std::uint32_t code = first_raw_os_error(error).value_or(0);
  auto* context = error.find<BootstrapOperationContext>();
  if (context == nullptr) return MigrationError::plain(MigrationError::Variant::Evidence);
  auto tag = precommit_stage_tag(context->operation());
  if (!tag) return MigrationError::plain(MigrationError::Variant::Evidence);
  return MigrationError::native(std::string(*tag), code);
}

MigrationError precommit_native_failure(std::uint8_t stage, const IoError& error) {
  std::string tag = stage >= 1 && stage <= kPrecommitTags.size()
                        ? std::string(kPrecommitTags[stage - 1])
                        : std::string(kServeTag);
  return MigrationError::native(std::move(tag), error.windows_error.value_or(0));
}

MigrationError normalize_precommit_failure(const MigrationError& failure) {
  if (failure.is_native()) {
    if (route_precommit_stage_number(failure.text()) != 0) return failure;
    return MigrationError::native(std::string(kServeTag), failure.code() & 0xFFFF);
  }
  return MigrationError::native(std::string(kServeTag),
                                0xE000 + static_cast<std::uint32_t>(failure.variant()));
}

ServiceError precommit_service_failure(const MigrationError& outcome,
                                       std::optional<ServiceError> cause) {
  bool keep = cause && classify_precommit_failure(*cause).same_failure(outcome);
  ServiceError failure = ServiceError::of(outcome, keep ? cause : std::nullopt);
  return wrap_service_failure(stage::kHostInstallation, std::move(failure));
}

std::optional<std::uint32_t> failure_native_code(const ServiceError& error) {
  for (const ErrorKind* link : error.chain()) {
    auto* m = kind_as<MigrationError>(link);
    if (m == nullptr || !m->is_native()) continue;
    bool staged = route_precommit_stage_number(m->text()) != 0;
    if (staged && (m->code() & 0xF000) == 0xE000) continue;
    if (m->text() == "RoutePrecommit.RecoveryImage" && m->code() >= 0x10000) continue;
    return m->code();
  }
  return std::nullopt;
}

const MigrationError* find_migration_error(const ServiceError& error) {
  return error.find_in_chain<MigrationError>();
}

bool error_chain_matches_known_kind(const ServiceError& error) {
  return error.find_in_chain<PreviousOwnerRetiring>() != nullptr ||
         error.find_in_chain<BarrierPending>() != nullptr;
}

std::uint8_t classify_session_failure(const ServiceError& error) {
  if (error.find_in_chain<NoSession>() != nullptr) return 3;
  if (error.find_in_chain<EnrollmentPending>() != nullptr) return 2;
  return 255;
}

std::string format_service_failure_text(const ServiceError& error, std::uint32_t pid) {
  auto* host = error.find<HostFailure>();
  Failure origin = host ? host->origin() : Failure{stage::kHostRun, FailureKind::Refused, {}};
  std::string text = "Gen2 service failure stage=" + std::string(stage_name(origin.stage)) +
                     " kind=" + std::string(failure_kind_name(origin.kind)) +
                     " native=" + optional_text(origin.native_code) +
                     " scm_code=" + std::to_string(service_exit_code(error));
  text += " operation=";
  text += host && host->operation()
              ? "Some(" + std::string(bootstrap_operation_name(*host->operation())) + ")"
              : std::string("None");
  text += " ntstatus=";
  text += host && host->ntstatus() ? "Some(" + host->ntstatus()->debug() + ")" : "None";
  auto* precommit = find_precommit_failure(error);
  text += " installation=";
  text += precommit ? "Some(" + precommit->debug() + ")" : std::string("None");
  text += " pid=" + std::to_string(pid);
  auto* publication = error.find<StatusPublicationFailure>();
  text += " status_publication_failure=";
  text += publication ? "Some(" + publication->debug() + ")" : std::string("None");
  if (host) {
    if (auto* exit = host->source().find<RunExit>()) {
      text += " run_exit=" + exit->text();
    } else if (host->source().find<EpochPoisoned>() != nullptr) {
      text += " run_exit=native_epoch_poisoned";
    }
  }
  return text;
}

std::string format_service_failure_text(const ServiceError& error) {
  return format_service_failure_text(error, platform::current_process_id());
}

}  // namespace quorvan::v1_client_service
