#include "quorvan_update/maintenance_modes.hpp"

#include <poll.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "platform/processes/environment_block.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/path_wait.hpp"
#include "platform/processes/process_snapshot.hpp"
#include "platform/processes/program_start.hpp"
#include "platform/processes/restart_manager.hpp"
#include "platform/processes/session_mutex.hpp"
#include "platform/utf16.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_update/gen2_boundary.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 2> kClientImages = {"Quorvan.exe", "QuorvanClient.exe"};
constexpr std::string_view kRestartGuard = "Local\\Quorvan-Single-Instance";
constexpr std::chrono::seconds kClientCloseLimit{45};
constexpr std::chrono::seconds kCompletionLimit{1800};
constexpr std::chrono::seconds kReopenLimit{60};
constexpr std::uint32_t kGone = 87;          // ERROR_INVALID_PARAMETER: the process has ended
constexpr std::uint32_t kNoPrivilege = 1314;  // ERROR_PRIVILEGE_NOT_HELD
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kCreateUnicodeEnvironment = 0x400;
constexpr std::uint64_t kMostProgramBytes = 1ull << 30;
constexpr std::uint64_t kMostRecordBytes = 65'536;

bool is_unicode(const std::string& argument) {
  return platform::utf16_from_utf8(argument).has_value();
}

std::string windows_text(std::uint32_t code) { return platform::Win32Error{code}.display(); }

// Decimal, an optional leading "+", nothing else.
template <class N>
base::Result<N> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return base::fail("cannot parse a number from empty text");
  N value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) return base::fail("number too large");
  if (error != std::errc() || end != text.data() + text.size() || text.front() == '-') {
    return base::fail("invalid digit in number");
  }
  return value;
}

bool same_components(const fs::path& a, const fs::path& b) {
  auto left = a.begin();
  auto right = b.begin();
  for (; left != a.end() && right != b.end(); ++left, ++right) {
    if (*left != *right) return false;
  }
  return left == a.end() && right == b.end();
}

base::Result<platform::ProcessTokenFacts> own_token() {
  auto self = platform::ProcessHandle::open(platform::current_process_id());
  if (!self.ok()) return base::fail("Cannot verify Quorvan process ownership");
  auto token = platform::query_process_token(self.value());
  if (!token.ok()) return base::fail("Cannot verify Quorvan process ownership");
  return std::move(token).value();
}

