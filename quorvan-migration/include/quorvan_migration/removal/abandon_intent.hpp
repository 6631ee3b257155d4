#pragma once

// The give-up of an install and the installer's narrow view of the updater's client transaction.
// "public-abandon.intent" is written before anything of an abandoned install is removed and
// deleted after everything else, so a later run finds it and finishes the same give-up; its
// reader accepts nothing it does not know. The transaction is read only for its three version
// texts, everything else in it skipped.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

// Before the payload became an installation (no installation id), or after the recovery tool
// removed the installation (the anchor's id).
enum class AbandonKind : std::uint8_t { Unattempted, Removed };

struct Intent {
  std::uint32_t schema = 1;
  AbandonKind kind = AbandonKind::Unattempted;
  Id16 installation{};
  Id16 transaction{};
  Digest32 candidate{};
  friend bool operator==(const Intent&, const Intent&) = default;
};

inline constexpr std::string_view kAbandonIntentFile = "public-abandon.intent";

// The whole document by its exact rules: one object (or an array in field order), no unknown
// or repeated key, the kind bare or as {"Kind": null}.
base::Result<Intent, base::json::ReadError> parse_intent_json(std::string_view bytes);
// Compact, fields in order; validity is not checked here.
base::Result<std::string, MigrationError> encode_abandon_intent(const Intent& intent);
// A valid record: Evidence when the bytes do not read, Binding when schema is not 1, the
// transaction or candidate is all zero, or the installation id is not zero exactly for a give-up
// that was never attempted.
base::Result<Intent, MigrationError> decode_abandon_intent(std::string_view bytes);

// "gen2-client-transaction.json" as the client-floor check reads it.
struct ReceiptVersions {
  std::string phase;
  std::string old_version;
  std::string version;
  friend bool operator==(const ReceiptVersions&, const ReceiptVersions&) = default;
};

base::Result<ReceiptVersions, base::json::ReadError> parse_receipt_versions_json(
    std::string_view bytes);

}  // namespace quorvan::migration

namespace quorvan::base::json {

template <>
struct StringEnumTraits<migration::AbandonKind> {
  static constexpr std::string_view name = "AbandonKind";
  static constexpr bool unit_object = true;
  static constexpr std::array<std::string_view, 2> names = {"Unattempted", "Removed"};
};

template <>
struct RecordTraits<migration::Intent> {
  using T = migration::Intent;
  static constexpr std::string_view name = "Intent";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),           required("kind", &T::kind),
      required("installation", &T::installation), required("transaction", &T::transaction),
      required("candidate", &T::candidate),
  };
};

template <>
struct RecordTraits<migration::ReceiptVersions> {
  using T = migration::ReceiptVersions;
  static constexpr std::string_view name = "ReceiptVersions";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("phase", &T::phase),
      required("old_version", &T::old_version),
      required("version", &T::version),
  };
};

}  // namespace quorvan::base::json
