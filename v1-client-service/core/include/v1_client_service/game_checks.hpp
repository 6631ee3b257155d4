#pragma once

// Checks that run before a game is routed: that a configured executable is the catalogue's, that
// an automatic selection's games can be routed independently, how an unidentifiable game file is
// classed, and the small pacing and probing routines of the automatic dispatcher.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "api_types/pipe/game_selection.hpp"
#include "api_types/net_address.hpp"
#include "base/result.hpp"
#include "platform/security/crypto.hpp"
#include "platform/processes/executable_identity.hpp"

namespace quorvan::v1_client_service {

using api_types::GameCatalogEntry;
using api_types::ProcessMatcher;

enum class SetupStep : std::uint16_t {
  file_validation = 1,
  publisher_unverified = 3,
  catalogue_mismatch = 4,
  udp = 19,
  scope_stopped = 20,
};

struct StepFailure {
  SetupStep step = SetupStep::file_validation;
  std::string message;

  friend bool operator==(const StepFailure&, const StepFailure&) = default;
};

// A failure that may or may not already carry its setup step.
using SetupFailure = std::variant<StepFailure, base::Error>;

inline constexpr std::string_view kSelectedGameFilesMissing = "selected game files missing";

// The file record a verified configured executable yields; it keeps its fence.
struct VerifiedGameFile {
  std::string path;
  std::optional<std::string> publisher;
  platform::FencedExecutable fence;
};

base::Result<VerifiedGameFile, StepFailure> verify_configured_game_file(
    std::span<const ProcessMatcher> matchers, std::string_view path,
    std::atomic<std::uint16_t>& step_indicator);

using api_types::AddressFamily;

struct SelectedGameRecord {
  GameCatalogEntry entry;
  std::vector<std::string> verified_paths;
  AddressFamily family = AddressFamily::ipv4;
  std::vector<SelectedGameRecord> siblings;
};

inline constexpr std::size_t kSelectedScopeCapacity = 64;

base::Status check_automatic_selection(std::span<const SelectedGameRecord> games);

// The key a path's scopes are registered under: the SHA-256 of the application id of the file,
// fenced for the check ("game path encoding", or why the file could not be fenced).
base::Result<platform::Sha256Digest> fenced_application_key(std::string_view path);
// The keys of those paths whose files can be fenced now; a file not there yet has none.
std::set<platform::Sha256Digest> present_application_keys(std::span<const std::string> paths);

struct GameFileMissing {};
struct GameFileFailed {
  platform::FileFailure failure;
};
using GameFileState = std::variant<platform::GameFileIdentity, GameFileMissing, GameFileFailed>;

// Whether a Win32 error or NTSTATUS says that a file or device is not there.
bool is_file_absence_code(std::uint32_t code, bool nt_status);
GameFileState classify_game_file(std::string_view path);

struct RestartPace {
  std::optional<std::chrono::steady_clock::time_point> last_start;
  std::chrono::milliseconds delay{0};
};

// Uses the given instant as the runtime's "now" so callers and tests share one clock reading.
std::chrono::milliseconds restart_backoff_delay(RestartPace& pace,
                                                std::chrono::steady_clock::time_point now);
std::chrono::milliseconds restart_backoff_delay(RestartPace& pace);

// A one-shot blocking task: does a process of any of the paths run now?
std::function<base::Result<bool>()> make_running_check(std::vector<std::string> paths);

StepFailure classify_prearmed_scope_end(std::optional<SetupFailure> failure);

// An absolute Windows executable path of 3 to 1024 printable bytes without a ".." component.
bool is_plain_exe_path(std::string_view path);

// The last component of a path written with either slash.
std::string path_base_name(std::string_view path);

// The processes whose image path is one of `paths`, compared in normalised form.
std::vector<platform::RunningProcess> filter_processes_by_paths(
    std::vector<platform::RunningProcess> processes, std::span<const std::string> paths);

}  // namespace quorvan::v1_client_service
