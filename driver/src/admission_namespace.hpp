#pragma once

// The admission coordinator's durable filtering objects: one provider, one sublayer and six
// callouts (the namespace), and per selection one provider context holding its policy record
// (a tombstone's too) and, while it is live, six filters, one per role, that send a selected
// application's connects to the veto callout. All are persistent, so they outlive the
// driver; the connect filters permit while their callout is not registered, so a stopped driver
// never blocks a selected game. An existing namespace is checked property by property and never
// adopted by name. Every function here runs under the coordinator's writer.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "driver/admission_records.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::driver::admission {

namespace filtering = platform::filtering;

inline constexpr std::uint32_t kRoles = 6;
inline constexpr std::uint16_t kSublayerWeight = 0x6000;
inline constexpr std::uint64_t kFilterWeight = 15;
inline constexpr char kServiceName[] = "QuorvanGen2RouteService";

inline constexpr filtering::Guid kProvider{
    0xA7E2A501, 0xBFC9, 0x5003, {0xA2, 0x70, 0x31, 0x6D, 0xC2, 0x9E, 0x11, 0x03}};
inline constexpr filtering::Guid kSublayer{
    0xA7E2A502, 0xBFC9, 0x5003, {0xA2, 0x70, 0x31, 0x6D, 0xC2, 0x9E, 0x11, 0x03}};

// The callout key of a role, or the filter key of (role, selection).
filtering::Guid ga_key(std::uint32_t role, std::uint64_t selection, bool filter);
// The layer of a role (roles above 5 give role 5's).
filtering::Layer ga_layer(std::uint32_t role);
// The role whose layer this is, or 0xFF.
std::uint32_t ga_layer_role(filtering::Layer layer);
std::uint32_t ga_filter_flags(std::uint32_t role);

// The first refusal of a check: what the coordinator's diagnostics record.
struct Refusal {
  std::uint32_t kind = 0;
  std::uint32_t step = 0;
  std::uint32_t where = 0xFFFF;
  std::uint32_t observed = 0;
  std::uint32_t expected = 0;
  std::uint32_t status = 0;
  // What the refused object showed (an access list's examined entry, say); 0 where nothing.
  std::array<std::uint32_t, 3> extra{};
};

// ga_security: the self-relative descriptor every durable admission object is given, owned by
// LocalSystem with a protected access list allowing LocalSystem alone, GENERIC_ALL.
const Bytes& ga_security();
// Gives an object just added (`added` its add's status) that descriptor; the first failure.
std::uint32_t ga_secure(filtering::FilterEngine& engine, filtering::SessionId session,
                        const filtering::Guid& key, std::uint32_t added);
// ga_sid_class: 0 absent, 1 LocalSystem, 2 Administrators, 3 any other.
std::uint32_t ga_sid_class(ByteView sid);
// The access-list reason of a descriptor (0: owned by LocalSystem, whose DACL has a full
// LocalSystem allow entry and allows nobody else; deny entries tolerated), 2 to 10.
std::uint32_t ga_acl_reason(ByteView descriptor);
// The reason with what the check examined when it stopped: extra0 the entry's access mask,
// extra1 entry count | entry type << 8 | entry flags << 16 | owner SID class << 24 | entry SID
// class << 28, extra2 the descriptor's control | the list's revision << 16 (0 what the check
// never reached).
struct AclFinding {
  std::uint32_t reason = 0;
  std::array<std::uint32_t, 3> extra{};
};
AclFinding ga_acl_finding(ByteView descriptor);
// ga_owned_acl: the object's descriptor read back and checked, object kind 0 provider,
// 1 sublayer, 2 callout, 3 filter, 4 provider context; the kind's refusal otherwise.
std::optional<Refusal> ga_owned_acl(const filtering::FilterEngine& engine, std::uint32_t kind,
                                    const filtering::Guid& key);

// Creates the namespace in one transaction, read back before it commits.
std::optional<Refusal> ga_create(filtering::FilterEngine& engine, filtering::SessionId session,
                                 const Id16& installation);
