#pragma once

// One client per login session: the session mutex marks a running client; a second start
// brings the running window to the front, or offers to end a copy of the client that hangs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/processes/session_mutex.hpp"

namespace quorvan::client_gui {

inline constexpr std::string_view kSingleInstanceMutex = "Local\\Quorvan-Single-Instance";
inline constexpr std::string_view kHungInstanceQuestion =
    "Quorvan is already running but isn't responding.\n\nEnd the unresponsive Quorvan and open a "
    "new one?";
inline constexpr std::uint32_t kHungInstanceStyle = 0x10134;
inline constexpr std::chrono::seconds kWindowSearchBudget{2};
inline constexpr std::chrono::seconds kHungInstanceMinimumAge{10};

struct ProcessIdentity {
  std::string image_path;
  platform::Sid user;
  std::chrono::nanoseconds age{0};
  std::uint32_t pid = 0;
  std::uint32_t session_id = 0;
};

std::optional<ProcessIdentity> read_process_identity(const platform::ProcessHandle& process);

// The path as text for equality tests: slashes as backslashes, no leading "\\?\", lower case.
std::string comparable_process_path(std::string_view path);
// As comparable_process_path, every trailing backslash removed.
std::string comparable_install_path(std::string_view path);

// "ProgramW6432" when set and not empty, else "ProgramFiles" when set and not empty, else none.
std::optional<std::string> program_files_base();
// Whether `path` is "QuorvanClient.exe" in the folder "Quorvan" under `base`: both resolved
// through the file system when both can be, compared in their comparable forms.
bool matches_installed_client(std::string_view path, const std::optional<std::string>& base);
// The running program is the installed client.
bool is_installed_client();

// Check only: whether `pid` is another copy of this client, of the same user, session and
// program, running for at least 10 s. End mode: the same, and then it has been ended.
bool match_or_end_instance(std::uint32_t pid, const ProcessIdentity& own, bool check_only);

// What the client says when it cannot tell whether it is the single instance: the mutex could
// not be made (followed by the system's reason), or its own process could not be read.
inline constexpr std::string_view kInstanceClaimFailed =
    "Quorvan could not start: it could not create its session's instance marker "
    "(Local\\Quorvan-Single-Instance): ";
inline constexpr std::string_view kOwnIdentityUnreadable =
    "Quorvan could not start: it could not read its own process to look for a copy that is "
    "not responding.";

// The mutex when this process is the single instance; none when it is to end without a
// window (the running one was brought to the front, or the player kept a hung one); an error,
// with the words above, when it could not find out.
base::Result<std::optional<platform::SessionMutex>> claim_single_instance();

}  // namespace quorvan::client_gui
