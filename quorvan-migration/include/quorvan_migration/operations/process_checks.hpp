#pragma once

// Who a process is, asked of its handle and never of its id alone: its elevation, creation time,
// token user, session, image path, and whether it is the route service running as a service.
// Every check ends by confirming the process still runs, so no answer describes a reused id: a
// process that has ended meanwhile is PendingOperation; a process that is not what it must be, or
// a system query that failed, is Untrusted.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/result.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/processes/session_info.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

using platform::ProcessHandle;

inline constexpr std::size_t kLeastSidBytes = 8;
inline constexpr std::size_t kMostSidBytes = 68;
inline constexpr std::size_t kMostTokenGroups = 1024;
inline constexpr std::size_t kMostImagePathUnits = 32767;

// The handle opened for these checks; a zero id or a failed open is Untrusted.
base::Result<ProcessHandle, MigrationError> open_checked_process(std::uint32_t pid);

base::Result<void, MigrationError> require_elevated_live_process(const ProcessHandle& process);
// 100-ns units since 1601.
base::Result<std::uint64_t, MigrationError> live_process_creation_time(
    const ProcessHandle& process);
base::Result<platform::Sid, MigrationError> process_user_sid(const ProcessHandle& process);
base::Result<std::uint32_t, MigrationError> process_session_id(const ProcessHandle& process);
// One text of a session on the local server; a failed query or a buffer that breaks
// `check_session_string_buffer` is Untrusted.
base::Result<std::string, MigrationError> query_session_string(
    std::uint32_t session_id, platform::SessionInfoClass info_class);
// The system's buffer of one session text: an even size of 2 to 1,024 bytes, UTF-16 with its
// only NUL at the end.
base::Result<std::string, MigrationError> check_session_string_buffer(
    std::span<const std::uint8_t> buffer);
// Equal after folding ASCII letters only, and of the same length.
base::Result<void, MigrationError> verify_process_image_path(
    const ProcessHandle& process, const std::filesystem::path& expected);
base::Result<void, MigrationError> verify_route_service_token(const ProcessHandle& process);

// The token rules of the route service on facts already read: session 0, the local system
// account as user, and its service SID both as an enabled group that is not deny-only and among
// the restricted SIDs. Untrusted otherwise.
base::Result<void, MigrationError> check_route_service_token(
    const platform::ProcessTokenFacts& token);

}  // namespace quorvan::migration
