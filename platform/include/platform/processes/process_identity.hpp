#pragma once

// Another process, identified by a handle rather than by its id, and what its access token says
// about it. How each notion maps to this system:
// - Process handle (SYNCHRONIZE and limited query access): a pidfd. It names one process for that
//   process's whole life, so a reused id never answers for it, and it turns readable once the
//   process has ended: the zero-time-out wait is a poll of it.
// - Creation time: the start time in /proc/<pid>/stat (clock ticks after boot) added to the boot
//   time in /proc/stat, as 100-ns units since 1601. Its resolution is the clock tick.
// - Elevation: an effective uid of 0; the superuser holds the administrators' rights here.
// - Token user: the account SID of the effective uid (account_sid_for_uid).
// - Token groups: Everyone and Authenticated Users, then one entry per supplementary group. A
//   service group (service_group_id) stands for the SID of the registered service it belongs to;
//   any other gid for the machine's account-domain SID with the gid as relative id. Every entry is
//   enabled and mandatory: this system has no deny-only groups.
// - Restricted SIDs: a process whose real and effective gid are a service group runs restricted to
//   that service's SID (the service manager starts a service of the restricted SID type so);
//   every other process has none.
// - Session id: the audit session (/proc/<pid>/sessionid) of a process started inside a login; a
//   process outside every login, as the services the system starts, is in session 0.
// - Image path: the target of /proc/<pid>/exe.
// Each query can be made to fail through the machine root's fault point of its Windows name
// ("OpenProcess", "GetProcessTimes", "OpenProcessToken", "QueryFullProcessImageNameW").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/files/file_handle.hpp"

namespace quorvan::platform {

// Token group attributes.
inline constexpr std::uint32_t kGroupMandatory = 0x1;
inline constexpr std::uint32_t kGroupEnabledByDefault = 0x2;
inline constexpr std::uint32_t kGroupEnabled = 0x4;
inline constexpr std::uint32_t kGroupUseForDenyOnly = 0x10;

struct TokenGroup {
  Sid sid;
  std::uint32_t attributes = 0;
};

// What a process's token says, read at once.
struct ProcessTokenFacts {
  bool elevated = false;
  Sid user;
  std::uint32_t session_id = 0;
  std::vector<TokenGroup> groups;
  std::vector<TokenGroup> restricted;
};

class ProcessHandle {
 public:
  // OpenProcess: ERROR_INVALID_PARAMETER for id 0 or a process that does not exist.
  static base::Result<ProcessHandle, std::uint32_t> open(std::uint32_t pid);

  std::uint32_t pid() const { return pid_; }
  // The zero-time-out wait: true while the process has not ended.
  bool running() const;
  // The descriptor that becomes readable once the process has ended.
  int exit_descriptor() const { return handle_.get(); }

 private:
  ProcessHandle(FileHandle handle, std::uint32_t pid) : handle_(std::move(handle)), pid_(pid) {}
  FileHandle handle_;
  std::uint32_t pid_ = 0;
};

// GetProcessTimes' creation time.
base::Result<std::uint64_t, std::uint32_t> process_creation_time(const ProcessHandle& process);
// OpenProcessToken (TOKEN_QUERY) and the token's elevation, user, session, groups and
// restricted SIDs.
base::Result<ProcessTokenFacts, std::uint32_t> query_process_token(const ProcessHandle& process);
// QueryFullProcessImageNameW.
base::Result<std::string, std::uint32_t> process_image_name(const ProcessHandle& process);
// The id of the process that created it (its parent here; 1 or a reaper once that has ended).
base::Result<std::uint32_t, std::uint32_t> process_parent_id(const ProcessHandle& process);
// The command line: its arguments joined by single spaces.
base::Result<std::string, std::uint32_t> process_command_line(const ProcessHandle& process);

// A service's own SID: S-1-5-80 and the SHA-1 of its upper-cased UTF-16 name as five words.
Sid service_sid(std::string_view service_name);
// The supplementary group a service that runs with its own SID carries: above every ordinary
// gid, 24 bits of its SID.
inline constexpr std::uint32_t kServiceGroupBase = 0x5E000000;
std::uint32_t service_group_id(std::string_view service_name);

}  // namespace quorvan::platform
