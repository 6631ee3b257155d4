#include "platform/known_folders.hpp"

#include <cstdlib>
#include <system_error>

namespace quorvan::platform {

namespace {

// The root must be set and absolute.
base::Result<std::filesystem::path> root_directory() {
  const char* value = std::getenv("QUORVAN_MACHINE_ROOT");
  if (value == nullptr || *value == '\0') return base::fail("machine root is not set");
  std::filesystem::path root(value);
  if (!root.is_absolute()) return base::fail("machine root must be an absolute path");
  return root;
}

}  // namespace

base::Result<std::filesystem::path> program_data_dir() {
  auto root = root_directory();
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
