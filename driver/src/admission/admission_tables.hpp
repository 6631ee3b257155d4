#pragma once

// The admission coordinator's tables: its owner state, the refusal ring and its diagnostics,
// the selection rows and the route authority's attachment, with the writer that serialises
// control requests and route publication and the mutexes that guard the tables and the ring.
// Each of the coordinator's parts (admission_parts.hpp) reaches them through this one owner.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "admission_namespace.hpp"
#include "admission_state.hpp"
#include "driver/admission_records.hpp"
#include "driver/native_records.hpp"
#include "platform/model/kernel_model.hpp"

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

// G2AControl's answer for actions 1 (select), 3 (Direct lease), 4 (revoke), 5 (status),
// 6 (unselect) and 8 (installation policy).
struct AdmissionControl {
  std::uint64_t selection = 0;
  std::uint64_t authorization = 0;
  std::uint32_t remaining = 0;
};
// The route query a coordinator answers for a connect of a selected application: G2_OK
// (route proof), G2A_ROUTE_DECLINED (left direct) or anything else (no proof).
using AdmissionRouteQuery =
    std::function<std::uint32_t(std::uint64_t scope, const filtering::ClassifyValues&)>;

struct AdmissionRow {
  bool active = false;                        // selected (a tombstone is kept inactive)
  bool verified = false;                      // selected by this owner since load
  std::array<std::uint64_t, 2> last_scope{};  // the route barrier per family
  const void* last_owner = nullptr;
  // The stored policy record: the selecting request's header with the generation at 32 (the
  // action 6 once unselected), its application id blob and descriptor.
  admission::SelectionRecord record;
  // The ids of the row's six filters.
  std::array<std::uint64_t, admission::kRoles> filters{};
};
// The first refusal of the call running under the writer; reported once at its end.
struct AdmissionDiag {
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
namespace admission_detail {

// Entries, phases, kinds and steps of the refusal ring: a stable contract its readers decode.
inline constexpr std::uint32_t kEntryControl = 1;
inline constexpr std::uint32_t kEntryEnumerate = 2;
inline constexpr std::uint32_t kEntryRemove = 3;
inline constexpr std::uint32_t kEntryInspectFloor = 4;
inline constexpr std::uint32_t kEntryRecoveryVerify = 5;
inline constexpr std::uint32_t kEntryDispatch = 8;
inline constexpr std::uint32_t kEntryUnload = 9;
inline constexpr std::uint32_t kEntryLegacy = 10;
inline constexpr std::uint32_t kPhaseUnload = 23;
inline constexpr std::uint32_t kPhaseLegacy = 24;
inline constexpr std::uint32_t kStepLegacyRewrite = 0x0D05;
inline constexpr std::uint32_t kPhaseOpen = 1;
inline constexpr std::uint32_t kPhaseNamespace = 7;
inline constexpr std::uint32_t kPhaseSelect = 11;
inline constexpr std::uint32_t kPhaseControl = 12;
inline constexpr std::uint32_t kPhaseDispatch = 19;
inline constexpr std::uint32_t kPhaseUnselect = 20;
inline constexpr std::uint32_t kPhaseEnumerate = 21;
inline constexpr std::uint32_t kKindUnrecorded = 6;
inline constexpr std::uint32_t kStepUnrecorded = 0x00FF;
inline constexpr std::uint32_t kPhaseCreate = 2;
inline constexpr std::uint32_t kPhaseCreateUndo = 22;
inline constexpr std::uint32_t kStateCreateUndone = 0x1000;
inline constexpr std::uint32_t kStateCreateUndoFailed = 0x2000;
inline constexpr std::uint32_t kPhaseReconcile = 6;
inline constexpr std::uint32_t kPhasePolicyInventory = 9;
inline constexpr std::uint32_t kPhasePolicyFinal = 10;
inline constexpr std::uint32_t kPhaseRemove = 15;
inline constexpr std::uint32_t kPhaseRemoveDrain = 16;
inline constexpr std::uint32_t kPhaseInspect = 17;
inline constexpr std::uint32_t kPhaseRecoveryVerify = 18;
inline constexpr std::uint32_t kStepOpenBfeNotRunning = 0x0101;
inline constexpr std::uint32_t kStepOpenRemoving = 0x0102;
inline constexpr std::uint32_t kStepRemoveInstallationMismatch = 0x0801;
inline constexpr std::uint32_t kStepRemoveAbsentSublayer = 0x0802;
inline constexpr std::uint32_t kStepRemoveAbsentCallout = 0x0803;
inline constexpr std::uint32_t kStepRemoveTxnBegin = 0x0804;
inline constexpr std::uint32_t kStepRemoveFilterDelete = 0x0805;
inline constexpr std::uint32_t kStepRemoveContextDelete = 0x0806;
inline constexpr std::uint32_t kStepRemoveCalloutDelete = 0x0807;
inline constexpr std::uint32_t kStepRemoveSublayerDelete = 0x0808;
inline constexpr std::uint32_t kStepRemoveProviderDelete = 0x0809;
inline constexpr std::uint32_t kStepRemoveCommit = 0x080A;
inline constexpr std::uint32_t kStepRemoveProviderStillPresent = 0x080B;
inline constexpr std::uint32_t kStepDrainPending = 0x0811;
inline constexpr std::uint32_t kStepDrainCalloutUnregister = 0x0812;
inline constexpr std::uint32_t kStepDrainEngineClose = 0x0814;
inline constexpr std::uint32_t kStepInspectEngineOpen = 0x0901;
inline constexpr std::uint32_t kStepInspectProviderData = 0x0903;
inline constexpr std::uint32_t kStepVerifyState = 0x0911;
inline constexpr std::uint32_t kStepVerifyEngineOpen = 0x0912;
inline constexpr std::uint32_t kStepVerifyProviderPresent = 0x0913;
inline constexpr std::uint32_t kStepVerifySublayerPresent = 0x0914;
inline constexpr std::uint32_t kStepVerifyCalloutPresent = 0x0915;
inline constexpr std::uint32_t kStepVerifyBfe = 0x0916;
inline constexpr std::uint32_t kStepOpenInstallationMismatch = 0x0103;
inline constexpr std::uint32_t kStepOpenEngineOpen = 0x0105;
inline constexpr std::uint32_t kStepNsProviderGet = 0x0201;
inline constexpr std::uint32_t kStepCtxEntryShape = 0x0304;
inline constexpr std::uint32_t kStepCtxPolicy = 0x0305;
inline constexpr std::uint32_t kStepCtxSelectionZero = 0x0306;
inline constexpr std::uint32_t kStepCtxInstallation = 0x0307;
inline constexpr std::uint32_t kStepCtxInvalid = 0x0308;
inline constexpr std::uint32_t kStepCtxDuplicate = 0x0309;
inline constexpr std::uint32_t kStepCtxOverflow = 0x030A;
inline constexpr std::uint32_t kStepFilterIncomplete = 0x040B;
inline constexpr std::uint32_t kStepReconcileEpoch = 0x040C;
inline constexpr std::uint32_t kStepFilterTombstonePresent = 0x0411;
inline constexpr std::uint32_t kStepFilterInvalid = 0x0412;
inline constexpr std::uint32_t kStepPolicyBfeState = 0x0503;
inline constexpr std::uint32_t kStepPolicyState = 0x0504;
inline constexpr std::uint32_t kStepPolicyTxnBegin = 0x0502;
inline constexpr std::uint32_t kStepPolicyTxnAbort = 0x0505;
inline constexpr std::uint32_t kStepPolicyWire = 0x0501;
inline constexpr std::uint32_t kStepShapeCtxPresent = 0x0603;
inline constexpr std::uint32_t kStepInvCtxEntry = 0x0703;
inline constexpr std::uint32_t kStepInvCtxInvalid = 0x0704;
inline constexpr std::uint32_t kStepInvCtxUnknown = 0x0705;
inline constexpr std::uint32_t kStepInvCtxDuplicate = 0x0706;
inline constexpr std::uint32_t kStepInvCtxMismatch = 0x0707;
inline constexpr std::uint32_t kStepInvCtxOverflow = 0x0708;
inline constexpr std::uint32_t kStepInvCtxMissing = 0x0709;
inline constexpr std::uint32_t kStepControlShape = 0x0A01;
inline constexpr std::uint32_t kStepControlInventoryRow = 0x0A03;
inline constexpr std::uint32_t kStepUnselectInventoryRow = 0x0C13;
inline constexpr std::uint32_t kStepFilterAcl = 0x040E;
inline constexpr std::uint32_t kStepControlSelectionUnknown = 0x0A02;
inline constexpr std::uint32_t kStepControlState = 0x0A04;
inline constexpr std::uint32_t kStepControlInactive = 0x0A05;
inline constexpr std::uint32_t kStepControlRefused = 0x0A06;
inline constexpr std::uint32_t kStepEnumShape = 0x0A09;
inline constexpr std::uint32_t kStepSelectPolicy = 0x0C01;
inline constexpr std::uint32_t kStepSelectLimit = 0x0C02;
inline constexpr std::uint32_t kStepSelectBarrier = 0x0C04;
inline constexpr std::uint32_t kStepSelectFloor = 0x0C05;
inline constexpr std::uint32_t kStepSelectState = 0x0C0F;
inline constexpr std::uint32_t kStepUnselectBarrier = 0x0C12;
inline constexpr std::uint32_t kStepUnselectAuthorization = 0x0C15;
inline constexpr std::uint32_t kNoPlace = 0xFFFF;
// The build capability word of the unload status.
inline constexpr std::uint32_t kBuildCapabilities = 0x000FE001;

inline std::uint32_t row_place(std::size_t row) {
  return static_cast<std::uint32_t>(row) << 8 | 0xFF;
}

// A route barrier's slot: IPv6's second.
inline std::size_t family_slot(std::uint32_t family) {
  return family == 6 ? 1 : 0;
}

// The processes seen created since load, and the refusal ring's entries.
inline constexpr std::size_t kCreated = 4096;
inline constexpr std::size_t kRingEntries = 32;

}  // namespace admission_detail

// The fields keep the coordinator's member names: each part reaches them as its `t_`.
struct AdmissionTables {
  explicit AdmissionTables(platform::kernel::Kernel& kernel) : kernel_(kernel) {}
  AdmissionTables(const AdmissionTables&) = delete;
  AdmissionTables& operator=(const AdmissionTables&) = delete;

