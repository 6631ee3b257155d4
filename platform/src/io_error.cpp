#include "platform/io_error.hpp"

#include <cstdio>

#include "base/quoted.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

std::string NativeStatus::display() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08x", ntstatus);
  return operation + " failed with NTSTATUS " + buf;
}

std::string NativeStatus::debug() const {
  return "NativeStatus { operation: " + base::quoted(operation) +
         ", ntstatus: " + std::to_string(ntstatus) + " }";
}

std::string IoError::display() const {
  if (windows_error) return Win32Error{*windows_error}.display();
  if (native_status) return native_status->display();
  return text;
}

std::string IoError::debug() const {
  if (windows_error) {
    return "Os { code: " + std::to_string(*windows_error) +
           ", message: " + base::quoted(std::string(win32_error_text(*windows_error))) + " }";
  }
  if (native_status) return "Custom { error: " + native_status->debug() + " }";
  return "Custom { error: " + base::quoted(text) + " }";
}

}  // namespace quorvan::platform
