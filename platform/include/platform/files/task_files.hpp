#pragma once

// The task scheduler keeps each registered task as one file named after the task in the folder
// Tasks of System32 in the Windows folder. Nothing here registers or runs a task.

#include <filesystem>
#include <string_view>

namespace quorvan::platform {

inline std::filesystem::path task_file_path(const std::filesystem::path& windows_directory,
                                            std::string_view task_name) {
  return windows_directory / "System32" / "Tasks" / std::string(task_name);
}

}  // namespace quorvan::platform
