#pragma once

// The install store's records: the install journal, the slot metadata and selectors, the anchor,
// the ready marker and the records that install, removal and handoff steps exchange, with the
// driver-retirement records a removal intent carries. Their compact JSON bytes are part of the
// format (digests are taken over them), so the field order below is the written order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

using Id16 = std::array<std::uint8_t, 16>;
using Digest32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
bool is_zero(const std::array<std::uint8_t, N>& bytes) {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

enum class JournalOrigin : std::uint8_t { fresh, normal_v1, v03, owner_beta, development, unknown };

enum class JournalPhase : std::uint8_t {
  quiesce,
  install_driver,
  await_restart,
  verify_driver,
  install_components,
  verify_pair,
  migrate_preferences,
  reconcile_policy,
  committed,
  clean_gen2,
  restore_legacy,
  verify_legacy,
  rolled_back,
  removed,
};

enum class RestartResume : std::uint8_t { verify_driver, verify_legacy, clean_gen2 };

enum class RetirementStage : std::uint8_t {
  disable_pending,
  await_driver_restart,
  driver_restart_observed,
  uninstall_pending,
  uninstall_returned,
  await_package_restart,
  package_restart_observed,
  complete,
  await_driver_unload,
  driver_unload_observed,
};

std::string_view journal_phase_name(JournalPhase phase);
std::string_view retirement_stage_name(RetirementStage stage);

// The identity of a directory or file: volume serial and 128-bit file id.
struct DirectoryId {
  std::uint64_t volume = 0;
  Id16 file{};
  friend bool operator==(const DirectoryId&, const DirectoryId&) = default;
};

struct NativeResult {
  bool success = false;
  std::uint32_t error = 0;
  bool restart = false;
  friend bool operator==(const NativeResult&, const NativeResult&) = default;
};

struct Package {
  std::string original_inf;
  std::string published_inf;
  std::array<Digest32, 3> artifacts{};
  friend bool operator==(const Package&, const Package&) = default;
};

struct UnloadEvidence {
  Id16 boot{};
  std::uint32_t waited_ms = 0;
  friend bool operator==(const UnloadEvidence&, const UnloadEvidence&) = default;
};

struct UninstallAttempt {
  Id16 boot{};
  std::optional<NativeResult> result;
  friend bool operator==(const UninstallAttempt&, const UninstallAttempt&) = default;
};

struct Retirement {
  std::optional<Package> package;
  RetirementStage stage = RetirementStage::disable_pending;
  std::optional<Id16> uninstall_boot;
  std::optional<NativeResult> result;
  std::vector<UninstallAttempt> attempts;
  std::optional<UnloadEvidence> unload;
  bool unload_allowed = false;
  friend bool operator==(const Retirement&, const Retirement&) = default;
};

// An unsigned 32-bit value whose key is written only when it is not 0.
struct NonZeroU32 {
  std::uint32_t value = 0;
  bool empty() const { return value == 0; }
  friend bool operator==(const NonZeroU32&, const NonZeroU32&) = default;
};

struct NativeDrainData {
  std::uint32_t schema = 1;
  Id16 installation{};
  Id16 boot{};
  Id16 driver{};
  Id16 recovery_epoch{};
  std::uint32_t loader = 0;
  std::uint64_t policy_floor = 0;
  std::uint64_t generation = 0;
  std::uint64_t original_intent_sequence = 0;
  std::uint64_t interrupt_ms = 0;
  std::optional<Retirement> retirement;
  NonZeroU32 lifecycle;
  friend bool operator==(const NativeDrainData&, const NativeDrainData&) = default;
};

struct PreDriverData {
  Id16 installation{};
  Id16 boot{};
  std::uint64_t original_intent_sequence = 0;
  Retirement retirement;
  friend bool operator==(const PreDriverData&, const PreDriverData&) = default;
};

struct Restart {
  Id16 previous_boot{};
  RestartResume resume = RestartResume::verify_driver;
  std::uint8_t count = 0;
  friend bool operator==(const Restart&, const Restart&) = default;
};

struct RemovalIntent {
  Digest32 namespace_digest{};  // written as "namespace"
  Id16 attempt{};
  std::uint64_t generation = 0;
  std::uint64_t previous_floor = 0;
  std::uint64_t policy_floor = 0;
  std::uint64_t intent_sequence = 0;
  Id16 boot{};
  std::optional<NativeDrainData> native_drain;
  std::optional<PreDriverData> pre_driver_retirement;
  friend bool operator==(const RemovalIntent&, const RemovalIntent&) = default;
};

struct Journal {
  std::uint32_t schema = 1;
  Id16 transaction{};
  std::uint64_t sequence = 0;
  Id16 boot{};
  JournalPhase phase = JournalPhase::quiesce;
  JournalOrigin origin = JournalOrigin::fresh;
  Digest32 candidate{};
  std::optional<Digest32> backup;
  Digest32 previous{};
  std::optional<Restart> restart;
  std::uint8_t restart_count = 0;
  bool baseline_restored = false;
  std::optional<RemovalIntent> removal;
  friend bool operator==(const Journal&, const Journal&) = default;
};

struct Binding {
  Id16 transaction{};
  std::uint64_t sequence = 0;
  Id16 boot{};
  Digest32 candidate{};
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Selection {
  std::uint32_t schema = 1;
  Id16 installation{};
  std::uint64_t sequence = 0;
  std::uint8_t slot = 0;
  Id16 request{};
  Digest32 leaf{};
  Digest32 record{};
  friend bool operator==(const Selection&, const Selection&) = default;
};

struct Expected {
  Id16 transaction{};
  Digest32 candidate{};
  Digest32 genesis{};
  friend bool operator==(const Expected&, const Expected&) = default;
};

struct Parent {
  std::uint64_t epoch = 0;
  std::uint8_t slot = 0;
  std::uint64_t base_sequence = 0;
  Digest32 base_digest{};
  std::uint64_t tail_sequence = 0;
  Digest32 tail_digest{};
  friend bool operator==(const Parent&, const Parent&) = default;
};

struct Meta {
  std::uint32_t schema = 1;
  std::uint64_t epoch = 0;
  std::uint8_t slot = 0;
  Expected original;
  Journal checkpoint;
  std::optional<Parent> parent;
  friend bool operator==(const Meta&, const Meta&) = default;
};

struct Selector {
  std::uint32_t schema = 1;
  std::uint64_t epoch = 0;
  std::uint8_t slot = 0;
  Digest32 meta{};
  friend bool operator==(const Selector&, const Selector&) = default;
};

struct Ready {
  std::uint32_t schema = 1;
  Digest32 anchor{};
  friend bool operator==(const Ready&, const Ready&) = default;
};

struct Anchor {
  std::uint32_t schema = 1;
  Id16 installation{};
  DirectoryId parent;
  DirectoryId root;
  DirectoryId file;
  Expected expected;
  Journal initial;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

template <class V>
struct Envelope {
  V value;
  Digest32 sha256{};
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// A log entry: the record and its journal digest.
struct JournalEntry {
  Journal record;
  Digest32 sha256{};
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// Compact JSON of each record, fields in their fixed order.
std::string write_record(const Journal& v);
std::string write_record(const Restart& v);
std::string write_record(const RemovalIntent& v);
std::string write_record(const Binding& v);
std::string write_record(const NativeResult& v);
std::string write_record(const Expected& v);
std::string write_record(const Parent& v);
std::string write_record(const Meta& v);
std::string write_record(const Selector& v);
std::string write_record(const Ready& v);
std::string write_record(const Anchor& v);
std::string write_record(const NativeDrainData& v);
std::string write_record(const PreDriverData& v);
std::string write_record(const Retirement& v);
std::string write_record(const Package& v);
std::string write_record(const UnloadEvidence& v);
std::string write_record(const UninstallAttempt& v);
std::string write_record(const Envelope<Anchor>& v);
std::string write_record(const Envelope<Ready>& v);
std::string write_record(const Envelope<Meta>& v);
std::string write_record(const Envelope<Selector>& v);
std::string write_record(const JournalEntry& v);

// A `Selection` breaking its stated values is refused with Binding.
base::Result<std::string, MigrationError> write_selection(const Selection& v);

// Readers: one JSON object holding exactly the written field names in any order, with nothing
// but white space after it. The callers decide which error a parse failure becomes.
template <class T>
base::Result<T, base::json::ReadError> read_record(std::string_view text);

// The envelope and entry parsers; a failure is Journal.
base::Result<Envelope<Anchor>, MigrationError> parse_anchor_envelope_json(std::string_view text);
base::Result<Envelope<Ready>, MigrationError> parse_ready_envelope_json(std::string_view text);
base::Result<Envelope<Selector>, MigrationError> parse_envelope_json(std::string_view text);
base::Result<Envelope<Meta>, MigrationError> parse_meta_envelope_json(std::string_view text);
// A selection file that does not read is Evidence.
base::Result<Selection, MigrationError> parse_selection_json(std::string_view text);

// The package identity rules of a recorded driver package; any failure is Binding.
base::Result<void, MigrationError> check_driver_package_identity(const Package& package);

}  // namespace quorvan::migration
