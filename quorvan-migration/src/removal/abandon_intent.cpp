#include "quorvan_migration/removal/abandon_intent.hpp"

#include "quorvan_migration/records/install_records.hpp"

namespace quorvan::migration {
namespace {

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

base::Result<Intent, base::json::ReadError> parse_intent_json(std::string_view bytes) {
  return parse_record_json<Intent>(bytes);
}

base::Result<std::string, MigrationError> encode_abandon_intent(const Intent& intent) {
  return base::json::write_json(intent);
}

base::Result<Intent, MigrationError> decode_abandon_intent(std::string_view bytes) {
  auto intent = parse_intent_json(bytes);
  if (!intent.ok()) return base::fail(MigrationError::Evidence);
  const Intent& record = intent.value();
  if (record.schema != 1 || all_zero(record.transaction) || all_zero(record.candidate) ||
      all_zero(record.installation) != (record.kind == AbandonKind::Unattempted)) {
    return base::fail(MigrationError::Binding);
  }
  return intent.value();
}

base::Result<ReceiptVersions, base::json::ReadError> parse_receipt_versions_json(
    std::string_view bytes) {
  return parse_record_json<ReceiptVersions>(bytes);
}

}  // namespace quorvan::migration
