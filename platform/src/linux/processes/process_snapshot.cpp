#include "platform/processes/process_snapshot.hpp"

#include "platform/files/machine_root.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/win32_error.hpp"

namespace quorvan::platform {
namespace {

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// A machine root stands for one machine: a process that names another machine root in its
// environment runs on that machine, not on this one. A process naming none, or whose environment
// cannot be read, is taken as this machine's.
bool runs_on_another_machine(const std::filesystem::path& process, std::string_view own_root) {
  std::ifstream in(process / "environ", std::ios::binary);
  if (!in) return false;
  const std::string prefix = std::string(kMachineRootVariable) + "=";
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.starts_with(prefix)) {
      return without_trailing_slashes(std::string_view(entry).substr(prefix.size())) !=
             without_trailing_slashes(own_root);
    }
  }
  return false;
}

}  // namespace

std::vector<ProcessEntry> snapshot_processes() {
  std::vector<ProcessEntry> entries;
  const auto own_root = machine_root();
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = item.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code unreadable;
    auto target = std::filesystem::read_symlink(item.path() / "exe", unreadable);
    if (unreadable) continue;
    if (own_root.ok() && runs_on_another_machine(item.path(), own_root.value().native())) {
      continue;
    }
    // A process that ended while it was read shows an empty environment, which would make it
    // this machine's: one whose program can no longer be read has ended, and is left out.
    if (own_root.ok()) {
      (void)std::filesystem::read_symlink(item.path() / "exe", unreadable);
      if (unreadable) continue;
    }
    std::string file = target.filename().string();
    if (file.size() > 260) file.resize(260);
    entries.push_back({static_cast<std::uint32_t>(std::stoul(name)), file});
  }
  std::sort(entries.begin(), entries.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return entries;
}

base::Result<std::vector<ProcessEntry>, std::uint32_t> take_process_snapshot() {
  if (auto code = injected_fault("CreateToolhelp32Snapshot")) return base::fail(*code);
  return snapshot_processes();
}

base::Result<void, std::uint32_t> terminate_process(const ProcessHandle& process) {
  if (::syscall(SYS_pidfd_send_signal, process.exit_descriptor(), SIGKILL, nullptr, 0) != 0) {
    return base::fail(win32_from_errno(errno));
  }
  return {};
}

bool wait_for_process_end(const ProcessHandle& process, std::chrono::milliseconds limit) {
  pollfd wait{process.exit_descriptor(), POLLIN, 0};
  for (;;) {
    int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(limit.count(), 0x7FFFFFFF)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace quorvan::platform
