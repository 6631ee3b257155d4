// sim-restart: restarts the model machine under QUORVAN_MACHINE_ROOT as Windows restarts:
//
//   sim-restart
//
// At shut-down every running service is asked to stop and waited for, its process to its end. Then the machine starts
// again: a new boot, in which every volatile registry key is gone; the file renames and deletions
// the machine holds pending (PendingFileRenameOperations and PendingFileRenameOperations2 of the
// Session Manager key) are done and their values deleted; every service registered for
// automatic start is started, its dependencies first (one that fails is said and passed over,
// as Windows logs it); and at the user's sign-in each of the user's RunOnce values is
// deleted and its command (its program a Windows path on the machine or a path of this one) run
// to its end, as Windows runs them; a line on standard output says
// how each ended. The service manager daemon of
// the root keeps serving throughout; it stands for the one of the new boot.

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/machine_root.hpp"
#include "platform/model/registry.hpp"
#include "platform/model/service_api.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_manager.hpp"
#include "platform/utf16.hpp"
#include "platform/files/volumes.hpp"
#include "testing/processes/run_program.hpp"

namespace {

using namespace quorvan;
namespace svc = platform::service;
using namespace std::chrono_literals;

constexpr std::string_view kRunOnce[] = {"Software", "Microsoft", "Windows", "CurrentVersion",
                                         "RunOnce"};

int failed(const std::string& why) {
  std::fprintf(stderr, "sim-restart: %s\n", why.c_str());
  return 1;
}

// The command text of a REG_SZ value: UTF-16 units up to the first zero, as UTF-8 (the model's
// commands are ASCII paths and words).
std::string command_text(const platform::RegistryValue& value) {
  std::string text;
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
    const unsigned unit = value.data[i] | (static_cast<unsigned>(value.data[i + 1]) << 8);
    if (unit == 0) break;
    text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return text;
}

constexpr std::string_view kSessionManager[] = {"SYSTEM", "CurrentControlSet", "Control",
                                                "Session Manager"};

// The entries of a REG_MULTI_SZ value: its UTF-16 strings, the empty ones kept (an empty
// destination is a deletion; the list's terminator makes empty entries past the last pair).
std::vector<std::string> multi_string_entries(const platform::RegistryValue& value) {
  std::u16string units(value.data.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(value.data[2 * i] | (value.data[2 * i + 1] << 8));
  }
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= units.size(); ++i) {
    if (i == units.size() || units[i] == u'\0') {
      entries.push_back(platform::utf8_from_utf16_lossy(
          std::u16string_view(units).substr(start, i - start)));
      start = i + 1;
    }
  }
  return entries;
}

// Where a pending operation's NT path ("\??\C:\...", a destination may start with "!", replace
// it) lies under the machine root.
std::optional<std::filesystem::path> pending_path(std::string_view entry) {
  if (entry.starts_with("!")) entry.remove_prefix(1);
  if (entry.starts_with("\\??\\")) entry.remove_prefix(4);
  auto path = platform::local_path_on_machine(entry);
  if (!path.ok()) return std::nullopt;
  return path.value();
}

// A RunOnce command line: a quoted program, a local Windows path ("C:\...", as the product writes
// it) or a path of this machine, then its arguments, one a blank.
std::optional<std::pair<std::string, std::vector<std::string>>> run_once_command(
    std::string_view line) {
  if (line.size() > 3 && line.front() == '"' && line[2] == ':') {
    const std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    auto program = platform::local_path_on_machine(line.substr(1, close - 1));
    if (!program.ok()) return std::nullopt;
    const std::string rest(line.substr(close + 1));
    return platform::split_service_command_line("\"" + program.value().string() + "\"" + rest);
  }
  return platform::split_service_command_line(line);
}

