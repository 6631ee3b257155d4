/*
 * Tracks the window of one particular game and filters the selected games by whether that window
 * has been known for 15 seconds. watch_tolvar_window is a step to be called repeatedly with the
 * current time: it keeps or drops the remembered window, scans for a new one at most once a
 * second, then removes games from the caller's list. Its state lives in the Gen2Controller, and it
 * reaches processes and windows through the controller's TolvarWindowSource, for which
 * system_tolvar_window_source supplies the real system calls.
 */
#include <algorithm>

#include "client_core/routing/gen2_controller.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/processes/process_snapshot.hpp"

namespace quorvan::client_core {

using namespace std::chrono_literals;

namespace {

// Must stay lower case, because it is compared with the output of lower_ascii.
constexpr std::string_view kTolvarExecutable = "tolvar.exe";

// Changes A to Z only; other bytes, including those of UTF-8 sequences, stay as they are whatever
// the locale.
std::string lower_ascii(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(std::string(a)) == lower_ascii(std::string(b));
}

// The first listed window of a candidate process that runs from one of the expected paths.
std::optional<Gen2Controller::TolvarWindow> find_tolvar_window(
    const TolvarWindowSource& source, const std::vector<std::uint32_t>& candidates,
    const std::vector<std::string>& expected) {
  for (const auto& window : source.windows()) {
    if (std::find(candidates.begin(), candidates.end(), window.pid) == candidates.end()) continue;
    auto process = source.open(window.pid);
    if (!process) continue;
    for (const auto& path : expected) {
      if (equal_ignoring_ascii_case(path, process->path)) {
        // Returns the expected spelling of the path, not the one the process reports, because
        // watch_tolvar_window later looks it up in verified_paths by exact comparison.
        return Gen2Controller::TolvarWindow{path, std::move(process->handle), window.key,
                                            window.pid};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

TolvarWindowSource system_tolvar_window_source() {
  TolvarWindowSource source;
  source.candidates = [] {
    std::vector<std::uint32_t> pids;
    for (const auto& entry : platform::snapshot_processes()) {
      if (lower_ascii(entry.exe_file) == kTolvarExecutable) pids.push_back(entry.pid);
    }
    return pids;
  };
  source.windows = [] { return platform::list_windows(); };
  source.open = [](std::uint32_t pid) -> std::optional<TolvarProcess> {
    auto handle = platform::ProcessHandle::open(pid);
    if (!handle) return std::nullopt;
    auto image = platform::process_image_name(handle.value());
    // Read after the handle was opened: a process that ended meanwhile is not taken.
    if (!image || !handle->running()) return std::nullopt;
    auto windows_path = platform::windows_path_of(image.value());
    // Falls back to the raw image name when it has no Windows form.
    return TolvarProcess{std::make_shared<platform::ProcessHandle>(std::move(handle.value())),
                         windows_path ? *windows_path : image.value()};
  };
  source.running = [](const platform::ProcessHandle& process) { return process.running(); };
  source.window_current = [](const std::string& key, std::uint32_t pid) {
    const auto windows = platform::list_windows();
    return std::any_of(windows.begin(), windows.end(),
                       [&](const auto& w) { return w.key == key && w.pid == pid; });
  };
  return source;
}

void watch_tolvar_window(Gen2Controller& c, std::vector<api_types::V1Gen2SelectedGame>& games,
                         Gen2Instant now) {
  const auto entry = std::find_if(games.begin(), games.end(),
                                  [](const auto& g) { return g.slug == kTolvarSlug; });
  // With the game no longer selected all progress is dropped, so selecting it again scans at once
  // and waits the full 15 seconds.
  if (entry == games.end()) {
    c.tolvar_window.reset();
    c.next_tolvar_scan.reset();
    c.tolvar_window_ready = false;
    c.tolvar_window_missing = false;
    c.tolvar_ready_path.reset();
    return;
  }
  const auto& paths = entry->verified_paths;
  bool have_window = false;
  if (c.tolvar_window) {
    const auto& w = *c.tolvar_window;
    // The window is kept while its process runs and its path is still verified. The window itself
    // must also still be listed, but only until it is ready; after that the running process is
    // enough.
    const bool kept = c.tolvar_source.running(*w.process) &&
                      std::find(paths.begin(), paths.end(), w.expected_path) != paths.end() &&
                      (c.tolvar_window_ready || c.tolvar_source.window_current(w.window_key, w.pid));
    if (kept) {
      have_window = true;
    } else {
      c.tolvar_window.reset();
      c.tolvar_window_ready = false;
    }
  }
  // A window lost just above can be replaced in this same call if the last scan is at least a
  // second old.
  if (!have_window && (!c.next_tolvar_scan || now >= *c.next_tolvar_scan)) {
    c.next_tolvar_scan = now + 1s;
    const auto candidates = c.tolvar_source.candidates();
    c.tolvar_window.reset();
    if (!candidates.empty()) c.tolvar_window = find_tolvar_window(c.tolvar_source, candidates, paths);
    // The wait counts from the scan that found the window. Found at 100 s, it is ready at 115 s;
    // at 114.9 s the cast truncates to 14 and it is not.
    c.tolvar_window_found_at = now;
    have_window = c.tolvar_window.has_value();
  }
  // Worked out afresh on each call. have_window implies that tolvar_window holds a value, which
  // the dereference below relies on.
  c.tolvar_ready_path.reset();
  if (have_window &&
      std::chrono::duration_cast<std::chrono::seconds>(now - c.tolvar_window_found_at).count() >=
          15) {
    c.tolvar_ready_path = c.tolvar_window->expected_path;
  }
  c.tolvar_window_ready = c.tolvar_ready_path.has_value();
  c.tolvar_window_missing = !c.tolvar_window_ready;
  // Runs on each call that gets this far, also with no ready path, and shrinks the caller's vector
  // in place.
  std::erase_if(games, [&c](api_types::V1Gen2SelectedGame& game) {
    return !retain_running_tolvar_paths(game, c.tolvar_ready_path);
  });
}

}  // namespace quorvan::client_core
