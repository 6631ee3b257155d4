#pragma once

// The wait for an entry to appear at a path that another program writes, woken by the folder's
// change notifications (inotify on the parent folder) rather than by looking again and again.

#include <chrono>
#include <filesystem>

namespace quorvan::platform {

// Until an entry exists at `path` (its attributes can be read, links followed): true; false once
// `deadline` has passed first, or when the parent folder cannot be watched (it is then looked at
// once).
bool await_path_present(const std::filesystem::path& path,
                        std::chrono::steady_clock::time_point deadline);

}  // namespace quorvan::platform
