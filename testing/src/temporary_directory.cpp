/*
 * Creates a uniquely named temporary directory and deletes it with all its content when the object
 * goes.
 */
#include "testing/temporary_directory.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace quorvan::testing {

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // Takes filesystem errors that would otherwise be thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvan::testing
