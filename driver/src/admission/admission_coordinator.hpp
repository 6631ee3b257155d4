#pragma once

// The admission coordinator: its start and shutdown, the refusal ring that explains the first
// refusal of each call (read back with GAI1 action 10), the selections the route service makes
// with its GAI1 requests, the read-only replies (retirement enumeration, unload status), and the
// route authority the route coordinator gives a selection by publishing a scope for it.
// Each selection is persisted as six filters of the admission namespace that send the selected
// application's connects to the veto callout; the callout vetoes such a connect only while the
// selection holds live authority and the connect has no route proof, Direct lease or exemption.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "admission_namespace.hpp"
#include "admission_state.hpp"
#include "driver/admission_records.hpp"
#include "driver/native_records.hpp"
#include "platform/kernel_model.hpp"

#include "driver/driver_entry.hpp"

namespace quorvan::driver {

namespace filtering = platform::filtering;

// One entry of the refusal ring.
struct AdmissionRefusal {
  std::uint64_t seq = 0;
  std::uint64_t request = 0;
  std::uint64_t tick = 0;  // interrupt time, ms
  std::uint32_t step = 0;
  std::uint32_t status = 0;
  std::uint32_t observed = 0;
  std::uint32_t expected = 0;
  std::uint32_t entry = 0;
  std::uint32_t action = 0;
  std::uint32_t kind = 0;
  std::uint32_t where = 0;
  std::uint32_t state = 0;
};

class AdmissionCoordinator {
 public:
  // The kernel's clock stamps ring entries; its filtering engine holds the durable objects.
  explicit AdmissionCoordinator(platform::kernel::Kernel& kernel) : kernel_(kernel) {}
  ~AdmissionCoordinator();
  AdmissionCoordinator(const AdmissionCoordinator&) = delete;
  AdmissionCoordinator& operator=(const AdmissionCoordinator&) = delete;

  // G2AInitialize: registers the six admission callouts; 0 on success, 7 when an owner already
  // exists or a callout cannot be registered.
  std::uint32_t initialize();
  // G2AShutdown: the owner ends and its callouts are unregistered (the persistent filters then
  // permit); later reports have no effect.
  void shutdown();
  // G2AUnloadQuiesce, for unload only: every selection revoked, then unload passes until nothing
  // that could call into the driver is held (a subscription, an attached flow context, an
  // association in flight, a callout registration), however long that takes; only the
  // management session, which no callback uses, is abandoned past the deadline. The persistent
  // objects stay. Returns with the owner gone.
  void unload_quiesce();
  // G2AProcessCreate and G2AProcessExit, from the driver's process notification: a connect of a
  // process seen created can hold a receipt; its exit closes them.
  void process_create(std::uint64_t pid);
  void process_exit(std::uint64_t pid);
  // G2AReportRouting.
  void report_routing(std::uint32_t step, std::uint32_t function, const std::uint8_t* input,
                      std::uint32_t input_length, std::uint32_t role);
  // The routing refusals of the ring, oldest first.
  std::vector<RoutingRefusal> refusals() const;
  // G2AReportDispatch: the dispatcher's own refusal of a GAI1 request.
  void report_dispatch(std::uint32_t step, std::uint32_t kind, std::uint32_t action,
                       std::uint32_t observed, std::uint32_t expected, std::uint64_t request_id,
                       std::uint32_t extra = 0, std::uint64_t requester = 0);
  // G2AUnloadNote: one unload refusal (a state refusal of the unload) with its observed and
  // expected words; reporting only, nothing without an owner.
  void unload_note(std::uint32_t step, std::uint32_t observed, std::uint32_t expected);
  // The whole ring, oldest first.
  std::vector<AdmissionRefusal> ring() const;

  // G2AControl for actions 1 (select), 3 (Direct lease), 4 (revoke), 5 (status), 6 (unselect)
  // and 8 (installation policy): G2_OK, G2_NOT_VERIFIED, G2_LIMIT or G2A_BARRIER_PENDING.
  struct Control {
    std::uint64_t selection = 0;
    std::uint64_t authorization = 0;
    std::uint32_t remaining = 0;
  };
  std::uint32_t control(ByteView request, std::uint64_t ceiling, std::uint64_t now, Control& out);
  // G2AEnumerate (action 7): the answer but for the identities the dispatcher adds.
  std::uint32_t enumerate(ByteView request, RetirementAnswer& out);
  // G2AUnloadStatus (action 9) and G2AReadRefusals (action 10); `out` is zeroed first.
  std::uint32_t unload_status(ByteView request, const Id16& driver,
                              std::array<std::uint8_t, 64>& out);
  std::uint32_t read_refusals(ByteView request, const Id16& driver,
                              std::array<std::uint8_t, 2112>& out);

