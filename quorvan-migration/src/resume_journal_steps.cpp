#include "quorvan_migration/resume_journal_steps.hpp"

#include "quorvan_migration/journal_rules.hpp"

namespace quorvan::migration {

namespace {

using Variant = MigrationError::Variant;
constexpr std::string_view kClientTransactionPrefix = "Gen2-Client-Transaction-";

}  // namespace

base::Result<std::uint32_t, MigrationError> install_step_kind(const Journal& record) {
  if (auto valid = validate_journal_record(record); !valid.ok()) return base::fail(valid.error());
  if (record.origin != JournalOrigin::fresh || record.removal.has_value()) {
    return base::fail(MigrationError::plain(Variant::UnsupportedOrigin));
  }
  switch (record.phase) {
    case JournalPhase::quiesce:
      return 0u;
    case JournalPhase::install_driver:
      return 1u;
    case JournalPhase::verify_driver:
      return 2u;
    case JournalPhase::install_components:
      return 3u;
    case JournalPhase::verify_pair:
      return 4u;
    case JournalPhase::migrate_preferences:
      return 5u;
    case JournalPhase::reconcile_policy:
      return 6u;
    case JournalPhase::committed:
      return 7u;
    default:
      return base::fail(MigrationError::plain(Variant::Transition));
  }
}

bool observation_fits_step(std::uint32_t step_kind, std::uint32_t observation_kind) {
  if (step_kind <= 5) return observation_kind == step_kind + 3;
  if (step_kind == 6) return observation_kind == 0 || observation_kind == 1;
  return false;
}

bool is_client_transaction_name(std::string_view name) {
  if (name.size() != kClientTransactionPrefix.size() + 32 ||
      name.substr(0, kClientTransactionPrefix.size()) != kClientTransactionPrefix) {
    return false;
  }
  for (char c : name.substr(kClientTransactionPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quorvan::migration
