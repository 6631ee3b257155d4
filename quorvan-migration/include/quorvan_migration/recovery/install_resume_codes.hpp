#pragma once

// The Install Resume service's stop code: how a run ended, folded into the service-specific
// exit code its starter reads, and the short word a starter makes of such a code again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/operations/precommit_outcome.hpp"

namespace quorvan::migration {

inline constexpr std::uint8_t kResumeNothingToDo = 255;
inline constexpr std::uint32_t kResumeArgumentsRefused = 0x2F000000;
inline constexpr std::uint32_t kResumeOutcomeShort = 20;
inline constexpr std::uint32_t kResumeAuthorizationRefused = 21;

// The name of a route precommit stage; none for a number without one.
std::optional<std::string_view> route_precommit_stage_name(std::uint32_t stage);

// One byte of a tag: its 32-bit FNV-1a hash folded over its four bytes.
std::uint8_t fold_tag(std::string_view text);

struct ResumeStopCode {
  std::uint32_t win32_exit = 0;
  std::uint32_t specific_exit = 0;
  friend bool operator==(const ResumeStopCode&, const ResumeStopCode&) = default;
};

// The stop code of a run that ended with `outcome` (a journal phase, or 255 for nothing to do),
// given the thread's authorization-refused flag and current-failure cell taken after it.
ResumeStopCode install_resume_stop_code(const base::Result<std::uint8_t, MigrationError>& outcome,
                                        bool authorization_refused, const CurrentFailure& failure);

// "host_refused_" and the error kind a service-specific code carries, or the precommit stage's
// name for a PendingOperation code of a named stage; none for any other code.
std::optional<std::string> install_resume_exit_detail(std::uint32_t specific_exit);

}  // namespace quorvan::migration