// Deletes a namespace this very call created and then refused, in one transaction; what failed
// when it could not (observed 1 begin, 2 callout delete, 3 sublayer delete, 4 provider delete,
// 5 commit, 6 the provider still present; extra0 the abort's status after a failed delete).
std::optional<Refusal> ga_undo_create(filtering::FilterEngine& engine,
                                      filtering::SessionId session);
// Checks provider, sublayer and the six callouts (each registered by this driver).
std::optional<Refusal> ga_namespace(const filtering::FilterEngine& engine,
                                    const Id16& installation);

// A stored selection: its policy record (the selecting request's 192-byte header with the
// generation at 32, then the application id blob and the user's descriptor).
struct SelectionRecord {
  std::uint64_t selection = 0;
  Bytes policy;  // the select request as it was accepted, or a tombstone's
  // The header of the stored request (at least 192 bytes).
  AdmissionHeader header() const;
  void set_header(const AdmissionHeader& header);
  ByteView app() const;
  ByteView descriptor() const;
};
filtering::Filter ga_selection_filter(std::uint32_t role, const SelectionRecord& record);
// The provider context that keeps a selection's policy record across restarts: a live
// selection's, or a tombstone's once its action (offset 16) is the unselect.
filtering::Guid ga_context_key(std::uint64_t selection);
filtering::ProviderContext ga_selection_context(const SelectionRecord& record);
// ga_context_refusal: 0 when a context read back has the shape `ga_selection_context` gives the
// record it carries (whose selection is `selection`), else the first refused property 1 to 7
// (provider, key, flags, type, provider data, data, action) with the value found.
std::uint32_t ga_context_refusal(const filtering::ProviderContext& context, std::uint64_t selection,
                                 std::uint32_t& value);
// 0 when the filter is exactly the one `ga_selection_filter` makes (indexed tolerated; a
// legacy persistent-only flag set too unless `strict`), else the first refused property 1 to 12.
std::uint32_t ga_filter_reason(const filtering::Filter& filter, std::uint32_t role,
                               const SelectionRecord& record, bool strict);

// Replaces a selection's context and filters (the row's older generation's first) in one
// transaction and reads the new filters back strictly; the ids of the six.
std::optional<Refusal> ga_add_selection(filtering::FilterEngine& engine,
                                        filtering::SessionId session,
                                        const SelectionRecord& previous,
                                        const SelectionRecord& record,
                                        std::array<std::uint64_t, kRoles>& ids);
// Deletes a selection's filters and replaces its context with the tombstone's in one
// transaction; no filter may be left.
std::optional<Refusal> ga_remove_selection(filtering::FilterEngine& engine,
                                           filtering::SessionId session,
                                           const SelectionRecord& record);
// Every role's filter of an active selection present with its recorded id and exact; none of a
// tombstone's.
std::optional<Refusal> ga_inventory_row(const filtering::FilterEngine& engine,
                                        const SelectionRecord& record, bool active,
                                        const std::array<std::uint64_t, kRoles>& ids,
                                        std::uint32_t row);
// Connect filters left persistent-only by earlier versions block a selected game while no driver
// runs; they are rewritten with permit-if-callout-unregistered in one transaction (all or none).
// `rewritten` is how many were; a refusal is the sub-step of the rewrite that failed.
struct LegacyRefusal {
  std::uint32_t kind = 0;
  std::uint32_t sub_step = 0;
  std::uint32_t found = 0;
  std::uint32_t rewritten = 0;
  std::uint32_t status = 0;
  std::uint32_t abort_status = 0;  // the undoing abort's own failure, or 0
};
std::optional<LegacyRefusal> ga_legacy_rewrite(filtering::FilterEngine& engine,
                                               filtering::SessionId session,
                                               std::uint32_t& rewritten);
// Any filter under the admission provider in a role's layer that `known` does not claim.
std::optional<Refusal> ga_foreign_filters(
    const filtering::FilterEngine& engine,
    const std::function<bool(const filtering::Filter&, std::uint32_t role)>& known);

}  // namespace quorvan::driver::admission
