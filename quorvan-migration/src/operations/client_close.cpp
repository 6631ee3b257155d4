#include "quorvan_migration/operations/client_close.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "platform/processes/process_watch.hpp"
#include "platform/processes/window_list.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kClientImages = {"Quorvan.exe", "QuorvanClient.exe"};
constexpr std::size_t kMostProcesses = 8192;
constexpr std::string_view kClientWindowTitle = "Quorvan";
constexpr std::size_t kMostWindows = 64;
constexpr std::chrono::seconds kClosePostInterval{1};

// Posts WM_CLOSE to the top-level windows of `clients` titled exactly "Quorvan" (at most 64 of
// them): posted, not sent, so nothing waits on a window's thread, and the result is not looked
// at, for the process ends are what count.
void post_client_close(const std::set<std::uint32_t>& clients) {
  std::size_t posted = 0;
  for (const platform::ListedWindow& window : platform::list_windows()) {
    if (posted == kMostWindows) break;
    if (!clients.contains(window.pid) || window.title != kClientWindowTitle) continue;
    (void)platform::send_window_message(window, platform::WindowMessage::close,
                                        std::chrono::milliseconds(0));
    ++posted;
  }
}

}  // namespace

std::optional<std::vector<std::uint32_t>> find_client_processes() {
  auto folder = product_install_dir();
  if (!folder.ok()) return std::nullopt;
  std::string base = folder.value().string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::vector<std::string> wanted;
  for (auto image : kClientImages) wanted.push_back(base + "/" + std::string(image));

  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::vector<std::uint32_t> found;
  std::size_t listed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    // A list as long as the buffer may have been cut short.
    if (++listed >= kMostProcesses) return std::nullopt;
    if (pid < 5) continue;
    const auto image = platform::process_image_path(pid);
    if (!image) continue;
    for (const auto& path : wanted) {
      if (names_equal_ignore_ascii_case(*image, path)) {
        found.push_back(pid);
        break;
      }
    }
  }
  if (ec) return std::nullopt;
  return found;
}

ClientCloseResult close_client_windows(std::chrono::steady_clock::time_point start) {
  auto running = find_client_processes();
  if (!running) return ClientCloseResult::Unknown;
  if (running->empty()) return ClientCloseResult::NoneRunning;

  std::mutex mutex;
  std::condition_variable ended;
  std::set<std::uint32_t> alive(running->begin(), running->end());
  platform::ProcessWatch watch([&](std::uint32_t pid) {
    std::lock_guard lock(mutex);
    alive.erase(pid);
    ended.notify_all();
  });
  for (std::uint32_t pid : *running) (void)watch.watch(pid);
  const auto deadline = start + kClientCloseLimit;
  std::unique_lock lock(mutex);
  // Asked again once a second while any is still running: a window shown since the last request
  // (or one that missed it) gets its own.
  for (;;) {
    const std::set<std::uint32_t> clients = alive;
    lock.unlock();
    post_client_close(clients);
    lock.lock();
    const auto next = std::min(deadline, std::chrono::steady_clock::now() + kClosePostInterval);
    if (ended.wait_until(lock, next, [&] { return alive.empty(); })) break;
    if (std::chrono::steady_clock::now() >= deadline) return ClientCloseResult::StillRunning;
  }
  lock.unlock();
  // Another client may have started meanwhile.
  auto after = find_client_processes();
  if (!after) return ClientCloseResult::Unknown;
  return after->empty() ? ClientCloseResult::Closed : ClientCloseResult::StillRunning;
}

ClientCloseVerdict classify_client_close() {
  switch (close_client_windows(std::chrono::steady_clock::now())) {
    case ClientCloseResult::NoneRunning:
    case ClientCloseResult::Closed:
      return ClientCloseVerdict::Pass;
    case ClientCloseResult::StillRunning:
      return ClientCloseVerdict::StillRunning;
    case ClientCloseResult::Unknown:
      break;
  }
  return ClientCloseVerdict::Unknown;
}

}  // namespace quorvan::migration
