#pragma once

// The admission coordinator's parts, each one concern over its tables: the refusal ring and the
// event log, the callouts, the owner's start and shutdown, unload, the namespace's opening and
// reconciliation, the installation policy check, the selections, the read-only replies, the
// route authority and the recovery tool's removal. The coordinator owns one of each; they reach
// one another by reference.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "admission_tables.hpp"
#include "driver/driver_entry.hpp"

namespace quorvan::driver {

class AdmissionRefusals {
 public:
  explicit AdmissionRefusals(AdmissionTables& tables) : t_(tables) {}
  // G2AReportRouting.
  void report_routing(std::uint32_t step, std::uint32_t function, const std::uint8_t* input,
                      std::uint32_t input_length, std::uint32_t role);
  // The routing refusals of the ring, oldest first.
  std::vector<RoutingRefusal> refusals() const;
  // G2AReportDispatch: the dispatcher's own refusal of a GAI1 request.
  void report_dispatch(std::uint32_t step, std::uint32_t kind, std::uint32_t action,
                       std::uint32_t observed, std::uint32_t expected, std::uint64_t request_id,
                       std::uint32_t extra, std::uint64_t requester);
  // G2AUnloadNote: one unload refusal (a state refusal of the unload) with its observed and
  // expected words; reporting only, nothing without an owner.
  void unload_note(std::uint32_t step, std::uint32_t observed, std::uint32_t expected);
  // The whole ring, oldest first.
  std::vector<AdmissionRefusal> ring() const;

  void unload_refusal(std::uint32_t kind, std::uint32_t step, std::uint32_t observed,
                      std::uint32_t expected, std::uint32_t status = 0);
  std::uint32_t refuse(const admission::Refusal& refusal);
  void begin(ByteView request);
  std::uint32_t fail(std::uint32_t kind, std::uint32_t step, std::uint32_t at,
                     std::uint32_t observed, std::uint32_t expected, std::uint32_t status = 0,
                     const std::array<std::uint32_t, 3>& extra = {});
  void report(std::uint32_t entry, std::uint32_t action, std::uint32_t result);
  void ring_write(const AdmissionRefusal& entry);
  // The event-log entry of a refusal: its 18 dump words (0, 15, 16 and 17 are filled here),
  // unless it repeats the last one or this load's budget of 16 is spent.
  void emit(std::array<std::uint32_t, 18> words);
  // ga_diag_state: the owner's state bits for an event-log entry (not under mutex_).
  std::uint32_t state_bits() const;

 private:
  AdmissionTables& t_;
};

// Reports the call's result at the end of the call, once the locks it took after this object
// are released (the writer is still held).
struct AdmissionCallReport {
  AdmissionRefusals& owner;
  std::uint32_t entry = 0;
  std::uint32_t action = 0;
  std::uint32_t result = 0;
  ~AdmissionCallReport() { owner.report(entry, action, result); }
};

class AdmissionCallouts {
 public:
  explicit AdmissionCallouts(AdmissionTables& tables) : t_(tables) {}
  // The callouts' classify and notify.
  filtering::CalloutDecision ga_classify(const filtering::ClassifyValues& values,
                                         const filtering::Filter& filter);
  std::uint32_t ga_notify(filtering::NotifyType type, const filtering::Filter& filter);
  void ga_delete(filtering::Layer layer, std::uint32_t callout_id, std::uint64_t context);
  // G2AProcessCreate and G2AProcessExit, from the driver's process notification: a connect of a
  // process seen created can hold a receipt; its exit closes them.
  void process_create(std::uint64_t pid);
  void process_exit(std::uint64_t pid);

 private:
  // Roles 2 and 3: a flow admitted with a receipt carries the receipt's sequence as its context.
  void ga_flow_established(const filtering::ClassifyValues& values, std::size_t row,
                           std::uint32_t role, admission::Endpoint endpoint, std::uint64_t now,
                           std::unique_lock<std::mutex>& guard);
  // The row and role a filter is a selection filter of (row kRows when none); under mutex_.
  std::size_t ga_resolve(const filtering::Filter& filter, std::uint32_t& role) const;
  bool ga_enforcing_locked(std::size_t row, std::uint64_t now) const;

