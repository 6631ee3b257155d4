#include "quorvan_migration/migration_error.hpp"

#include <array>

#include "base/quoted.hpp"

namespace quorvan::migration {

namespace {

constexpr std::array<std::string_view, 19> kNames = {
    "UnsupportedOrigin", "UnsupportedPair",    "Untrusted",       "UnsupportedWindows",
    "PendingOperation",  "RouteBusy",          "Binding",         "Evidence",
    "Transition",        "RestartNotObserved", "RepeatedRestart", "ExplicitRemovalRequired",
    "Journal",           "Overflow",           "Persistence",     "Authorization",
    "Transport",         "ContractAbsent",     "Native",
};

MigrationError::Variant variant_of(platform::FileError error) {
  using Kind = platform::FileError::Kind;
  using Variant = MigrationError::Variant;
  switch (error.kind()) {
    case Kind::Untrusted:
      return Variant::Untrusted;
    case Kind::UnsupportedWindows:
      return Variant::UnsupportedWindows;
    case Kind::PendingOperation:
      return Variant::PendingOperation;
    case Kind::Binding:
      return Variant::Binding;
    case Kind::Evidence:
      return Variant::Evidence;
    case Kind::Journal:
      return Variant::Journal;
    case Kind::Persistence:
      return Variant::Persistence;
  }
  return Variant::Persistence;
}

}  // namespace

MigrationError::MigrationError(platform::FileError error)
    : MigrationError(variant_of(error), {}, 0) {}

std::string_view migration_variant_name(MigrationError::Variant variant) {
  auto i = static_cast<std::size_t>(variant);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

std::string_view migration_error_text(const MigrationError& error) {
  return migration_variant_name(error.variant());
}

bool MigrationError::same_failure(const MigrationError& other) const {
  if (variant_ != other.variant_) return false;
  if (variant_ == Variant::Native) return code_ == other.code_ && text_ == other.text_;
  if (variant_ == Variant::ContractAbsent) return text_ == other.text_;
  return true;
}

std::string MigrationError::debug() const {
  std::string name(migration_variant_name(variant_));
  if (variant_ == Variant::ContractAbsent) return name + "(" + base::quoted(text_) + ")";
  if (variant_ == Variant::Native) {
    return name + " { operation: " + base::quoted(text_) + ", code: " + std::to_string(code_) +
           " }";
  }
  return name;
}

}  // namespace quorvan::migration
