#pragma once

// The install journal's steps: the state machine that moves an install from "quiesce" to
// "committed" on proven evidence, the entry into clean-up, the recording of a removal intent and
// the acceptance of a proposed successor before it is appended to the store.

#include <optional>
#include <variant>

#include "base/result.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

// The installed services and driver as observed by the install checks.
struct PairObservation {
  std::uint8_t form = 0;
  Id16 binding_id{};
  Id16 second_id{};
  std::uint64_t marker = 0;
  std::uint64_t lower_mark = 0;
  std::uint32_t window = 0;
  std::uint32_t reserved = 0;
  std::uint32_t window_floor = 0;
  std::uint64_t capabilities = 0;
  Id16 installed_id{};
  Id16 boot{};
  Id16 peer_id{};
  std::uint32_t access = 0;
  std::uint16_t abi = 0;
  bool flag1 = false, flag2 = false, flag3 = false, flag4 = false, flag5 = false, flag6 = false;
};

namespace evidence {
struct RemovalRequest {
  Digest32 namespace_digest{};
  Id16 attempt{};
  std::uint64_t policy_floor = 0;
};
struct Quiesced {
  std::array<bool, 5> facts{};
};
struct DriverInstalled {
  bool installed = false;
  bool restart_required = false;
};
struct DriverVerified {
  PairObservation observation;
};
struct ComponentsInstalled {
  bool installed = false;
};
struct PairVerified {
  PairObservation observation;
};
struct PreferencesMigrated {
  std::array<bool, 3> facts{};
};
struct PolicyReconciled {
  PairObservation observation;
  std::array<bool, 4> facts{};
};
struct RollbackReady {
  std::array<bool, 5> facts{};
};
struct LegacyRestored {
  bool restored = false;
  bool restart_required = false;
};
struct LegacyVerified {
  std::array<bool, 5> facts{};
};
}  // namespace evidence

using JournalEvidence =
    std::variant<evidence::RemovalRequest, evidence::Quiesced, evidence::DriverInstalled,
                 evidence::DriverVerified, evidence::ComponentsInstalled, evidence::PairVerified,
                 evidence::PreferencesMigrated, evidence::PolicyReconciled, evidence::RollbackReady,
                 evidence::LegacyRestored, evidence::LegacyVerified>;

bool accept_driver_observation(const PairObservation& observation, const Id16& boot);
// The driver conditions and the pair's; the result is then the pair's own flag5.
bool accept_pair_observation(const PairObservation& observation, const Id16& boot);

base::Result<Journal, MigrationError> advance_install_journal(const Journal& current,
                                                              const Binding& binding,
                                                              const JournalEvidence& evidence);

base::Result<Journal, MigrationError> enter_clean_gen2(const Journal& current,
                                                       const Binding& binding, bool forced);

// The first journal step of a removal: a record before "committed" (or "committed" itself with
// `allow_committed`) moves to "clean_gen2" with the same transaction, boot and candidate; in
// "clean_gen2" nothing is needed (none); any other record is Evidence.
base::Result<std::optional<Journal>, MigrationError> plan_removal_journal_start(
    const Journal& current, bool allow_committed);

// Validates `proposed` as the successor of `current` and appends it to the store; a proposal
// equal to the current record is returned without an append.
base::Result<Journal, MigrationError> check_journal_successor(ProtectedInstallStore& store,
                                                              const Journal& current,
                                                              const Journal& proposed);

base::Result<RemovalIntent, MigrationError> record_removal_intent(ProtectedInstallStore& store,
                                                                  const Digest32& namespace_digest,
                                                                  std::uint64_t policy_floor);

Binding binding_of(const Journal& record);

}  // namespace quorvan::migration
