#pragma once

// The one I/O error of the system: a kind with the system's own text, and the Windows error code
// when the failure had one. Every conversion keeps the code; callers test kinds and codes, never
// texts.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvan::platform {

enum class IoErrorKind { other, timed_out, invalid_data, invalid_input, unsupported };

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string text;
  std::optional<std::uint32_t> windows_error;

  // A failed Windows call that left `code`.
  static IoError windows(std::uint32_t code) {
    return {IoErrorKind::other, "Windows error " + std::to_string(code), code};
  }
  // A failed system call: the system's text for `error`, with the nearest Windows code.
  static IoError from_errno(int error);

  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace quorvan::platform