  // The recovery tool's calls. G2ARemove deletes every admission object of the installation in
  // one transaction and drains the owner's registrations; G2ARecoveryVerify proves this owner
  // removed and no admission object left; G2AInspectFloor reads the selection floor (0 with
  // nothing installed).
  std::uint32_t remove(const Id16& installation);
  std::uint32_t recovery_verify(const Id16& installation);
  std::uint32_t inspect_floor(std::uint64_t& floor);
  // G2AUnloadCounts: the receipts whose flow is established and those still associating (0 and
  // 0 without an owner).
  void unload_counts(std::uint32_t& established, std::uint32_t& pending) const;

  // The route query a coordinator answers for a connect of a selected application: G2_OK
  // (route proof), G2A_ROUTE_DECLINED (left direct) or anything else (no proof).
  using RouteQuery =
      std::function<std::uint32_t(std::uint64_t scope, const filtering::ClassifyValues&)>;
  // The route authority interface. The coordinator is known by its address only.
  void attach(const void* coordinator, RouteQuery query = {});
  void detach(const void* coordinator);
  void fence_owner(const void* coordinator);
  void owner_drained(const void* coordinator);
  std::uint32_t route_published(std::uint64_t scope, const Bytes32& application,
                                const Bytes32& descriptor, const Id16& account,
                                std::uint64_t selection, std::uint64_t until,
                                std::uint32_t family, std::uint64_t now);
  void revoke_scope(std::uint64_t scope);
  void scope_drained(std::uint64_t scope);
  std::uint32_t ready(std::uint64_t scope, std::uint64_t now) const;

 private:
  struct Row {
    bool active = false;    // selected (a tombstone is kept inactive)
    bool verified = false;  // selected by this owner since load
    std::array<std::uint64_t, 2> last_scope{};  // the route barrier per family
    const void* last_owner = nullptr;
    // The stored policy record: the selecting request's header with the generation at 32 (the
    // action 6 once unselected), its application id blob and descriptor.
    admission::SelectionRecord record;
    // The ids of the row's six filters.
    std::array<std::uint64_t, admission::kRoles> filters{};
  };
  bool barrier(const Row& row) const { return row.last_scope[0] != 0 || row.last_scope[1] != 0; }
  std::uint32_t select(ByteView request, Control& out);
  std::uint32_t unselect(std::size_t row, std::uint64_t previous, Control& out);
  // ga_inventory_row for a live row, its refusal recorded under `step` (an access list's under
  // its own); none for a tombstone.
  std::optional<std::uint32_t> inventory(std::size_t row, std::uint32_t step);
  std::uint32_t installation_policy(ByteView request);
  // The policy check's reads and final state check, inside its read-only transaction.
  std::uint32_t policy_observe(const Id16& installation, std::uint64_t epoch);
  // A held row as the policy check reads it: its index, record, whether live, its filters.
  using PolicyRow = std::tuple<std::uint32_t, admission::SelectionRecord, bool,
                               std::array<std::uint64_t, admission::kRoles>>;
  // The stored policy contexts against the held rows, one to one and byte for byte.
  std::uint32_t policy_contexts(const Id16& installation, const std::vector<PolicyRow>& rows);
  std::uint32_t open(const Id16& installation, bool create);
  std::uint32_t open_slow(const Id16& installation, bool create);
  std::uint32_t reconcile();
  std::uint32_t read_selection_contexts(const Id16& installation,
                                        std::vector<admission::SelectionRecord>& found,
                                        std::vector<admission::Binding>& bindings);
  std::uint32_t restore_rows(const std::vector<admission::SelectionRecord>& found,
                             const std::vector<admission::Binding>& bindings,
                             std::vector<std::pair<std::size_t, Row>>& held);
  std::uint32_t read_row_filters(std::vector<std::pair<std::size_t, Row>>& held);
  std::uint32_t removed_drain();
  // Removal's two paths: with no namespace installed, nothing with its keys may be left; with
  // one, its rows are revoked and every object deleted in one transaction.
  std::uint32_t remove_absent();
  std::uint32_t remove_namespace();
  // One pass of the legacy filter rewrite; a refusal is reported on its own.
  void legacy_pass(filtering::SessionId session);
  // Unregisters every registered runtime callout; a refused one is tried again after a pause
  // when `until_done`, else left registered and the first refusal returned as {role, status}.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> unregister_callouts(bool until_done);
  // ga_unload_step: one unload pass; the bits still held (0x1 subscription, 0x2 flow context,
  // 0x4 association in flight, 0x8 callout registration, 0x10 management session).
  std::uint32_t unload_step(std::uint32_t& close_status, bool forced, std::uint32_t& stale_roles);
  void unload_refusal(std::uint32_t kind, std::uint32_t step, std::uint32_t observed,
                      std::uint32_t expected, std::uint32_t status = 0);
  std::uint32_t refuse(const admission::Refusal& refusal);
  // The callouts' classify and notify.
  filtering::CalloutDecision ga_classify(const filtering::ClassifyValues& values,
                                         const filtering::Filter& filter);
  std::uint32_t ga_notify(filtering::NotifyType type, const filtering::Filter& filter);
  void ga_delete(filtering::Layer layer, std::uint32_t callout_id, std::uint64_t context);
  // Roles 2 and 3: a flow admitted with a receipt carries the receipt's sequence as its context.
  void ga_flow_established(const filtering::ClassifyValues& values, std::size_t row,
                           std::uint32_t role, admission::Endpoint endpoint, std::uint64_t now,
                           std::unique_lock<std::mutex>& guard);
  // The row and role a filter is a selection filter of (row kRows when none); under mutex_.
  std::size_t ga_resolve(const filtering::Filter& filter, std::uint32_t& role) const;
  bool ga_enforcing_locked(std::size_t row, std::uint64_t now) const;
  // Read-only request shapes of actions 9 and 10.
  bool unload_shape(ByteView request, std::uint32_t action) const;
  std::uint32_t unload_read(ByteView request, std::uint32_t action);
  std::uint64_t now() const;

