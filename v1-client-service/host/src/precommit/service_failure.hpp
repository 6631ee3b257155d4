#pragma once

// Service failures: tagging a failure with the stage where it happened, joining two failures of
// one run, the service-specific exit code, and the classifiers and failure text built over an
// error's chain of causes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvan_migration/migration_error.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

using migration::MigrationError;

inline constexpr std::uint32_t kServiceExitBase = 0x47320000;
inline constexpr std::uint32_t kPrecommitExitBase = 0x47A00000;

// The error as a `HostFailure` of `stage`; an error that already is one keeps its first stage.
ServiceError wrap_service_failure(std::uint32_t stage, ServiceError error);

// The earlier failure first; the later one stays attached for its text.
std::optional<ServiceError> combine_service_failures(std::optional<ServiceError> first,
                                                     std::optional<ServiceError> second);

// The code reported with STOPPED after a failure.
std::uint32_t service_exit_code(const ServiceError& error);

// Precommit stage codes.
std::uint8_t route_precommit_stage_number(std::string_view operation_tag);
// The precommit stage text of an identity stage; none for the operations outside them.
std::optional<std::string_view> precommit_stage_tag(BootstrapOperation operation);
MigrationError classify_precommit_failure(const ServiceError& error);
MigrationError precommit_native_failure(std::uint8_t stage, const IoError& error);
MigrationError normalize_precommit_failure(const MigrationError& failure);
ServiceError precommit_service_failure(const MigrationError& outcome,
                                       std::optional<ServiceError> cause);
std::optional<std::uint32_t> failure_native_code(const ServiceError& error);
const MigrationError* find_migration_error(const ServiceError& error);

bool error_chain_matches_known_kind(const ServiceError& error);
std::uint8_t classify_session_failure(const ServiceError& error);

// The text of the service failure event.
std::string format_service_failure_text(const ServiceError& error, std::uint32_t pid);
std::string format_service_failure_text(const ServiceError& error);

}  // namespace quorvan::v1_client_service
