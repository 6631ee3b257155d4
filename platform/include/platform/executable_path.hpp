#pragma once

// The exact form an executable path must have before the service pins the file down: a local
// drive, plain components and an ".exe" at the end. Nothing is normalised; a path in any other
// form is refused with the reason.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform {

struct LocalExecutablePath {
  char drive_letter = 0;                // upper-cased
  std::vector<std::string> components;  // after "X:\", in order, none empty
};

base::Result<LocalExecutablePath> parse_local_executable_path(std::string_view path);

}  // namespace quorvan::platform
