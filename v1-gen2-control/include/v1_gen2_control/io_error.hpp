#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvan::v1_gen2_control {

enum class IoErrorKind { other, timed_out, invalid_data, invalid_input, unsupported };

// A failure of the driver channel: a kind with a short text, or a Windows error code. Callers
// test kinds and codes, never texts.
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string text;
  std::optional<std::uint32_t> windows_error;

  static IoError windows(std::uint32_t code) {
    return {IoErrorKind::other, "Windows error " + std::to_string(code), code};
  }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace quorvan::v1_gen2_control
