/*
 * Builds and renders errors as a linked chain of immutable, shared links, with the outermost
 * message at the head and its causes behind it. Each kind of error has a display text for people
 * and a debug text that quotes its strings and names its parts.
 */
#include "v1_client_service/service_error.hpp"

#include <cstdio>

#include "base/quoted.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::v1_client_service {

// Even a default error has a head link, which causes() relies on when it follows head_ without a
// null test.
ServiceError::ServiceError()
    : head_(std::make_shared<const Link>(
          Link{std::make_shared<const TextError>(std::string()), false, nullptr})) {}

ServiceError ServiceError::message(std::string text) {
  return of(TextError(std::move(text)));
}

ServiceError ServiceError::context(std::string text) const {
  return with_context(TextError(std::move(text)));
}

// Starts behind the head, so the outermost message is left out; an error without context gives an
// empty list.
std::vector<std::string> ServiceError::causes() const {
  std::vector<std::string> out;
  for (const Link* link = head_->next.get(); link != nullptr; link = link->next.get()) {
    out.push_back(link->kind->display());
  }
  return out;
}

// Includes the head. The pointers are borrowed, so they must not be used after the links that own
// them are gone.
std::vector<const ErrorKind*> ServiceError::chain() const {
  std::vector<const ErrorKind*> out;
  for (const Link* link = head_.get(); link != nullptr; link = link->next.get()) {
    out.push_back(link->kind.get());
  }
  return out;
}

std::string TextError::debug() const {
  return base::quoted(text_);
}

std::string NativeStatus::display() const {
  char buf[32];
  // The status is padded to eight hex digits here but is decimal in debug(): 259 shows as
  // 0x00000103 and as 259.
  std::snprintf(buf, sizeof buf, "0x%08x", ntstatus);
  return operation + " failed with NTSTATUS " + buf;
}

std::string NativeStatus::debug() const {
  return "NativeStatus { operation: " + base::quoted(operation) +
         ", ntstatus: " + std::to_string(ntstatus) + " }";
}

// A system code wins over a native status, and the plain text is used only when neither is set;
// debug() follows the same order.
std::string IoError::display() const {
  if (code_) return platform::Win32Error{*code_}.display();
  if (native_) return native_->display();
  return text_;
}

std::string IoError::debug() const {
  if (code_) {
    return "Os { code: " + std::to_string(*code_) +
           ", message: " + base::quoted(std::string(platform::win32_error_text(*code_))) + " }";
  }
  if (native_) return "Custom { error: " + native_->debug() + " }";
  return "Custom { error: " + base::quoted(text_) + " }";
}

std::string optional_text(const std::optional<std::uint32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

}  // namespace quorvan::v1_client_service
