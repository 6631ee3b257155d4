#pragma once

// The install library's one error kind, as the route service meets it in the failures of its
// precommit run. The variant order is fixed: a variant's index is part of recorded codes.

#include <cstdint>
#include <string>
#include <string_view>

#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

class MigrationError : public ErrorKind {
 public:
  enum class Variant : std::uint8_t {
    UnsupportedOrigin = 0,
    UnsupportedPair,
    Untrusted,
    UnsupportedWindows,
    PendingOperation,
    RouteBusy,
    Binding,
    Evidence,
    Transition,
    RestartNotObserved,
    RepeatedRestart,
    ExplicitRemovalRequired,
    Journal,
    Overflow,
    Persistence,
    Authorization,
    Transport,
    ContractAbsent,
    Native,
  };

  static MigrationError plain(Variant variant) { return MigrationError(variant, {}, 0); }
  static MigrationError contract_absent(std::string text) {
    return MigrationError(Variant::ContractAbsent, std::move(text), 0);
  }
  static MigrationError native(std::string operation, std::uint32_t code) {
    return MigrationError(Variant::Native, std::move(operation), code);
  }

  Variant variant() const { return variant_; }
  bool is_native() const { return variant_ == Variant::Native; }
  // The operation tag of `Native`, the text of `ContractAbsent`.
  const std::string& text() const { return text_; }
  std::uint32_t code() const { return code_; }

  // Same variant, and the same code and text where the variant carries them.
  bool same_failure(const MigrationError& other) const;

  std::string display() const override { return debug(); }
  std::string debug() const override;

 private:
  MigrationError(Variant variant, std::string text, std::uint32_t code)
      : variant_(variant), text_(std::move(text)), code_(code) {}
  Variant variant_;
  std::string text_;
  std::uint32_t code_;
};

std::string_view migration_variant_name(MigrationError::Variant variant);

}  // namespace quorvan::v1_client_service
