#pragma once

// The install library's one error kind. The route service meets it in the failures of its
// precommit run. The variant order is fixed: a variant's index is part of recorded codes.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_error.hpp"

namespace quorvan::migration {

class MigrationError {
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

  // A protected file's failure, as the variant of the same name.
  MigrationError(platform::FileError error);  // NOLINT: implicit on purpose

  static MigrationError plain(Variant variant) { return MigrationError(variant, {}, 0); }
  static MigrationError contract_absent(std::string text) {
    return MigrationError(Variant::ContractAbsent, std::move(text), 0);
  }
  static MigrationError native(std::string operation, std::uint32_t code) {
    return MigrationError(Variant::Native, std::move(operation), code);
  }

  // The plain failures of protected files and stores.
  static const MigrationError Evidence;     // a size or length that is not what it must be
  static const MigrationError Persistence;  // an I/O failure, or a store left unusable
  static const MigrationError Binding;      // the folder or a file changed underneath the holder
  static const MigrationError Untrusted;    // not a plain file or folder owned as required

  Variant variant() const { return variant_; }
  bool is_native() const { return variant_ == Variant::Native; }
  // The operation tag of `Native`, the text of `ContractAbsent`.
  const std::string& text() const { return text_; }
  std::uint32_t code() const { return code_; }

  // Same variant, and the same code and text where the variant carries them.
  bool same_failure(const MigrationError& other) const;

  // The variant's name, with its text or its fields where it carries them.
  std::string display() const { return debug(); }
  std::string debug() const;

  friend bool operator==(const MigrationError&, const MigrationError&) = default;

 private:
  MigrationError(Variant variant, std::string text, std::uint32_t code)
      : variant_(variant), text_(std::move(text)), code_(code) {}
  Variant variant_;
  std::string text_;
  std::uint32_t code_;
};

inline const MigrationError MigrationError::Evidence = plain(Variant::Evidence);
inline const MigrationError MigrationError::Persistence = plain(Variant::Persistence);
inline const MigrationError MigrationError::Binding = plain(Variant::Binding);
inline const MigrationError MigrationError::Untrusted = plain(Variant::Untrusted);

std::string_view migration_variant_name(MigrationError::Variant variant);

// The bare variant name.
std::string_view migration_error_text(const MigrationError& error);

}  // namespace quorvan::migration
