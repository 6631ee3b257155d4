#pragma once

// The field tables of the store's records, read and written by the shared JSON codec.

#include <tuple>

#include "base/json/record.hpp"
#include "base/json/record_macro.hpp"
#include "quorvan_migration/store/selection_json.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::base::json {

// Read from an object or an array; the store writes objects.
#define QUORVAN_STORE_RECORD(Type, Name) QUORVAN_RECORD_TRAITS(migration::Type, Name, named)

template <>
struct StringEnumTraits<migration::JournalOrigin> {
  static constexpr std::string_view name = "JournalOrigin";
  static constexpr bool unit_object = true;
  static constexpr std::array<std::string_view, 6> names = {
      "fresh", "normal_v1", "v03", "owner_beta", "development", "unknown"};
};
template <>
struct StringEnumTraits<migration::JournalPhase> {
  static constexpr std::string_view name = "JournalPhase";
  static constexpr bool unit_object = true;
  static constexpr std::array<std::string_view, 14> names = {
      "quiesce",           "install_driver", "await_restart",    "verify_driver",
      "install_components", "verify_pair",   "migrate_preferences", "reconcile_policy",
      "committed",         "clean_gen2",     "restore_legacy",   "verify_legacy",
      "rolled_back",       "removed"};
};
template <>
struct StringEnumTraits<migration::RestartResume> {
  static constexpr std::string_view name = "RestartResume";
  static constexpr bool unit_object = true;
  static constexpr std::array<std::string_view, 3> names = {"verify_driver", "verify_legacy",
                                                            "clean_gen2"};
};
template <>
struct StringEnumTraits<migration::RetirementStage> {
  static constexpr std::string_view name = "RetirementStage";
  static constexpr bool unit_object = true;
  static constexpr std::array<std::string_view, 10> names = {
      "disable_pending",     "await_driver_restart",   "driver_restart_observed",
      "uninstall_pending",   "uninstall_returned",     "await_package_restart",
      "package_restart_observed", "complete",           "await_driver_unload",
      "driver_unload_observed"};
};

// Read as a plain unsigned 32-bit number; an absent key reads as 0.
template <>
struct Codec<migration::NonZeroU32> {
  static std::string expected() { return Codec<std::uint32_t>::expected(); }
  static ReadStatus read(TextReader& r, migration::NonZeroU32& out) {
    return Codec<std::uint32_t>::read(r, out.value);
  }
  static ReadStatus read(const TapeValue& v, migration::NonZeroU32& out) {
    return Codec<std::uint32_t>::read(v, out.value);
  }
  static void write(Writer& w, const migration::NonZeroU32& v) { w.unsigned_integer(v.value); }
};

