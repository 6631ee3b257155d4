#include "client_gui/window/single_instance.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "client_gui/client_app.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/process_snapshot.hpp"
#include "platform/model/user_interaction.hpp"
#include "platform/processes/window_list.hpp"

namespace quorvan::client_gui {
namespace {

using Clock = std::chrono::steady_clock;
// Windows' creation times count 100 ns units from 1601.
constexpr std::uint64_t kUnixEpochIn100ns = 116'444'736'000'000'000ULL;
constexpr int kMutexTries = 20;

std::uint64_t now_100ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpochIn100ns +
         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

// A created mutex this process now holds alone, or none (it existed, or could not be made:
// `failure` then says why).
enum class Claim { mine, exists, failed };
Claim try_mutex(std::optional<platform::SessionMutex>& held, std::string& failure) {
  auto created = platform::SessionMutex::create(kSingleInstanceMutex);
  if (!created) {
    failure = std::string(kInstanceClaimFailed) + std::string(created.error().text());
    return Claim::failed;
  }
  if (created->already_existed) return Claim::exists;
  held.emplace(std::move(created->handle));
  return Claim::mine;
}

std::string file_name_lower(std::string_view path) {
  std::string name = std::filesystem::path(std::string(path)).filename().string();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

}  // namespace

std::optional<ProcessIdentity> read_process_identity(const platform::ProcessHandle& process) {
  auto image = platform::process_image_name(process);
  auto created = platform::process_creation_time(process);
  auto token = platform::query_process_token(process);
  if (!image || !created || !token) return std::nullopt;
  ProcessIdentity identity;
  identity.image_path = std::move(*image);
  identity.user = token->user;
  std::uint64_t now = now_100ns();
  identity.age = std::chrono::nanoseconds(now > *created ? (now - *created) * 100 : 0);
  identity.pid = process.pid();
  identity.session_id = token->session_id;
  return identity;
}

std::string comparable_process_path(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string comparable_install_path(std::string_view path) {
  std::string text = comparable_process_path(path);
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

std::optional<std::string> program_files_base() {
  for (const char* name : {"ProgramW6432", "ProgramFiles"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

bool matches_installed_client(std::string_view path, const std::optional<std::string>& base) {
  if (!base || base->empty()) return false;
  std::filesystem::path expected = std::filesystem::path(*base) / "Quorvan" / "QuorvanClient.exe";
  std::filesystem::path actual{std::string(path)};
  std::error_code first;
  std::error_code second;
  auto resolved_actual = std::filesystem::canonical(actual, first);
  auto resolved_expected = std::filesystem::canonical(expected, second);
  if (!first && !second) {
    actual = resolved_actual;
    expected = resolved_expected;
  }
  return comparable_install_path(actual.string()) == comparable_install_path(expected.string());
}

bool is_installed_client() {
  auto own = platform::current_program_path();
  if (!own) return false;
  return matches_installed_client(own->string(), program_files_base());
}

bool match_or_end_instance(std::uint32_t pid, const ProcessIdentity& own, bool check_only) {
  auto process = platform::ProcessHandle::open(pid);
  if (!process) return false;
  auto other = read_process_identity(*process);
  if (!other) return false;
  std::string own_path = comparable_process_path(own.image_path);
  bool same = other->pid != 0 && other->pid != own.pid && !own.user.empty() &&
              own.user == other->user && own.session_id == other->session_id &&
              !own_path.empty() && own_path == comparable_process_path(other->image_path) &&
              other->age >= kHungInstanceMinimumAge;
  if (check_only || !same) return same;
  // The handle names the process read above for its whole life: a reused id is never hit.
  if (!platform::terminate_process(*process)) return false;
  return platform::wait_for_process_end(*process, std::chrono::milliseconds(5000));
}

base::Result<std::optional<platform::SessionMutex>> claim_single_instance() {
  std::optional<platform::SessionMutex> held;
  std::string failure;
  Claim claim = try_mutex(held, failure);
  if (claim == Claim::failed) return base::fail(failure);
  if (claim == Claim::mine) return held;

  const auto deadline = Clock::now() + kWindowSearchBudget;
  std::optional<std::uint32_t> unanswering;
  if (auto window = platform::find_window(kAppName, deadline)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    left = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(4294967295LL));
    if (platform::send_window_message(*window, platform::WindowMessage::null, left) ==
        platform::WindowAnswer::answered) {
      (void)platform::send_window_message(*window, platform::WindowMessage::restore, left);
      return std::optional<platform::SessionMutex>{};
    }
    if (window->pid != 0) unanswering = window->pid;
  }

  claim = try_mutex(held, failure);
  if (claim == Claim::failed) return base::fail(failure);
  if (claim == Claim::mine) return held;

  // Without its own identity the client cannot tell a hung copy of itself from another program.
  auto self = platform::ProcessHandle::open(platform::current_process_id());
  if (!self) return base::fail(std::string(kOwnIdentityUnreadable));
  auto own = read_process_identity(*self);
  if (!own) return base::fail(std::string(kOwnIdentityUnreadable));

  std::vector<std::uint32_t> candidates;
  if (unanswering) {
    candidates.push_back(*unanswering);
  } else if (std::string own_name = file_name_lower(own->image_path); !own_name.empty()) {
    for (const auto& entry : platform::snapshot_processes()) {
      if (entry.pid != own->pid && file_name_lower(entry.exe_file) == own_name) {
        candidates.push_back(entry.pid);
      }
    }
  }
  std::erase_if(candidates, [&](std::uint32_t pid) { return !match_or_end_instance(pid, *own, true); });
  if (candidates.empty()) return std::optional<platform::SessionMutex>{};

  if (platform::show_message_box(kAppName, kHungInstanceQuestion, kHungInstanceStyle) !=
      platform::kIdYes) {
    return std::optional<platform::SessionMutex>{};
  }
  for (std::uint32_t pid : candidates) {
    if (!match_or_end_instance(pid, *own, false)) return std::optional<platform::SessionMutex>{};
  }
  // The ended copy's handle went with its process, so the first try normally succeeds; another
  // holder that is still letting go gets about 2 s, in tries 100 ms apart.
  for (int attempt = 0; attempt < kMutexTries; ++attempt) {
    claim = try_mutex(held, failure);
    if (claim == Claim::failed) return base::fail(failure);
    if (claim == Claim::mine) return held;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::optional<platform::SessionMutex>{};
}

}  // namespace quorvan::client_gui
