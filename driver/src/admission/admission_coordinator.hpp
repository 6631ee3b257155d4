#pragma once

// The admission coordinator: its start and shutdown, the refusal ring that explains the first
// refusal of each call (read back with GAI1 action 10), the selections the route service makes
// with its GAI1 requests, the read-only replies (retirement enumeration, unload status), and the
// route authority the route coordinator gives a selection by publishing a scope for it.
// Each selection is persisted as six filters of the admission namespace that send the selected
// application's connects to the veto callout; the callout vetoes such a connect only while the
// selection holds live authority and the connect has no route proof, Direct lease or exemption.
// Each concern is a part of its own (admission_parts.hpp) over the coordinator's tables
// (admission_tables.hpp).

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "admission_parts.hpp"
#include "admission_tables.hpp"
#include "driver/driver_entry.hpp"

namespace quorvan::driver {

class AdmissionCoordinator {
 public:
  // The kernel's clock stamps ring entries; its filtering engine holds the durable objects.
  explicit AdmissionCoordinator(platform::kernel::Kernel& kernel) : t_(kernel) {}
  ~AdmissionCoordinator();
  AdmissionCoordinator(const AdmissionCoordinator&) = delete;
  AdmissionCoordinator& operator=(const AdmissionCoordinator&) = delete;

  // G2AInitialize: registers the six admission callouts; 0 on success, 7 when an owner already
  // exists or a callout cannot be registered.
  std::uint32_t initialize() { return lifecycle_.initialize(); }
  // G2AShutdown: the owner ends and its callouts are unregistered (the persistent filters then
  // permit); later reports have no effect.
  void shutdown() { lifecycle_.shutdown(); }
  // G2AUnloadQuiesce, for unload only: every selection revoked, then unload passes until nothing
  // that could call into the driver is held (a subscription, an attached flow context, an
  // association in flight, a callout registration), however long that takes; only the
  // management session, which no callback uses, is abandoned past the deadline. The persistent
  // objects stay. Returns with the owner gone.
  void unload_quiesce() { unload_.unload_quiesce(); }
  // G2AProcessCreate and G2AProcessExit, from the driver's process notification: a connect of a
  // process seen created can hold a receipt; its exit closes them.
  void process_create(std::uint64_t pid) { callouts_.process_create(pid); }
  void process_exit(std::uint64_t pid) { callouts_.process_exit(pid); }
  // G2AReportRouting.
  void report_routing(std::uint32_t step, std::uint32_t function, const std::uint8_t* input,
                      std::uint32_t input_length, std::uint32_t role) {
    refusals_.report_routing(step, function, input, input_length, role);
  }
  // The routing refusals of the ring, oldest first.
  std::vector<RoutingRefusal> refusals() const { return refusals_.refusals(); }
  // G2AReportDispatch: the dispatcher's own refusal of a GAI1 request.
  void report_dispatch(std::uint32_t step, std::uint32_t kind, std::uint32_t action,
                       std::uint32_t observed, std::uint32_t expected, std::uint64_t request_id,
                       std::uint32_t extra = 0, std::uint64_t requester = 0) {
    refusals_.report_dispatch(step, kind, action, observed, expected, request_id, extra, requester);
  }
  // G2AUnloadNote: one unload refusal (a state refusal of the unload) with its observed and
  // expected words; reporting only, nothing without an owner.
  void unload_note(std::uint32_t step, std::uint32_t observed, std::uint32_t expected) {
    refusals_.unload_note(step, observed, expected);
  }
  // The whole ring, oldest first.
  std::vector<AdmissionRefusal> ring() const { return refusals_.ring(); }

  // G2AControl for actions 1 (select), 3 (Direct lease), 4 (revoke), 5 (status), 6 (unselect)
  // and 8 (installation policy): G2_OK, G2_NOT_VERIFIED, G2_LIMIT or G2A_BARRIER_PENDING.
  using Control = AdmissionControl;
  std::uint32_t control(ByteView request, std::uint64_t ceiling, std::uint64_t now, Control& out) {
    return selections_.control(request, ceiling, now, out);
  }
  // G2AEnumerate (action 7): the answer but for the identities the dispatcher adds.
  std::uint32_t enumerate(ByteView request, RetirementAnswer& out) {
    return replies_.enumerate(request, out);
  }
  // G2AUnloadStatus (action 9) and G2AReadRefusals (action 10); `out` is zeroed first.
  std::uint32_t unload_status(ByteView request, const Id16& driver,
                              std::array<std::uint8_t, 64>& out) {
    return replies_.unload_status(request, driver, out);
  }
  std::uint32_t read_refusals(ByteView request, const Id16& driver,
                              std::array<std::uint8_t, 2112>& out) {
    return replies_.read_refusals(request, driver, out);
  }

  // The recovery tool's calls. G2ARemove deletes every admission object of the installation in
  // one transaction and drains the owner's registrations; G2ARecoveryVerify proves this owner
  // removed and no admission object left; G2AInspectFloor reads the selection floor (0 with
  // nothing installed).
  std::uint32_t remove(const Id16& installation) { return removal_.remove(installation); }
  std::uint32_t recovery_verify(const Id16& installation) {
    return removal_.recovery_verify(installation);
  }
  std::uint32_t inspect_floor(std::uint64_t& floor) { return removal_.inspect_floor(floor); }
  // G2AUnloadCounts: the receipts whose flow is established and those still associating (0 and
  // 0 without an owner).
  void unload_counts(std::uint32_t& established, std::uint32_t& pending) const {
    unload_.unload_counts(established, pending);
  }

  using RouteQuery = AdmissionRouteQuery;
  // The route authority interface. The coordinator is known by its address only.
  void attach(const void* coordinator, RouteQuery query = {}) {
    authority_.attach(coordinator, std::move(query));
  }
  void detach(const void* coordinator) { authority_.detach(coordinator); }
  void fence_owner(const void* coordinator) { authority_.fence_owner(coordinator); }
  void owner_drained(const void* coordinator) { authority_.owner_drained(coordinator); }
  std::uint32_t route_published(std::uint64_t scope, const Bytes32& application,
                                const Bytes32& descriptor, const Id16& account,
                                std::uint64_t selection, std::uint64_t until, std::uint32_t family,
                                std::uint64_t now) {
    return authority_.route_published(scope, application, descriptor, account, selection, until,
                                      family, now);
  }
  void revoke_scope(std::uint64_t scope) { authority_.revoke_scope(scope); }
  void scope_drained(std::uint64_t scope) { authority_.scope_drained(scope); }
  std::uint32_t ready(std::uint64_t scope, std::uint64_t now) const {
    return authority_.ready(scope, now);
  }

 private:
  // Declared in the order each part needs the ones before it.
  AdmissionTables t_;
  AdmissionRefusals refusals_{t_};
  AdmissionCallouts callouts_{t_};
  AdmissionLifecycle lifecycle_{t_, refusals_, callouts_};
  AdmissionUnload unload_{t_, refusals_};
  AdmissionOpening opening_{t_, refusals_, lifecycle_};
  AdmissionPolicy policy_{t_, refusals_, opening_};
  AdmissionSelections selections_{t_, refusals_, opening_, policy_};
  AdmissionReplies replies_{t_, refusals_, opening_, unload_};
  AdmissionRouteAuthority authority_{t_};
  AdmissionRemoval removal_{t_, refusals_, opening_, lifecycle_};
};

}  // namespace quorvan::driver
