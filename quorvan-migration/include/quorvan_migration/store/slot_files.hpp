#pragma once

// The byte formats of the slot pair's eight files (two slots of meta, log and witness, and two
// selectors), the digests that bind them, and the values derived from them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

enum class SlotFileKind : std::uint8_t { meta = 0, log = 1, witness = 2, selector = 3 };

inline constexpr std::size_t kSlotFileCount = 8;
inline constexpr std::size_t kSlotFileLimit = 8388608;
inline constexpr std::size_t kCheckpointCellLimit = 69632;
inline constexpr std::size_t kLogEntryCountLimit = 1024;
inline constexpr std::size_t kLogEntryHeaderSize = 12;
inline constexpr std::size_t kWitnessHeaderSize = 88;
inline constexpr std::size_t kWitnessRecordSize = 40;
inline constexpr std::string_view kLogMagic = "QV2LOG01";
inline constexpr std::string_view kWitnessMagic = "QV2WIT01";

// Position in the slot-pair order (slot0.meta, slot0.log, slot0.witness, slot1.meta, slot1.log,
// slot1.witness, selector0, selector1); a slot other than 0 or 1 is Journal.
base::Result<std::size_t, MigrationError> slot_file_position(SlotFileKind kind, unsigned slot);
// The file name at a position of the slot-pair order.
std::string_view slot_file_name(std::size_t position);

// A log entry: magic, little-endian body length, then the journal entry body.
base::Result<std::string, MigrationError> encode_log_entry(const Journal& record);
// The bodies of a whole log file; an empty or damaged log, or one above 1,024 entries, is Journal.
base::Result<std::vector<std::string_view>, MigrationError> split_log_entries(std::string_view log);

struct WitnessRecord {
  std::uint64_t sequence = 0;
  Digest32 digest{};
  friend bool operator==(const WitnessRecord&, const WitnessRecord&) = default;
};
struct Witness {
  Expected header;
  std::vector<WitnessRecord> records;
};
std::string encode_witness_header(const Expected& expected);
base::Result<std::string, MigrationError> encode_witness_record(const Journal& record);
// A witness file: its header and records; a length that is not 88 + 40 × (0 to 1,024) or another
// magic is Journal.
base::Result<Witness, MigrationError> read_witness(std::string_view bytes);

base::Result<Digest32, MigrationError> checkpoint_cell_digest(const Meta& value);
base::Result<Digest32, MigrationError> checkpoint_cell_digest(const Selector& value);
base::Result<std::string, MigrationError> encode_checkpoint_cell(const Meta& value);
base::Result<std::string, MigrationError> encode_checkpoint_cell(const Selector& value);
// Length, JSON and digest checked; every failure is Journal.
base::Result<Meta, MigrationError> read_meta_cell(std::string_view bytes);
base::Result<Selector, MigrationError> read_selector_cell(std::string_view bytes);

// The meta rules against the store's original (the anchor's `expected`).
base::Result<void, MigrationError> check_slot_meta(const Meta& meta, const Expected& original);
// Schema 1, slot 0 or 1, slot = epoch mod 2.
bool selector_well_formed(const Selector& selector);

base::Result<Selector, MigrationError> derive_selector(const Meta& meta);
base::Result<Parent, MigrationError> derive_parent(const Meta& meta, const Journal& tail);

struct WitnessExpectation {
  Expected expected;
  std::uint64_t base_sequence = 0;
};
base::Result<WitnessExpectation, MigrationError> slot_witness_expectation(const Meta& meta);
// Only a genesis journal has one: sequence 1 in "quiesce", no restart, nothing restored.
base::Result<Expected, MigrationError> genesis_original(const Journal& genesis);

}  // namespace quorvan::migration
