#pragma once

// The one I/O error of the system: a kind with the system's own text, the Windows error code when
// the failure had one, and the NTSTATUS payload a driver failure carries. Every conversion keeps
// the code; callers test kinds and codes, never texts. The service's error chains hold it as one
// of their links, found again by its type.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quorvan::platform {

enum class IoErrorKind { other, timed_out, invalid_data, invalid_input, unsupported };

// An NTSTATUS with the operation that returned it, carried as the payload of an I/O error.
struct NativeStatus {
  std::string operation;
  std::uint32_t ntstatus = 0;

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const NativeStatus&, const NativeStatus&) = default;
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string text;
  std::optional<std::uint32_t> windows_error;
  std::optional<NativeStatus> native_status = std::nullopt;

  // A failed Windows call that left `code`.
  static IoError windows(std::uint32_t code) {
    return {IoErrorKind::other, "Windows error " + std::to_string(code), code};
  }
  // A failed system call: the system's text for `error`, with the nearest Windows code.
  static IoError from_errno(int error);
  // A failure with only a text.
  static IoError other(std::string text) {
    return {IoErrorKind::other, std::move(text), std::nullopt};
  }
  // A driver call that answered an NTSTATUS.
  static IoError native(NativeStatus status) {
    std::string text = status.display();
    return {IoErrorKind::other, std::move(text), std::nullopt, std::move(status)};
  }

  // The Windows code's system message with its number, else the NTSTATUS payload, else the text.
  std::string display() const;
  // "Os { code, message }" for a Windows code, else "Custom { error }" with the payload or text.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace quorvan::platform