  AdmissionTables& t_;
};

class AdmissionLifecycle {
 public:
  AdmissionLifecycle(AdmissionTables& tables, AdmissionRefusals& refusals,
                     AdmissionCallouts& callouts)
      : t_(tables), refusals_(refusals), callouts_(callouts) {}
  // G2AInitialize: registers the six admission callouts; 0 on success, 7 when an owner already
  // exists or a callout cannot be registered.
  std::uint32_t initialize();
  // G2AShutdown: the owner ends and its callouts are unregistered (the persistent filters then
  // permit); later reports have no effect.
  void shutdown();
  // One pass of the legacy filter rewrite; a refusal is reported on its own.
  void legacy_pass(filtering::SessionId session);
  // Unregisters every registered runtime callout; a refused one is tried again after a pause
  // when `until_done`, else left registered and the first refusal returned as {role, status}.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> unregister_callouts(bool until_done);

 private:
  AdmissionTables& t_;
  AdmissionRefusals& refusals_;
  AdmissionCallouts& callouts_;
};

class AdmissionUnload {
 public:
  AdmissionUnload(AdmissionTables& tables, AdmissionRefusals& refusals)
      : t_(tables), refusals_(refusals) {}
  // G2AUnloadQuiesce (see AdmissionCoordinator::unload_quiesce).
  void unload_quiesce();
  // G2AUnloadCounts: the receipts whose flow is established and those still associating (0 and
  // 0 without an owner).
  void unload_counts(std::uint32_t& established, std::uint32_t& pending) const;

 private:
  // ga_unload_step: one unload pass; the bits still held (0x1 subscription, 0x2 flow context,
  // 0x4 association in flight, 0x8 callout registration, 0x10 management session).
  std::uint32_t unload_step(std::uint32_t& close_status, bool forced, std::uint32_t& stale_roles);

  AdmissionTables& t_;
  AdmissionRefusals& refusals_;
};

class AdmissionOpening {
 public:
  AdmissionOpening(AdmissionTables& tables, AdmissionRefusals& refusals,
                   AdmissionLifecycle& lifecycle)
      : t_(tables), refusals_(refusals), lifecycle_(lifecycle) {}
  std::uint32_t open(const Id16& installation, bool create);

 private:
  std::uint32_t open_slow(const Id16& installation, bool create);
  std::uint32_t reconcile();
  std::uint32_t read_selection_contexts(const Id16& installation,
                                        std::vector<admission::SelectionRecord>& found,
                                        std::vector<admission::Binding>& bindings);
  std::uint32_t restore_rows(const std::vector<admission::SelectionRecord>& found,
                             const std::vector<admission::Binding>& bindings,
                             std::vector<std::pair<std::size_t, AdmissionRow>>& held);
  std::uint32_t read_row_filters(std::vector<std::pair<std::size_t, AdmissionRow>>& held);

  AdmissionTables& t_;
  AdmissionRefusals& refusals_;
  AdmissionLifecycle& lifecycle_;
};

class AdmissionPolicy {
 public:
  AdmissionPolicy(AdmissionTables& tables, AdmissionRefusals& refusals, AdmissionOpening& opening)
      : t_(tables), refusals_(refusals), opening_(opening) {}
  std::uint32_t installation_policy(ByteView request);

 private:
  // The policy check's reads and final state check, inside its read-only transaction.
  std::uint32_t policy_observe(const Id16& installation, std::uint64_t epoch);
  // A held row as the policy check reads it: its index, record, whether live, its filters.
  using PolicyRow = std::tuple<std::uint32_t, admission::SelectionRecord, bool,
                               std::array<std::uint64_t, admission::kRoles>>;
  // The stored policy contexts against the held rows, one to one and byte for byte.
  std::uint32_t policy_contexts(const Id16& installation, const std::vector<PolicyRow>& rows);