// The user SID of a token, within the bounds a token's user may have.
base::Result<platform::Sid> read_token_user_sid(const platform::ProcessTokenFacts& token) {
  if (token.user.empty() || token.user.size() > 65'535) return base::fail("Invalid process owner");
  return token.user;
}

// The program file this process runs, whole.
base::Result<std::string> own_program_bytes() {
  auto image = platform::current_program_path();
  if (!image.ok()) return base::fail(image.error());
  auto bytes = platform::read_file_prefix(image.value(), kMostProgramBytes);
  if (!bytes.ok()) return base::fail(bytes.error().display());
  return std::move(bytes).value();
}

// The byte-identical copy of this program in the maintenance folder, named by its digest: an
// existing one must hold exactly these bytes, a new one is written whole and flushed.
base::Result<fs::path> place_agent_copy(const fs::path& folder) {
  auto program = own_program_bytes();
  if (!program.ok()) return base::fail(program.error());
  const fs::path copy = folder / (sha256_hex(program.value()) + ".exe");
  std::error_code error;
  if (fs::exists(fs::symlink_status(copy, error))) {
    auto existing = platform::read_file_prefix(copy, kMostProgramBytes);
    if (!existing.ok()) return base::fail(existing.error().display());
    if (existing.value() != program.value()) {
      return base::fail("Maintenance agent integrity mismatch");
    }
    return copy;
  }
  // The agents run this copy as the players whose clients they close: every account may read
  // and run it, only its owner write it.
  auto created = platform::create_new_file(copy, 0755);
  if (!created.ok()) return base::fail(created.error().display());
  if (auto written = platform::write_file_at(created.value(), program.value(), 0); !written.ok()) {
    return base::fail(written.error().display());
  }
  if (auto flushed = platform::flush_file(created.value()); !flushed.ok()) {
    return base::fail(flushed.error().display());
  }
  return copy;
}

// Until the client has ended (true), or the agent has ended or the deadline has passed first,
// woken by either end.
bool await_client_end(const platform::ProcessHandle& client, const platform::ProcessHandle& agent,
                      Clock::time_point deadline) {
  for (;;) {
    if (!client.running()) return true;
    if (!agent.running()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    std::array<pollfd, 2> ends{{{client.exit_descriptor(), POLLIN, 0},
                                {agent.exit_descriptor(), POLLIN, 0}}};
    (void)::poll(ends.data(), ends.size(), static_cast<int>(left.count()));
  }
}

base::Result<void> close_one(const ClientProcess& client, const fs::path& agent_copy,
                             const fs::path& completion) {
  auto own = own_token();
  if (!own.ok()) return base::fail(own.error());
  auto environment = platform::create_environment_block(client.process);
  if (!environment.ok()) return base::fail("Cannot preserve the application user's environment");
  platform::ProgramLaunch launch;
  launch.program = agent_copy;
  launch.arguments = {"--maintenance-agent", std::to_string(client.pid),
                      std::to_string(client.creation_time), completion.string()};
  launch.creation_flags = platform::creation_flags::kCreateNoWindow | kCreateUnicodeEnvironment;
  launch.null_streams = true;
  launch.user = client.token.user;
  launch.environment = std::move(environment).value();
  auto started = platform::start_program(launch);
  // An elevated installer in the player's own session may still start it with the player's
  // token where it may not assign a primary token.
  if (!started.ok() && started.error().code == kNoPrivilege &&
      client.token.session_id == own.value().session_id) {
    started = platform::start_program(launch);
  }
  if (!started.ok()) {
    return base::fail("Cannot close Quorvan in its user session (" + started.error().display() +
                      "). Close Quorvan and retry; no process was forced to stop");
  }
  constexpr std::string_view kNotClosed =
      "Quorvan could not close safely. Right-click its tray icon and choose Exit Quorvan, then "
      "Retry. Nothing was forcibly terminated.";
  auto agent = platform::ProcessHandle::open(started.value().pid());
  if (!agent.ok()) {
    if (!client.process.running()) return {};
    return base::fail(std::string(kNotClosed));
  }
  if (!await_client_end(client.process, agent.value(), Clock::now() + kClientCloseLimit)) {
    return base::fail(std::string(kNotClosed));
  }
  return {};
}

}  // namespace

base::Result<fs::path> maintenance_directory() {
  const char* program_data = std::getenv("ProgramData");
  if (program_data == nullptr) return base::fail("ProgramData missing");
  return fs::path(program_data) / "Quorvan/Runtime/Maintenance";
}

base::Result<fs::path> installed_client_directory() {
  const char* folder = std::getenv("ProgramW6432");
  if (folder == nullptr) folder = std::getenv("ProgramFiles");
  if (folder == nullptr) return base::fail("Program Files missing");
  const fs::path install = fs::path(folder) / "Quorvan";
  if (!install.is_absolute()) return base::fail("Invalid Program Files path");
  return install;
}

base::Result<void> validate_completion_path(const fs::path& path) {
  auto folder = maintenance_directory();
  if (!folder.ok()) return base::fail(folder.error());
  if (!path.has_parent_path() || path.filename() != "done" ||
      !same_components(path.parent_path(), folder.value())) {
    return base::fail("Invalid maintenance completion path");
  }
  for (fs::path step = folder.value();; step = step.parent_path()) {
    std::error_code error;
    const auto status = fs::symlink_status(step, error);
    if (error || !fs::exists(status)) {
      return base::fail("cannot read the maintenance path: " + error.message());
    }
    if (fs::is_symlink(status)) return base::fail("Maintenance path contains a reparse point");
    if (step == step.parent_path()) break;
  }
  return {};
}

bool is_installed_client_image(const fs::path& image, const fs::path& install_directory) {
  for (std::string_view name : kClientImages) {
    if (migration::names_equal_ignore_ascii_case(image.string(),
                                                 (install_directory / name).string())) {
      return true;
    }
  }
  return false;
}

base::Result<std::vector<ClientProcess>> find_running_clients() {
  auto install = installed_client_directory();
  if (!install.ok()) return base::fail(install.error());
  auto snapshot = platform::take_process_snapshot();
  if (!snapshot.ok()) return base::fail("Cannot inspect applications; close Quorvan and retry");
  std::vector<ClientProcess> clients;
  for (const auto& entry : snapshot.value()) {
    const bool named = std::any_of(kClientImages.begin(), kClientImages.end(), [&](auto name) {
      return migration::names_equal_ignore_ascii_case(entry.exe_file, name);
    });
    if (!named) continue;
    auto process = platform::ProcessHandle::open(entry.pid);
    if (!process.ok()) {
      if (process.error() == kGone) continue;
      return base::fail("Cannot verify an Quorvan process; close it and retry: " +
                        windows_text(process.error()));
    }
    if (!process.value().running()) continue;
    auto image = platform::process_image_name(process.value());
    if (!image.ok()) return base::fail("Cannot verify Quorvan process image");
    // A program of the same name elsewhere is not this installation's.
    if (!is_installed_client_image(image.value(), install.value())) continue;
    auto created = platform::process_creation_time(process.value());
    if (!created.ok()) return base::fail("Cannot verify Quorvan process creation time");
    auto token = platform::query_process_token(process.value());
    if (!token.ok()) return base::fail("Cannot verify Quorvan process ownership");
    clients.push_back(
        {std::move(process).value(), created.value(), std::move(token).value(), entry.pid});
  }
  return clients;
}

base::Result<bool> restart_guard_present() {
  auto held = platform::SessionMutex::held(kRestartGuard);
  if (held.ok()) return held.value();
  if (held.error().code == kAccessDenied) return true;
  return base::fail("Cannot check Quorvan's restart guard (" + std::to_string(held.error().code) +
                    ")");
}

bool completion_requests_restart(const std::optional<std::string>& record) {
  if (!record) return false;
  const auto text = quorvan_enrollment::trimmed_utf8(*record);
  return text && *text == "restart";
}

base::Result<void> close_apps_for_installer(const fs::path& completion) {
  if (auto valid = validate_completion_path(completion); !valid.ok()) return valid;
  auto clients = find_running_clients();
  if (!clients.ok()) return base::fail(clients.error());
  if (clients.value().empty()) return {};
  auto folder = maintenance_directory();
  if (!folder.ok()) return base::fail(folder.error());
  auto copy = place_agent_copy(folder.value());
  if (!copy.ok()) return base::fail(copy.error());
  for (const ClientProcess& client : clients.value()) {
    if (auto closed = close_one(client, copy.value(), completion); !closed.ok()) return closed;
  }
  auto again = find_running_clients();
  if (!again.ok()) return base::fail(again.error());
  if (!again.value().empty()) return base::fail("Quorvan reopened during preparation. Close it and Retry");
  return {};
}

base::Result<void> run_restart_agent(std::uint32_t pid, std::uint64_t creation_time,
                                     const fs::path& completion) {
  if (auto valid = validate_completion_path(completion); !valid.ok()) return valid;
  auto process = platform::ProcessHandle::open(pid);
  if (!process.ok()) {
    if (process.error() == kGone) return {};
    return base::fail("Cannot verify an Quorvan process; close it and retry: " +
                      windows_text(process.error()));
  }
  if (!process.value().running()) return {};
  auto image = platform::process_image_name(process.value());
  if (!image.ok()) return base::fail("Cannot verify Quorvan process image");
  auto install = installed_client_directory();
  if (!install.ok()) return base::fail(install.error());
  auto created = platform::process_creation_time(process.value());
  if (!created.ok()) return base::fail("Cannot verify Quorvan process creation time");
  // A reused process id never addresses another program.
  if (!is_installed_client_image(image.value(), install.value()) ||
      created.value() != creation_time) {
    return base::fail("Application process changed before shutdown");
  }
  auto token = platform::query_process_token(process.value());
  if (!token.ok()) return base::fail("Cannot verify Quorvan process ownership");
  auto own = own_token();
  if (!own.ok()) return base::fail(own.error());
  auto user = read_token_user_sid(token.value());
  if (!user.ok()) return base::fail(user.error());
  auto self = read_token_user_sid(own.value());
  if (!self.ok()) return base::fail(self.error());
  if (user.value() != self.value()) {
    return base::fail("Restart agent must use the application's own user identity");
  }

  auto session = platform::RestartSession::start();
  if (!session.ok()) return base::fail("Cannot start Windows Restart Manager");
  auto identity = platform::process_creation_time(process.value());
  if (!identity.ok() || session.value().register_process(pid, identity.value()) != 0) {
    return base::fail("Cannot register verified application identity");
  }
  if (const std::uint32_t shut = session.value().shutdown(); shut != 0) {
    (void)session.value().restart();
    return base::fail("Windows could not close Quorvan gracefully (" + std::to_string(shut) + ")");
  }
  (void)platform::await_path_present(completion, Clock::now() + kCompletionLimit);
  std::optional<std::string> record;
  if (auto read = platform::read_file_prefix(completion, kMostRecordBytes + 1); read.ok()) {
    record = std::move(read).value();
  }
  if (!completion_requests_restart(record)) return {};
  // An instance the player started meanwhile is left alone; the wait ends when it closes.
  auto free = platform::SessionMutex::await_free(kRestartGuard, Clock::now() + kReopenLimit);
  if (!free.ok()) {
    if (free.error().code == kAccessDenied) return {};
    return base::fail("Cannot check Quorvan's restart guard (" + std::to_string(free.error().code) +
                      ")");
  }
  if (free.value()) (void)session.value().restart();
  return {};
}

base::Result<MaintenanceOutcome> run_maintenance_mode(std::span<const std::string> arguments) {
  if (arguments.empty() || !is_unicode(arguments[0])) return MaintenanceOutcome{};
  if (arguments[0] == "--installer-close-apps") {
    if (arguments.size() != 2) return base::fail("Invalid maintenance arguments");
    if (auto closed = close_apps_for_installer(arguments[1]); !closed.ok()) {
      return base::fail(closed.error());
    }
    return MaintenanceOutcome{MaintenanceDone{}};
  }
  if (arguments[0] == "--maintenance-agent") {
    if (arguments.size() != 4) return base::fail("Invalid restart agent arguments");
    if (!is_unicode(arguments[1])) return base::fail("Invalid PID");
    auto pid = parse_decimal<std::uint32_t>(arguments[1]);
    if (!pid.ok()) return base::fail(pid.error());
    if (!is_unicode(arguments[2])) return base::fail("Invalid process identity");
    auto created = parse_decimal<std::uint64_t>(arguments[2]);
    if (!created.ok()) return base::fail(created.error());
    if (auto ran = run_restart_agent(pid.value(), created.value(), arguments[3]); !ran.ok()) {
      return base::fail(ran.error());
    }
    return MaintenanceOutcome{MaintenanceDone{}};
  }
  return MaintenanceOutcome{};
}

}  // namespace quorvan::quorvan_update