  bool barrier(const AdmissionRow& row) const {
    return row.last_scope[0] != 0 || row.last_scope[1] != 0;
  }
  std::uint64_t now() const;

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
  // A route barrier's slot: IPv6's second.
  inline std::size_t family_slot(std::uint32_t family) { return family == 6 ? 1 : 0; }

  // The processes seen created since load, by id (0 free).
  std::array<std::uint64_t, admission_detail::kCreated> created_{};
  std::uint64_t state_subscription_ = 0;
  // Counts the engine's state changes (it stops at the top): a check that reads the engine
  // across several calls holds only when no change came between its first and last read.
  std::uint64_t bfe_epoch_ = 0;
  AdmissionRouteQuery query_;
  // The route queries running now; a detach waits for them, so a coordinator outlives them.
  std::uint32_t queries_running_ = 0;
  std::condition_variable queries_done_;
  Id16 installation_{};  // the owner's, once a selection bound it
  // The highest selection generation this owner has given or found stored: the next select's
  // is above it and above the caller's floor, so two rows never share a generation's keys.
  std::uint64_t floor_ = 0;
  AdmissionDiag diag_;
  // The refusal ring lives outside the owner: it is still readable after shutdown.
  mutable std::mutex ring_mutex_;
  std::array<AdmissionRefusal, admission_detail::kRingEntries> ring_{};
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
  std::array<AdmissionRow, admission::kRows> rows_{};
  const void* attached_ = nullptr;
};

}  // namespace quorvan::driver
