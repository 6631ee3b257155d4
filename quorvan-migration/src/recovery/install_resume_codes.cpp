#include "quorvan_migration/recovery/install_resume_codes.hpp"

#include <array>
#include <utility>

#include "platform/win32_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;
using platform::win32::kServiceSpecificError;

constexpr std::uint32_t kLastVariant = static_cast<std::uint32_t>(Variant::Native);

constexpr std::array<std::pair<std::uint32_t, std::string_view>, 18> kStageNames = {{
    {1, "route_precommit_current_executable"},
    {2, "route_precommit_application_id"},
    {3, "route_precommit_service_descriptor"},
    {4, "route_precommit_device_open"},
    {5, "route_precommit_observer_enrollment"},
    {6, "route_precommit_epoch_negotiation"},
    {7, "route_precommit_recovery_image"},
    {8, "route_precommit_sample"},
    {9, "route_precommit_installation_policy"},
    {10, "route_precommit_serve"},
    {11, "route_precommit_worker_join"},
    {kStageOnly, "route_precommit_stage_only"},
    {kStageWin32Exit, "route_precommit_win32_exit"},
    {kStageStopTimeout, "route_precommit_stop_timeout"},
    {kStageLeaseConnect, "route_precommit_lease_connect"},
    {kStageLeaseRecheck, "route_precommit_lease_recheck"},
    {kStageSampleIo, "route_precommit_sample_io"},
    {kStageFinish, "route_precommit_finish"},
}};

}  // namespace

std::optional<std::string_view> route_precommit_stage_name(std::uint32_t stage) {
  for (const auto& [number, name] : kStageNames) {
    if (number == stage) return name;
  }
  return std::nullopt;
}

std::uint8_t fold_tag(std::string_view text) {
  std::uint32_t h = 0x811C9DC5u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x01000193u;
  }
  return static_cast<std::uint8_t>(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
}

ResumeStopCode install_resume_stop_code(const base::Result<std::uint8_t, MigrationError>& outcome,
                                        bool authorization_refused, const CurrentFailure& failure) {
  if (outcome.ok()) {
    const std::uint8_t phase = outcome.value();
    if (phase == static_cast<std::uint8_t>(JournalPhase::committed) ||
        phase == static_cast<std::uint8_t>(JournalPhase::await_restart) ||
        phase == kResumeNothingToDo) {
      return {0, 0};
    }
    return {kServiceSpecificError, kResumeOutcomeShort};
  }
  if (authorization_refused) return {kServiceSpecificError, kResumeAuthorizationRefused};
  const MigrationError& error = outcome.error();
  const auto kind = static_cast<std::uint32_t>(error.variant());
  if (error.variant() == Variant::PendingOperation && failure.state == 1) {
    const std::uint32_t stage = failure.kind & 0xFFu;
    if (stage == 0) return {kServiceSpecificError, 0x24000000u};
    return {kServiceSpecificError, 0x24000000u + (stage << 16) + (failure.code & 0xFFFFu)};
  }
  if (error.variant() == Variant::ContractAbsent) {
    return {kServiceSpecificError,
            0x31000000u | (static_cast<std::uint32_t>(fold_tag(error.text())) << 16)};
  }
  if (error.variant() == Variant::Native) {
    return {kServiceSpecificError, 0x32000000u |
                                       (static_cast<std::uint32_t>(fold_tag(error.text())) << 16) |
                                       (error.code() & 0xFFFFu)};
  }
  return {kServiceSpecificError, 0x20000000u | (kind << 24)};
}

std::optional<std::string> install_resume_exit_detail(std::uint32_t specific_exit) {
  if ((specific_exit >> 29) != 1) return std::nullopt;
  const std::uint32_t index = (specific_exit >> 24) & 0x1Fu;
  if (index > kLastVariant) return std::nullopt;
  if (index == static_cast<std::uint32_t>(Variant::PendingOperation)) {
    if (auto stage = route_precommit_stage_name((specific_exit >> 16) & 0xFFu)) {
      return std::string(*stage);
    }
  }
  return "host_refused_" +
         std::string(migration::migration_variant_name(static_cast<Variant>(index)));
}

}  // namespace quorvan::migration