  // The first refusal of the call running under the writer; reported once at its end.
  struct Diag {
    bool recorded = false;
    std::uint32_t kind = 0;
    std::uint32_t step = 0;
    std::uint32_t status = 0;
    std::uint32_t where = 0;
    std::uint32_t observed = 0;
    std::uint32_t expected = 0;
    std::uint32_t fails = 0;
    std::uint32_t phase = 0;
    std::uint64_t request = 0;
    std::array<std::uint32_t, 3> extra{};
    // This call's undo of a namespace it created: the undone or the undo-failed state bit.
    std::uint32_t undo = 0;
  };
  void begin(ByteView request);
  std::uint32_t fail(std::uint32_t kind, std::uint32_t step, std::uint32_t at,
                     std::uint32_t observed, std::uint32_t expected, std::uint32_t status = 0,
                     const std::array<std::uint32_t, 3>& extra = {});
  void report(std::uint32_t entry, std::uint32_t action, std::uint32_t result);
  void ring_write(const AdmissionRefusal& entry);
  // Reports the call's result at the end of the call, once the locks it took after this
  // object are released (the writer is still held).
  struct CallReport {
    AdmissionCoordinator& owner;
    std::uint32_t entry = 0;
    std::uint32_t action = 0;
    std::uint32_t result = 0;
    ~CallReport() { owner.report(entry, action, result); }
  };
  // The event-log entry of a refusal: its 18 dump words (0, 15, 16 and 17 are filled here),
  // unless it repeats the last one or this load's budget of 16 is spent.
  void emit(std::array<std::uint32_t, 18> words);
  // ga_diag_state: the owner's state bits for an event-log entry (not under mutex_).
  std::uint32_t state_bits() const;

  platform::kernel::Kernel& kernel_;
  mutable std::mutex mutex_;
  bool owner_ = false;
  // Set by a complete open of the namespace; cleared when the engine's state changes.
  bool operational_ = false;
  // The recovery tool's removal: started (ordinary requests refused), then completed.
  bool removing_ = false;
  bool removal_completed_ = false;
  // A removal or floor inspection reads the namespace with the cleanup relaxations.
  bool cleanup_ = false;
  // One legacy rewrite pass succeeded (or nothing was installed).
  bool legacy_done_ = false;
  filtering::SessionId session_ = 0;
  bool registered_ = false;
  std::array<std::uint32_t, admission::kRoles> callout_ids_{};
  // The processes seen created since load, by id (0 free).
  static constexpr std::size_t kCreated = 4096;
  std::array<std::uint64_t, kCreated> created_{};
  std::uint64_t state_subscription_ = 0;
  // Counts the engine's state changes (it stops at the top): a check that reads the engine
  // across several calls holds only when no change came between its first and last read.
  std::uint64_t bfe_epoch_ = 0;
  RouteQuery query_;
  // The route queries running now; a detach waits for them, so a coordinator outlives them.
  std::uint32_t queries_running_ = 0;
  std::condition_variable queries_done_;
  Id16 installation_{};  // the owner's, once a selection bound it
  // The highest selection generation this owner has given or found stored: the next select's
  // is above it and above the caller's floor, so two rows never share a generation's keys.
  std::uint64_t floor_ = 0;
  Diag diag_;
  // The refusal ring lives outside the owner: it is still readable after shutdown.
  static constexpr std::size_t kRingEntries = 32;
  mutable std::mutex ring_mutex_;
  std::array<AdmissionRefusal, kRingEntries> ring_{};
  std::uint64_t ring_total_ = 0;
  // The event log's budget for this load, the entries seen, and the last entry's identity
  // with the identical ones suppressed since (under ring_mutex_).
  std::uint32_t diag_written_ = 0;
  std::uint32_t diag_seen_ = 0;
  std::array<std::uint32_t, 6> diag_last_{};
  std::uint32_t diag_suppressed_ = 0;
  // bfe_epoch_ at the start of the current call.
  std::uint64_t diag_epoch_ = 0;
  // The writer serialises control requests and route publication; mutex_ guards the tables.
  std::mutex writer_;
  admission::State state_;
  std::array<Row, admission::kRows> rows_{};
  const void* attached_ = nullptr;
};

}  // namespace quorvan::driver