  AdmissionTables& t_;
  AdmissionRefusals& refusals_;
  AdmissionOpening& opening_;
};

class AdmissionSelections {
 public:
  AdmissionSelections(AdmissionTables& tables, AdmissionRefusals& refusals,
                      AdmissionOpening& opening, AdmissionPolicy& policy)
      : t_(tables), refusals_(refusals), opening_(opening), policy_(policy) {}
  // G2AControl (see AdmissionCoordinator::control).
  std::uint32_t control(ByteView request, std::uint64_t ceiling, std::uint64_t now,
                        AdmissionControl& out);

 private:
  std::uint32_t select(ByteView request, AdmissionControl& out);
  std::uint32_t unselect(std::size_t row, std::uint64_t previous, AdmissionControl& out);
  // ga_inventory_row for a live row, its refusal recorded under `step` (an access list's under
  // its own); none for a tombstone.
  std::optional<std::uint32_t> inventory(std::size_t row, std::uint32_t step);

  AdmissionTables& t_;
  AdmissionRefusals& refusals_;
  AdmissionOpening& opening_;
  AdmissionPolicy& policy_;
};

class AdmissionReplies {
 public:
  AdmissionReplies(AdmissionTables& tables, AdmissionRefusals& refusals, AdmissionOpening& opening,
                   AdmissionUnload& unload)
      : t_(tables), refusals_(refusals), opening_(opening), unload_(unload) {}
  // G2AEnumerate (action 7): the answer but for the identities the dispatcher adds.
  std::uint32_t enumerate(ByteView request, RetirementAnswer& out);
  // G2AUnloadStatus (action 9) and G2AReadRefusals (action 10); `out` is zeroed first.
  std::uint32_t unload_status(ByteView request, const Id16& driver,
                              std::array<std::uint8_t, 64>& out);
  std::uint32_t read_refusals(ByteView request, const Id16& driver,
                              std::array<std::uint8_t, 2112>& out);

 private:
  // Read-only request shapes of actions 9 and 10.
  bool unload_shape(ByteView request, std::uint32_t action) const;
  std::uint32_t unload_read(ByteView request, std::uint32_t action);

  AdmissionTables& t_;
  AdmissionRefusals& refusals_;
  AdmissionOpening& opening_;
  AdmissionUnload& unload_;
};

// The route authority interface. The coordinator is known by its address only.
class AdmissionRouteAuthority {
 public:
  explicit AdmissionRouteAuthority(AdmissionTables& tables) : t_(tables) {}
  void attach(const void* coordinator, AdmissionRouteQuery query);
  void detach(const void* coordinator);
  void fence_owner(const void* coordinator);
  void owner_drained(const void* coordinator);
  std::uint32_t route_published(std::uint64_t scope, const Bytes32& application,
                                const Bytes32& descriptor, const Id16& account,
                                std::uint64_t selection, std::uint64_t until, std::uint32_t family,
                                std::uint64_t now);
  void revoke_scope(std::uint64_t scope);
  void scope_drained(std::uint64_t scope);
  std::uint32_t ready(std::uint64_t scope, std::uint64_t now) const;

 private:
  AdmissionTables& t_;
};

// The recovery tool's calls (see AdmissionCoordinator::remove).
class AdmissionRemoval {
 public:
  AdmissionRemoval(AdmissionTables& tables, AdmissionRefusals& refusals, AdmissionOpening& opening,
                   AdmissionLifecycle& lifecycle)
      : t_(tables), refusals_(refusals), opening_(opening), lifecycle_(lifecycle) {}
  std::uint32_t remove(const Id16& installation);
  std::uint32_t recovery_verify(const Id16& installation);
  std::uint32_t inspect_floor(std::uint64_t& floor);

 private:
  std::uint32_t removed_drain();
  // Removal's two paths: with no namespace installed, nothing with its keys may be left; with
  // one, its rows are revoked and every object deleted in one transaction.
  std::uint32_t remove_absent();
  std::uint32_t remove_namespace();

  AdmissionTables& t_;
  AdmissionRefusals& refusals_;
  AdmissionOpening& opening_;
  AdmissionLifecycle& lifecycle_;
};

}  // namespace quorvan::driver