// At start, before any service, the machine does the renames and deletions held pending for it,
// pairs of source and destination (none: the source is deleted), and forgets them; one whose
// source is gone already is passed over, as Windows passes it.
bool do_pending_renames() {
  platform::RegistryKey key = platform::RegistryKey::local_machine();
  for (std::string_view name : kSessionManager) {
    auto next = platform::reg_open_key(key, name, 0, 0);
    if (!next.ok()) return true;  // no Session Manager key: nothing pending
    key = std::move(next.value());
  }
  for (std::string_view name : {"PendingFileRenameOperations", "PendingFileRenameOperations2"}) {
    auto value = platform::reg_query_value(key, name);
    if (!value.ok()) continue;
    if (!platform::reg_delete_value(key, name).ok()) return false;
    if (value->type != platform::registry::kRegMultiSz) continue;
    const std::vector<std::string> entries = multi_string_entries(value.value());
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
      if (entries[i].empty()) continue;
      const auto source = pending_path(entries[i]);
      if (!source) continue;
      std::error_code ec;
      if (!std::filesystem::exists(*source, ec)) continue;
      if (entries[i + 1].empty()) {
        std::filesystem::remove(*source, ec);
      } else if (const auto destination = pending_path(entries[i + 1])) {
        std::filesystem::rename(*source, *destination, ec);
      }
      std::printf("pending %s %s: %s\n", entries[i + 1].empty() ? "deletion" : "rename",
                  entries[i].c_str(), ec ? ec.message().c_str() : "done");
    }
  }
  return true;
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) return failed("usage: sim-restart");
  auto root = platform::machine_root();
  if (!root.ok()) return failed("QUORVAN_MACHINE_ROOT is not set");
  auto client = platform::ServiceManagerClient::open();
  if (!client.ok()) return failed("no service manager serves the machine root");
  auto names = client->list_services();
  if (!names.ok()) return failed("the services cannot be listed");

  // Shut-down.
  for (const std::string& name : names.value()) {
    auto status = client->query_service_status(name);
    if (!status.ok() || status->status.current_state == svc::kStopped) continue;
    (void)client->stop_service(name);
    if (!client->wait_for_state(name, svc::kStopped, 30s).ok()) {
      return failed("service " + name + " did not stop");
    }
  }
  // The machine goes down once every service's process has ended: a stopped service's process
  // may still be on its way out, and the manager answers a wait for it to run with "not
  // started" only once it has gone.
  for (const std::string& name : names.value()) {
    auto gone = client->wait_for_state(name, svc::kRunning, 60s);
    if (gone.ok() || gone.error().code != platform::win32::kServiceNotActive) {
      return failed("the process of service " + name + " did not end");
    }
  }

  if (!platform::simulate_restart(root.value()).ok()) return failed("the boot cannot change");
  if (!do_pending_renames()) return failed("the pending file renames cannot be forgotten");

  // The new boot's automatic services, each after the services it depends on. One that does not
  // start leaves the boot going on, as Windows only logs it; a line says so.
  for (const std::string& name : names.value()) {
    auto config = client->query_service_config(name);
    if (!config.ok() || config->start_type != svc::kAutoStart) continue;
    // A service another one's start has started already is running, as a dependency is.
    auto started = client->start_service(name, {});
    if (!started.ok() && started.error().code != platform::win32::kServiceAlreadyRunning) {
      std::printf("boot: service %s did not start: %s\n", name.c_str(),
                  started.error().display().c_str());
    }
  }

  // Sign-in: RunOnce, each value gone before its command runs.
  platform::RegistryKey key = platform::RegistryKey::current_user();
  for (std::string_view name : kRunOnce) {
    auto next = platform::reg_open_key(key, name, 0, 0);
    if (!next.ok()) return 0;  // no RunOnce key: nothing to run
    key = std::move(next.value());
  }
  auto values = platform::reg_enum_value_names(key);
  if (!values.ok()) return failed("the RunOnce values cannot be listed");
  for (const std::string& name : values.value()) {
    auto value = platform::reg_query_value(key, name);
    if (!value.ok()) continue;
    (void)platform::reg_delete_value(key, name);
    if (value->type != platform::registry::kRegSz) continue;
    auto command = run_once_command(command_text(value.value()));
    if (!command) {
      std::fprintf(stderr, "sim-restart: RunOnce %s is not a command line\n", name.c_str());
      continue;
    }
    const int status = test::run_program(command->first, command->second);
    std::printf("RunOnce %s ended with %d\n", name.c_str(), status);
  }
  return 0;
}