QUORVAN_STORE_RECORD(DirectoryId, "DirectoryId"){
    required("volume", &T::volume),
    required("file", &T::file),
};
};
QUORVAN_STORE_RECORD(NativeResult, "NativeResult"){
    required("success", &T::success),
    required("error", &T::error),
    required("restart", &T::restart),
};
};
QUORVAN_STORE_RECORD(Package, "Package"){
    required("original_inf", &T::original_inf),
    required("published_inf", &T::published_inf),
    required("artifacts", &T::artifacts),
};
};
QUORVAN_STORE_RECORD(UnloadEvidence, "UnloadEvidence"){
    required("boot", &T::boot),
    required("waited_ms", &T::waited_ms),
};
};
QUORVAN_STORE_RECORD(UninstallAttempt, "UninstallAttempt"){
    required("boot", &T::boot),
    optional("result", &T::result),
};
};
QUORVAN_STORE_RECORD(Retirement, "Retirement"){
    optional("package", &T::package),
    required("stage", &T::stage),
    optional("uninstall_boot", &T::uninstall_boot),
    optional("result", &T::result),
    omitted_when_empty("attempts", &T::attempts),
    absent_by_default("unload", &T::unload),
    omitted_when_false("unload_allowed", &T::unload_allowed),
};
};
QUORVAN_STORE_RECORD(NativeDrainData, "NativeDrainData"){
    required("schema", &T::schema),
    required("installation", &T::installation),
    required("boot", &T::boot),
    required("driver", &T::driver),
    required("recovery_epoch", &T::recovery_epoch),
    required("loader", &T::loader),
    required("policy_floor", &T::policy_floor),
    required("generation", &T::generation),
    required("original_intent_sequence", &T::original_intent_sequence),
    required("interrupt_ms", &T::interrupt_ms),
    absent_by_default("retirement", &T::retirement),
    omitted_when_empty("lifecycle", &T::lifecycle),
};
};
QUORVAN_STORE_RECORD(PreDriverData, "PreDriverData"){
    required("installation", &T::installation),
    required("boot", &T::boot),
    required("original_intent_sequence", &T::original_intent_sequence),
    required("retirement", &T::retirement),
};
};
QUORVAN_STORE_RECORD(Restart, "Restart"){
    required("previous_boot", &T::previous_boot),
    required("resume", &T::resume),
    required("count", &T::count),
};
};
QUORVAN_STORE_RECORD(RemovalIntent, "RemovalIntent"){
    required("namespace", &T::namespace_digest),
    required("attempt", &T::attempt),
    required("generation", &T::generation),
    required("previous_floor", &T::previous_floor),
    required("policy_floor", &T::policy_floor),
    required("intent_sequence", &T::intent_sequence),
    required("boot", &T::boot),
    absent_by_default("native_drain", &T::native_drain),
    absent_by_default("pre_driver_retirement", &T::pre_driver_retirement),
};
};
QUORVAN_STORE_RECORD(Journal, "Journal"){
    required("schema", &T::schema),
    required("transaction", &T::transaction),
    required("sequence", &T::sequence),
    required("boot", &T::boot),
    required("phase", &T::phase),
    required("origin", &T::origin),
    required("candidate", &T::candidate),
    optional("backup", &T::backup),
    required("previous", &T::previous),
    optional("restart", &T::restart),
    required("restart_count", &T::restart_count),
    required("baseline_restored", &T::baseline_restored),
    absent_by_default("removal", &T::removal),
};
};
QUORVAN_STORE_RECORD(Binding, "Binding"){
    required("transaction", &T::transaction),
    required("sequence", &T::sequence),
    required("boot", &T::boot),
    required("candidate", &T::candidate),
};
};
QUORVAN_STORE_RECORD(Expected, "Expected"){
    required("transaction", &T::transaction),
    required("candidate", &T::candidate),
    required("genesis", &T::genesis),
};
};
QUORVAN_STORE_RECORD(Parent, "Parent"){
    required("epoch", &T::epoch),
    required("slot", &T::slot),
    required("base_sequence", &T::base_sequence),
    required("base_digest", &T::base_digest),
    required("tail_sequence", &T::tail_sequence),
    required("tail_digest", &T::tail_digest),
};
};
QUORVAN_STORE_RECORD(Meta, "Meta"){
    required("schema", &T::schema),
    required("epoch", &T::epoch),
    required("slot", &T::slot),
    required("original", &T::original),
    required("checkpoint", &T::checkpoint),
    optional("parent", &T::parent),
};
};
QUORVAN_STORE_RECORD(Selector, "Selector"){
    required("schema", &T::schema),
    required("epoch", &T::epoch),
    required("slot", &T::slot),
    required("meta", &T::meta),
};
};
QUORVAN_STORE_RECORD(Ready, "Ready"){
    required("schema", &T::schema),
    required("anchor", &T::anchor),
};
};
QUORVAN_STORE_RECORD(Anchor, "Anchor"){
    required("schema", &T::schema),
    required("installation", &T::installation),
    required("parent", &T::parent),
    required("root", &T::root),
    required("file", &T::file),
    required("expected", &T::expected),
    required("initial", &T::initial),
};
};
QUORVAN_STORE_RECORD(JournalEntry, "JournalEnvelope"){
    required("record", &T::record),
    required("sha256", &T::sha256),
};
};

#undef QUORVAN_STORE_RECORD

template <class V>
struct RecordTraits<migration::Envelope<V>> {
  using T = migration::Envelope<V>;
  static constexpr std::string_view name = "StoreEnvelope";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("value", &T::value),
      required("sha256", &T::sha256),
  };
};

}  // namespace quorvan::base::json
