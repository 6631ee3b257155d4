#pragma once

// The filtering objects this product's drivers create, past and present, by their fixed keys,
// and the proof from the filtering engine itself that none of them exists (or only the durable
// admission objects do). Every check opens its own engine handle and a read-only transaction,
// which it aborts: nothing here adds, deletes or changes an object.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "driver/wfp_namespaces.hpp"
#include "platform/model/filter_engine.hpp"
#include "quorvan_migration/operations/device_namespace.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/public_no_owner.hpp"

namespace quorvan::migration {

using platform::filtering::Guid;

// One of the four namespaces the product's drivers have registered: Historical, Native, Stream
// and Udp, the order of every list and inventory. The three current ones come from the driver's
// own tables; the historical one was registered only by an earlier driver generation, so its
// definition lives here.
struct WfpModule {
  std::uint16_t schema = 0;
  Guid provider;
  Guid sublayer;
  std::uint32_t callout_data1 = 0;
  std::uint32_t filter_data1 = 0;
  std::uint16_t roles = 0;
  std::optional<driver::wfp::Namespace> current;  // none: the historical namespace
  std::optional<std::uint16_t> sublayer_weight;   // none: not checked
};
const std::array<WfpModule, 4>& wfp_modules();

// The role and family a callout or filter key's index (its Data3) stands for; none outside the
// namespace's range.
struct WfpRoleFamily {
  std::uint32_t role = 0;
  std::uint32_t family = 0;
};
std::optional<WfpRoleFamily> wfp_key_index(const WfpModule& ns, std::uint32_t index);
// A role's callout key and layer for a family; none for one the namespace does not have.
std::optional<Guid> wfp_callout_key(const WfpModule& ns, std::uint32_t role, std::uint32_t family);
std::optional<platform::filtering::Layer> wfp_role_layer(const WfpModule& ns, std::uint32_t role,
                                                         std::uint32_t family);

// The four driver namespaces' providers, sublayers and callouts, then the admission objects,
// then the development driver's: 63 keys.
const std::vector<WfpNamespaceKey>& all_wfp_roots();
// The historical namespace's and the development driver's: 15 keys.
const std::vector<WfpNamespaceKey>& legacy_wfp_roots();
// The admission objects and the legacy roots, in the order of all the roots: 23 keys.
const std::vector<WfpNamespaceKey>& persistent_wfp_roots();

// The admission objects the driver keeps across restarts: one provider, one sublayer, a callout
// per role 1 to 6 (key family kAdmissionCalloutData1, schema 3, the role, the rest zero), and
// per selection a filter per role (kAdmissionFilterData1, 3, the role, the selection's eight
// bytes) and one provider context (the same family with index 7).
inline constexpr std::uint32_t kAdmissionCalloutData1 = 0xA7E2C503;
inline constexpr std::uint32_t kAdmissionFilterData1 = 0xA7E2F503;
inline constexpr std::uint16_t kAdmissionCallouts = 6;
inline constexpr std::uint16_t kAdmissionContextIndex = 7;
const Guid& admission_provider_key();
const Guid& admission_sublayer_key();
Guid admission_callout_key(std::uint16_t role);
// The layer of a role's callout and filters; none outside 1 to 6.
std::optional<platform::filtering::Layer> admission_callout_layer(std::uint16_t role);

struct PublicAdmission {
  bool admission_observed = false;
  friend bool operator==(const PublicAdmission&, const PublicAdmission&) = default;
};

// Every key of `roots` is absent; with `allow_admission` an admission object may exist (and is
// reported). An object that exists, or an answer that contradicts itself, is Evidence; a lookup,
// engine or transaction failure is Native with the call's tag.
base::Result<PublicAdmission, MigrationError> check_wfp_roots_absent(
    const std::vector<WfpNamespaceKey>& roots, bool allow_admission);

base::Result<void, MigrationError> public_roots_absent();
base::Result<void, MigrationError> public_legacy_roots_absent();
base::Result<PublicAdmission, MigrationError> public_admission_presence();
base::Result<PublicAdmission, MigrationError> public_persistent_admission_presence();

// "a7e2a001-bfc9-5001-a270-316dc29e1101": lower case, without braces.
std::string key_text(const Guid& key);

// Binds a removal's decisions to the namespace definitions built into this program: SHA-256
// over the domain text with its terminating zero byte, then each definition text in its fixed
// order, every part preceded by its length as 64-bit little-endian.
inline constexpr std::string_view kCandidateRemovalNamespaceDomain =
    "quorvan-candidate-removal-namespace/1";
std::array<std::uint8_t, 32> candidate_removal_namespace_digest();

// The identity a removal is recorded under and binds the driver's drain to: SHA-256 over the
// recovery-namespace domain text with its zero byte, the candidate removal namespace digest, and
// each built-in definition text preceded by its length as 64-bit little-endian. A constant of
// the build.
inline constexpr std::string_view kRecoveryNamespaceDomain = "quorvan-recovery-namespace/2";
std::array<std::uint8_t, 32> compute_recovery_namespace_proof();

// ---- the exact inventory a read-only inspection reports ----

// The driver's management sessions: TCP over IPv4 and IPv6, and UDP.
const std::vector<Guid>& driver_session_keys();

enum class ExactReadState : std::uint8_t { present, not_found, unreadable, invalid_response };

struct ExactObjectObservation {
  std::string kind;  // "provider", "sublayer", "callout" or "filter"
  std::string key;   // key_text
  ExactReadState state = ExactReadState::not_found;
  std::optional<std::uint32_t> windows_error;
  std::optional<bool> descriptor_matches;  // present objects
  std::optional<std::uint64_t> native_id;  // present callouts and filters
  std::optional<bool> runtime_registered;  // present callouts
  friend bool operator==(const ExactObjectObservation&, const ExactObjectObservation&) = default;
};

// A callout read back has the shape the product's driver registers it with: its key is a role's
// callout key of one of the four namespaces, on that role's layer, under the namespace's
// provider, without provider data or flags (but the registered one, when `allow_registered`).
bool callout_shape(const platform::filtering::Callout& callout, bool allow_registered);

// Every object the driver keeps outside a route's scope, read by its key in a fixed order (per
// namespace its provider, its sublayer, then per role and family the callout and, for a shared
// role, the unscoped filter): 62 observations. A read that fails is recorded, never reported.
std::vector<ExactObjectObservation> objects(const platform::filtering::EngineHandle& engine);

// A present object found by enumeration rather than by its key.
ExactObjectObservation visible(std::string kind, const Guid& key, bool descriptor_matches,
                               std::optional<std::uint64_t> native_id,
                               std::optional<bool> runtime_registered);

struct SessionObservation {
  std::string key;  // key_text
  bool dynamic = false;
  bool kernel_mode = false;
  std::uint32_t flags = 0;
  bool descriptor_matches = false;
  friend bool operator==(const SessionObservation&, const SessionObservation&) = default;
};

// What an inspection could not read: the call (or the reason) with its code when it has one,
// and the failures that came after it.
struct InspectionError {
  std::string operation;
  std::optional<std::uint32_t> code;
  std::vector<InspectionError> further;
  friend bool operator==(const InspectionError&, const InspectionError&) = default;
};

// What the enumerations of a read-only inspection counted of the product's objects.
struct WfpCounters {
  std::uint32_t providers = 0;
  std::uint32_t sublayers = 0;
  std::uint32_t callouts = 0;
  std::uint32_t filters = 0;
  std::uint32_t historical_filters = 0;
  std::uint32_t native_game_filters = 0;
  std::uint32_t native_shared_filters = 0;
  std::uint32_t native_stream_filters = 0;
  std::uint32_t native_udp_filters = 0;
  std::uint32_t provider_contexts = 0;
  std::uint32_t schema_mismatches = 0;  // objects that are not exact, duplicates included
  friend bool operator==(const WfpCounters&, const WfpCounters&) = default;
};

// A read-only inspection of the filtering engine, from its start values on.
struct WfpInspection {
  bool api_enumeration_exhausted = false;
  bool observer_engine_closed = false;
  bool visibility_limited_by_object_access = true;
  bool visible_schema_matches = false;
  WfpCounters counters;
  std::vector<ExactObjectObservation> exact_objects;
  std::vector<ExactObjectObservation> visible_objects;
  std::vector<SessionObservation> sessions;
  bool sessions_exhausted = false;
  std::optional<InspectionError> session_enumeration_error;
  std::optional<DeviceNamespaceObservation> passive_device_namespace;  // none: not reached
};

// Every session under one of the driver's keys, read in pages of 128 (at most 131,072 in all);
// only the first session of a key that is dynamic, in kernel mode and has no other flag matches.
// The enumeration handle is destroyed on every path; a failure to destroy it is kept beside an
// earlier failure.
base::Result<void, InspectionError> sessions(const platform::filtering::EngineHandle& engine,
                                             WfpInspection& inspection);

}  // namespace quorvan::migration
