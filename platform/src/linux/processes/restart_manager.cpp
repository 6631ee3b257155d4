#include "platform/processes/restart_manager.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files/machine_root.hpp"
#include "platform/processes/program_start.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kCloseLimit{30};

// The words of /proc/<pid>/cmdline, the program's own first.
std::vector<std::string> command_words(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> words;
  std::size_t begin = 0;
  while (begin < raw.size()) {
    const std::size_t end = raw.find('\0', begin);
    words.push_back(raw.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return words;
}

// Until the process has ended or `deadline` has passed, woken by its end.
bool await_end(const ProcessHandle& process, Clock::time_point deadline) {
  for (;;) {
    if (!process.running()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{process.exit_descriptor(), POLLIN, 0};
    (void)::poll(&watched, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

base::Result<RestartSession, std::uint32_t> RestartSession::start() {
  if (auto code = injected_fault("RmStartSession")) return base::fail(*code);
  return RestartSession();
}

std::uint32_t RestartSession::register_process(std::uint32_t pid, std::uint64_t creation_time) {
  if (auto code = injected_fault("RmRegisterResources")) return *code;
  auto process = ProcessHandle::open(pid);
  if (!process.ok() || !process.value().running()) return win32::kInvalidParameter;
  auto created = process_creation_time(process.value());
  if (!created.ok() || created.value() != creation_time) return win32::kInvalidParameter;
  std::error_code error;
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto image = std::filesystem::read_symlink(proc + "/exe", error);
  const auto directory = std::filesystem::read_symlink(proc + "/cwd", error);
  std::vector<std::string> words = command_words(pid);
  if (!words.empty()) words.erase(words.begin());
  applications_.push_back(
      {std::move(process).value(), image.string(), std::move(words), directory.string(), false});
  return 0;
}

std::uint32_t RestartSession::shutdown() {
  if (auto code = injected_fault("RmShutdown")) return *code;
  const auto deadline = Clock::now() + kCloseLimit;
  for (Application& application : applications_) {
    if (!application.process.running()) continue;
    // Through the process's own handle, so a reused id never receives it.
    if (::syscall(SYS_pidfd_send_signal, application.process.exit_descriptor(), SIGTERM, nullptr,
                  0) != 0 &&
        application.process.running()) {
      return kRestartFailShutdown;
    }
    application.closed = true;
  }
  for (const Application& application : applications_) {
    if (!await_end(application.process, deadline)) return kRestartFailShutdown;
  }
  return 0;
}

std::uint32_t RestartSession::restart() {
  if (auto code = injected_fault("RmRestart")) return *code;
  std::uint32_t result = 0;
  for (Application& application : applications_) {
    if (!application.closed || application.image.empty()) continue;
    ProgramLaunch launch;
    launch.program = application.image;
    launch.arguments = application.arguments;
    if (!application.directory.empty()) launch.working_directory = application.directory;
    launch.null_streams = true;
    launch.detached = true;
    if (!start_program(launch).ok()) result = kRestartFailRestart;
    application.closed = false;
  }
  return result;
}

}  // namespace quorvan::platform
