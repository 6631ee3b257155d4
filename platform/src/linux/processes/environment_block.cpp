#include "platform/processes/environment_block.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files/file_handle.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

base::Result<std::vector<std::string>, std::uint32_t> create_environment_block(
    const ProcessHandle& process) {
  if (auto code = injected_fault("CreateEnvironmentBlock")) return base::fail(*code);
  if (!process.running()) return base::fail(win32::kInvalidParameter);
  const std::string path = "/proc/" + std::to_string(process.pid()) + "/environ";
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return base::fail(win32_from_errno(errno));
  std::string raw;
  char block[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(win32_from_errno(errno));
    if (got == 0) break;
    raw.append(block, static_cast<std::size_t>(got));
  }
  // The process's handle still names it: the block read is that process's, not a successor's.
  if (!process.running()) return base::fail(win32::kInvalidParameter);
  std::vector<std::string> variables;
  std::size_t begin = 0;
  while (begin < raw.size()) {
    std::size_t end = raw.find('\0', begin);
    if (end == std::string::npos) end = raw.size();
    if (end > begin) variables.push_back(raw.substr(begin, end - begin));
    begin = end + 1;
  }
  return variables;
}

}  // namespace quorvan::platform
