#include "v1_client_service/service_error.hpp"

#include "base/quoted.hpp"

namespace quorvan::v1_client_service {

ServiceError::ServiceError()
    : head_(std::make_shared<const Link>(
          Link{std::make_shared<const TextError>(std::string()), false, nullptr})) {}

ServiceError ServiceError::message(std::string text) {
  return of(TextError(std::move(text)));
}

ServiceError ServiceError::context(std::string text) const {
  return with_context(TextError(std::move(text)));
}

std::vector<std::string> ServiceError::causes() const {
  std::vector<std::string> out;
  for (const Link* link = head_->next.get(); link != nullptr; link = link->next.get()) {
    out.push_back(link->kind->display());
  }
  return out;
}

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

std::string optional_text(const std::optional<std::uint32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

}  // namespace quorvan::v1_client_service
