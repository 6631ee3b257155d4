#include "v1_client_service/migration_error.hpp"

#include <array>

namespace quorvan::v1_client_service {

namespace {

constexpr std::array<std::string_view, 19> kNames = {
    "UnsupportedOrigin", "UnsupportedPair",    "Untrusted",       "UnsupportedWindows",
    "PendingOperation",  "RouteBusy",          "Binding",         "Evidence",
    "Transition",        "RestartNotObserved", "RepeatedRestart", "ExplicitRemovalRequired",
    "Journal",           "Overflow",           "Persistence",     "Authorization",
    "Transport",         "ContractAbsent",     "Native",
};

}  // namespace

std::string_view migration_variant_name(MigrationError::Variant variant) {
  auto i = static_cast<std::size_t>(variant);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

bool MigrationError::same_failure(const MigrationError& other) const {
  if (variant_ != other.variant_) return false;
  if (variant_ == Variant::Native) return code_ == other.code_ && text_ == other.text_;
  if (variant_ == Variant::ContractAbsent) return text_ == other.text_;
  return true;
}

std::string MigrationError::debug() const {
  std::string name(migration_variant_name(variant_));
  if (variant_ == Variant::ContractAbsent) return name + "(" + quoted(text_) + ")";
  if (variant_ == Variant::Native) {
    return name + " { operation: " + quoted(text_) + ", code: " + std::to_string(code_) + " }";
  }
  return name;
}

}  // namespace quorvan::v1_client_service
