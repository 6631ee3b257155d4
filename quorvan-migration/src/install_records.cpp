#include "quorvan_migration/install_records.hpp"

#include "store_records_json.hpp"

namespace quorvan::migration {

#define QUORVAN_STORE_DOCUMENT(Type) \
  template base::Result<Type, base::json::ReadError> parse_record_json<Type>(std::string_view);
QUORVAN_STORE_DOCUMENT(Envelope<Meta>)
QUORVAN_STORE_DOCUMENT(Envelope<Selector>)
QUORVAN_STORE_DOCUMENT(Envelope<Ready>)
QUORVAN_STORE_DOCUMENT(Envelope<Anchor>)
QUORVAN_STORE_DOCUMENT(JournalEntry)
QUORVAN_STORE_DOCUMENT(Journal)
QUORVAN_STORE_DOCUMENT(Restart)
QUORVAN_STORE_DOCUMENT(Expected)
QUORVAN_STORE_DOCUMENT(Binding)
QUORVAN_STORE_DOCUMENT(Meta)
QUORVAN_STORE_DOCUMENT(Selector)
QUORVAN_STORE_DOCUMENT(Parent)
QUORVAN_STORE_DOCUMENT(Ready)
QUORVAN_STORE_DOCUMENT(Anchor)
QUORVAN_STORE_DOCUMENT(DirectoryId)
QUORVAN_STORE_DOCUMENT(RemovalIntent)
QUORVAN_STORE_DOCUMENT(NativeDrainData)
QUORVAN_STORE_DOCUMENT(PreDriverData)
QUORVAN_STORE_DOCUMENT(Retirement)
QUORVAN_STORE_DOCUMENT(Package)
QUORVAN_STORE_DOCUMENT(NativeResult)
QUORVAN_STORE_DOCUMENT(UnloadEvidence)
QUORVAN_STORE_DOCUMENT(UninstallAttempt)
QUORVAN_STORE_DOCUMENT(Selection)
QUORVAN_STORE_DOCUMENT(ReservationRecord)
#undef QUORVAN_STORE_DOCUMENT

std::string write_record(const ReservationRecord& v) { return base::json::write_json(v); }
std::string write_record(const InstallationChallenge& v) { return base::json::write_json(v); }

base::Result<Wire, MigrationError> read_wire_credential(std::string_view text) {
  auto read = parse_record_json<Wire>(text);
  if (!read.ok()) {
    return base::fail(MigrationError::plain(MigrationError::Variant::Authorization));
  }
  return read.value();
}

}  // namespace quorvan::migration
