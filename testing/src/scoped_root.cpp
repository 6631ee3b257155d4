/*
 * Points QUORVAN_MACHINE_ROOT at a fresh temporary directory for the object's lifetime, then
 * unsets the variable, without restoring an earlier value, and deletes the directory.
 */
#include "testing/scoped_root.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace quorvan::testing {

ScopedMachineRoot::ScopedMachineRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-root-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
  ::setenv("QUORVAN_MACHINE_ROOT", path_.c_str(), 1);
}

ScopedMachineRoot::~ScopedMachineRoot() {
  ::unsetenv("QUORVAN_MACHINE_ROOT");
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvan::testing
