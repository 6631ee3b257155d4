/*
 * Finds the base directories from the QUORVAN_MACHINE_ROOT environment variable, and the running
 * program's path from /proc/self/exe. The variable is read on each call, and nothing here checks
 * that the directories exist.
 */
#include "platform/machine_root.hpp"

#include <cstdlib>
#include <system_error>

namespace quorvan::platform {

base::Result<std::filesystem::path> machine_root() {
  const char* value = std::getenv("QUORVAN_MACHINE_ROOT");
  if (value == nullptr || *value == '\0') return base::fail("machine root is not set");
  std::filesystem::path root(value);
  // A relative root would change meaning with the working directory.
  if (!root.is_absolute()) return base::fail("machine root must be an absolute path");
  return root;
}

base::Result<std::filesystem::path> program_data_dir() {
  auto root = machine_root();
  if (!root) return base::fail(root.error());
  return *root / "ProgramData";
}

base::Result<std::filesystem::path> current_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("program path unavailable: " + ec.message());
  return path;
}

}  // namespace quorvan::platform
