#include "admission_coordinator.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>

#include "admission_requests.hpp"
#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/filter_engine.hpp"

namespace quorvan::driver {

namespace {

// Entries, phases, kinds and steps of the refusal ring: a stable contract its readers decode.
constexpr std::uint32_t kEntryControl = 1;
constexpr std::uint32_t kEntryEnumerate = 2;
constexpr std::uint32_t kEntryRemove = 3;
constexpr std::uint32_t kEntryInspectFloor = 4;
constexpr std::uint32_t kEntryRecoveryVerify = 5;
constexpr std::uint32_t kEntryDispatch = 8;
constexpr std::uint32_t kEntryUnload = 9;
constexpr std::uint32_t kEntryLegacy = 10;
constexpr std::uint32_t kPhaseUnload = 23;
constexpr std::uint32_t kPhaseLegacy = 24;
constexpr std::uint32_t kStepLegacyRewrite = 0x0D05;
constexpr std::uint32_t kPhaseOpen = 1;
constexpr std::uint32_t kPhaseNamespace = 7;
constexpr std::uint32_t kPhaseSelect = 11;
constexpr std::uint32_t kPhaseControl = 12;
constexpr std::uint32_t kPhaseDispatch = 19;
constexpr std::uint32_t kPhaseUnselect = 20;
constexpr std::uint32_t kPhaseEnumerate = 21;
constexpr std::uint32_t kKindUnrecorded = 6;
constexpr std::uint32_t kStepUnrecorded = 0x00FF;
constexpr std::uint32_t kPhaseCreate = 2;
constexpr std::uint32_t kPhaseCreateUndo = 22;
constexpr std::uint32_t kStateCreateUndone = 0x1000;
constexpr std::uint32_t kStateCreateUndoFailed = 0x2000;
constexpr std::uint32_t kPhaseReconcile = 6;
constexpr std::uint32_t kPhasePolicyInventory = 9;
constexpr std::uint32_t kPhasePolicyFinal = 10;
constexpr std::uint32_t kPhaseRemove = 15;
constexpr std::uint32_t kPhaseRemoveDrain = 16;
constexpr std::uint32_t kPhaseInspect = 17;
constexpr std::uint32_t kPhaseRecoveryVerify = 18;
constexpr std::uint32_t kStepOpenBfeNotRunning = 0x0101;
constexpr std::uint32_t kStepOpenRemoving = 0x0102;
constexpr std::uint32_t kStepRemoveInstallationMismatch = 0x0801;
constexpr std::uint32_t kStepRemoveAbsentSublayer = 0x0802;
constexpr std::uint32_t kStepRemoveAbsentCallout = 0x0803;
constexpr std::uint32_t kStepRemoveTxnBegin = 0x0804;
constexpr std::uint32_t kStepRemoveFilterDelete = 0x0805;
constexpr std::uint32_t kStepRemoveContextDelete = 0x0806;
constexpr std::uint32_t kStepRemoveCalloutDelete = 0x0807;
constexpr std::uint32_t kStepRemoveSublayerDelete = 0x0808;
constexpr std::uint32_t kStepRemoveProviderDelete = 0x0809;
constexpr std::uint32_t kStepRemoveCommit = 0x080A;
constexpr std::uint32_t kStepRemoveProviderStillPresent = 0x080B;
constexpr std::uint32_t kStepDrainPending = 0x0811;
constexpr std::uint32_t kStepDrainCalloutUnregister = 0x0812;
constexpr std::uint32_t kStepDrainEngineClose = 0x0814;
constexpr std::uint32_t kStepInspectEngineOpen = 0x0901;
constexpr std::uint32_t kStepInspectProviderData = 0x0903;
constexpr std::uint32_t kStepVerifyState = 0x0911;
constexpr std::uint32_t kStepVerifyEngineOpen = 0x0912;
constexpr std::uint32_t kStepVerifyProviderPresent = 0x0913;
constexpr std::uint32_t kStepVerifySublayerPresent = 0x0914;
constexpr std::uint32_t kStepVerifyCalloutPresent = 0x0915;
constexpr std::uint32_t kStepVerifyBfe = 0x0916;
constexpr std::uint32_t kStepOpenInstallationMismatch = 0x0103;
constexpr std::uint32_t kStepOpenEngineOpen = 0x0105;
constexpr std::uint32_t kStepNsProviderGet = 0x0201;
constexpr std::uint32_t kStepCtxEntryShape = 0x0304;
constexpr std::uint32_t kStepCtxPolicy = 0x0305;
constexpr std::uint32_t kStepCtxSelectionZero = 0x0306;
constexpr std::uint32_t kStepCtxInstallation = 0x0307;
constexpr std::uint32_t kStepCtxInvalid = 0x0308;
constexpr std::uint32_t kStepCtxDuplicate = 0x0309;
constexpr std::uint32_t kStepCtxOverflow = 0x030A;
constexpr std::uint32_t kStepFilterIncomplete = 0x040B;
constexpr std::uint32_t kStepReconcileEpoch = 0x040C;
constexpr std::uint32_t kStepFilterTombstonePresent = 0x0411;
constexpr std::uint32_t kStepFilterInvalid = 0x0412;
constexpr std::uint32_t kStepPolicyBfeState = 0x0503;
constexpr std::uint32_t kStepPolicyState = 0x0504;
constexpr std::uint32_t kStepPolicyTxnBegin = 0x0502;
constexpr std::uint32_t kStepPolicyTxnAbort = 0x0505;
constexpr std::uint32_t kStepPolicyWire = 0x0501;
constexpr std::uint32_t kStepShapeCtxPresent = 0x0603;
constexpr std::uint32_t kStepInvCtxEntry = 0x0703;
constexpr std::uint32_t kStepInvCtxInvalid = 0x0704;
constexpr std::uint32_t kStepInvCtxUnknown = 0x0705;
constexpr std::uint32_t kStepInvCtxDuplicate = 0x0706;
constexpr std::uint32_t kStepInvCtxMismatch = 0x0707;
constexpr std::uint32_t kStepInvCtxOverflow = 0x0708;
constexpr std::uint32_t kStepInvCtxMissing = 0x0709;
constexpr std::uint32_t kStepControlShape = 0x0A01;
constexpr std::uint32_t kStepControlInventoryRow = 0x0A03;
constexpr std::uint32_t kStepUnselectInventoryRow = 0x0C13;
constexpr std::uint32_t kStepFilterAcl = 0x040E;
constexpr std::uint32_t kStepControlSelectionUnknown = 0x0A02;
constexpr std::uint32_t kStepControlState = 0x0A04;
constexpr std::uint32_t kStepControlInactive = 0x0A05;
constexpr std::uint32_t kStepControlRefused = 0x0A06;
constexpr std::uint32_t kStepEnumShape = 0x0A09;
constexpr std::uint32_t kStepSelectPolicy = 0x0C01;
constexpr std::uint32_t kStepSelectLimit = 0x0C02;
constexpr std::uint32_t kStepSelectBarrier = 0x0C04;
constexpr std::uint32_t kStepSelectFloor = 0x0C05;
constexpr std::uint32_t kStepSelectState = 0x0C0F;
constexpr std::uint32_t kStepUnselectBarrier = 0x0C12;
constexpr std::uint32_t kStepUnselectAuthorization = 0x0C15;
constexpr std::uint32_t kNoPlace = 0xFFFF;
// The build capability word of the unload status.
constexpr std::uint32_t kBuildCapabilities = 0x000FE001;

std::uint32_t row_place(std::size_t row) {
  return static_cast<std::uint32_t>(row) << 8 | 0xFF;
}

}  // namespace

std::uint32_t AdmissionCoordinator::initialize() {
  {
    std::lock_guard guard(mutex_);
    if (owner_) return result::G2_NOT_VERIFIED;
  }
  // The callouts exist at runtime whether or not their management objects do; the engine asks
  // them only for filters that name them.
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    const auto notify = [this](filtering::NotifyType type, const filtering::Filter& f) {
      return ga_notify(type, f);
    };
    const auto classify = [this](const filtering::ClassifyValues& v, const filtering::Filter& f) {
      return ga_classify(v, f);
    };
    // Only the flow-established roles associate flow contexts.
    filtering::FlowDelete flow_delete;
    if (role == 2 || role == 3) {
      flow_delete = [this](filtering::Layer layer, std::uint32_t id, std::uint64_t context) {
        ga_delete(layer, id, context);
      };
    }
    if (kernel_.wfp.register_callout(admission::ga_key(role, 0, false), notify,
                                     &callout_ids_[role], classify, flow_delete) != 0) {
      for (std::uint32_t done = 0; done < role; ++done) {
        kernel_.wfp.unregister_callout(admission::ga_key(done, 0, false));
      }
      return result::G2_NOT_VERIFIED;
    }
  }
  registered_ = true;
  // Any change of the engine's state leaves the owner to reconcile again.
  state_subscription_ = kernel_.wfp.subscribe_state([this](bool) {
    std::lock_guard guard(mutex_);
    operational_ = false;
    if (bfe_epoch_ != std::numeric_limits<std::uint64_t>::max()) ++bfe_epoch_;
    // Not even a change to running is trusted: nothing is enforced or routed on what was
    // verified before it, until the next open reconciles from scratch.
    for (std::size_t i = 0; i < admission::kRows; ++i) {
      rows_[i].verified = false;
      state_.selections[i].effective = false;
      admission::revoke(state_.selections[i]);
    }
  });
  {
    std::lock_guard guard(mutex_);
    owner_ = true;
  }
  // Earlier versions' connect filters are rewritten at once when something is installed; a
  // failure never fails the load, and reconcile tries again.
  if (kernel_.wfp.running()) {
    std::lock_guard writer(writer_);
    if (!kernel_.wfp.provider(admission::kProvider)) {
      legacy_done_ = true;
    } else if (const filtering::SessionId session = kernel_.wfp.open_session(false); session != 0) {
      legacy_pass(session);
      kernel_.wfp.close_session(session);
    }
  }
  return result::G2_OK;
}

void AdmissionCoordinator::legacy_pass(filtering::SessionId session) {
  std::uint32_t rewritten = 0;
  if (const auto refused = admission::ga_legacy_rewrite(kernel_.wfp, session, rewritten)) {
    AdmissionRefusal e;
    e.request = diag_.request;
    e.entry = kEntryLegacy;
    e.kind = refused->kind;
    e.step = kStepLegacyRewrite;
    e.status = refused->status;
    e.where = kPhaseLegacy << 16 | kNoPlace;
    e.observed = refused->sub_step;
    e.expected = refused->found;
    ring_write(e);
    std::array<std::uint32_t, 18> words{};
    words[1] = e.kind;
    words[2] = e.step;
    words[3] = e.status;
    words[4] = kEntryLegacy;
    words[6] = e.where;
    words[7] = e.observed;
    words[8] = e.expected;
    words[9] = refused->rewritten;
    words[10] = refused->abort_status;
    words[12] = state_bits();
    words[13] = result::G2_NOT_VERIFIED | 1u << 16;
    emit(words);
    return;
  }
  legacy_done_ = true;
  if (rewritten != 0) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "Quorvan Gen2: %lu legacy admission filter(s) rewritten to "
                  "PERMIT_IF_CALLOUT_UNREGISTERED\n",
                  static_cast<unsigned long>(rewritten));
    kernel_.debug_print(line);
  }
}

void AdmissionCoordinator::shutdown() {
  {
    std::lock_guard guard(mutex_);
    owner_ = false;
    operational_ = false;
    removing_ = true;
  }
  if (state_subscription_ != 0) kernel_.wfp.unsubscribe_state(state_subscription_);
  state_subscription_ = 0;
  (void)unregister_callouts(true);
  std::lock_guard writer(writer_);
  // Returning while the engine can still call in would let it run in an unloaded image, so every
  // release is tried again after a pause until it holds.
  while (session_ != 0) {
    const std::uint32_t s = kernel_.wfp.close_session(session_);
    if (s == 0 || s == filtering::error::kSessionNotFound) break;
    kernel_.delay_ms(10);
  }
  session_ = 0;
}

AdmissionCoordinator::~AdmissionCoordinator() {
  shutdown();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> AdmissionCoordinator::unregister_callouts(
    bool until_done) {
  if (!registered_) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> failed;
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    if (callout_ids_[role] == 0) continue;
    for (;;) {
      const std::uint32_t s = kernel_.wfp.unregister_callout(admission::ga_key(role, 0, false));
      if (s == 0 || s == filtering::error::kCalloutNotFound) {
        callout_ids_[role] = 0;
        break;
      }
      if (!until_done) {
        if (!failed) failed = std::pair{role, s};
        break;
      }
      kernel_.delay_ms(10);
    }
  }
  registered_ = failed.has_value();
  return failed;
}

std::uint64_t AdmissionCoordinator::now() const {
  return kernel_.interrupt_time_ms();
}

void AdmissionCoordinator::ring_write(const AdmissionRefusal& entry) {
  AdmissionRefusal e = entry;
  e.tick = now();
  const bool answered = e.entry == kEntryControl || e.entry == kEntryDispatch;
  e.state = answered && e.action != 0 ? 7 + e.action : 0;
  std::lock_guard guard(ring_mutex_);
  if (ring_total_ != 0) {
    // The same refusal again only refreshes the newest entry's time.
    AdmissionRefusal& newest = ring_[(ring_total_ - 1) % kRingEntries];
    const auto fields = [](const AdmissionRefusal& r) {
      return std::tie(r.request, r.step, r.status, r.observed, r.expected, r.entry, r.action,
                      r.kind, r.where, r.state);
    };
    if (fields(newest) == fields(e)) {
      newest.tick = e.tick;
      return;
    }
  }
  e.seq = ++ring_total_;
  ring_[(e.seq - 1) % kRingEntries] = e;
}

std::vector<AdmissionRefusal> AdmissionCoordinator::ring() const {
  std::lock_guard guard(ring_mutex_);
  std::vector<AdmissionRefusal> out;
  const std::uint64_t first = ring_total_ > kRingEntries ? ring_total_ - kRingEntries + 1 : 1;
  for (std::uint64_t seq = first; seq <= ring_total_; ++seq) {
    out.push_back(ring_[(seq - 1) % kRingEntries]);
  }
  return out;
}

void AdmissionCoordinator::report_routing(std::uint32_t step, std::uint32_t function,
                                          const std::uint8_t* input, std::uint32_t input_length,
                                          std::uint32_t role) {
  const RoutingReport fields = routing_report_fields(function, input, input_length);
  {
    std::lock_guard guard(mutex_);
    if (!owner_) return;
  }
  AdmissionRefusal e;
  e.request = fields.request_id;
  e.step = step;
  e.observed = function;
  e.expected = role;
  e.entry = kEntryDispatch;
  e.action = fields.action;
  e.kind = admission_step::G2A_KIND_STATE_REFUSED;
  e.where = kPhaseDispatch << 16 | 0xFFFF;
  ring_write(e);
}

void AdmissionCoordinator::report_dispatch(std::uint32_t step, std::uint32_t kind,
                                           std::uint32_t action, std::uint32_t observed,
                                           std::uint32_t expected, std::uint64_t request_id,
                                           std::uint32_t extra, std::uint64_t requester) {
  {
    std::lock_guard guard(mutex_);
    if (!owner_) return;
  }
  AdmissionRefusal e;
  e.request = request_id;
  e.step = step;
  e.observed = observed;
  e.expected = expected;
  e.entry = kEntryDispatch;
  e.action = action;
  e.kind = kind;
  e.where = kPhaseDispatch << 16 | 0xFFFF;
  ring_write(e);
  if (action == admission::kUnloadStatus || action == admission::kRefusals) return;
  std::array<std::uint32_t, 18> words{};
  words[1] = kind;
  words[2] = step;
  words[4] = kEntryDispatch;
  words[5] = action;
  words[6] = e.where;
  words[7] = observed;
  words[8] = expected;
  words[9] = extra;
  words[12] = state_bits();
  words[13] = result::G2_NOT_VERIFIED | 1u << 16;
  words[14] = static_cast<std::uint32_t>(requester);
  emit(words);
}

void AdmissionCoordinator::unload_note(std::uint32_t step, std::uint32_t observed,
                                       std::uint32_t expected) {
  {
    std::lock_guard guard(mutex_);
    if (!owner_) return;
  }
  std::lock_guard writer(writer_);
  unload_refusal(admission_step::G2A_KIND_STATE_REFUSED, step, observed, expected);
}

void AdmissionCoordinator::unload_refusal(std::uint32_t kind, std::uint32_t step,
                                          std::uint32_t observed, std::uint32_t expected,
                                          std::uint32_t status) {
  AdmissionRefusal e;
  e.step = step;
  e.observed = observed;
  e.expected = expected;
  e.status = status;
  e.entry = kEntryUnload;
  e.kind = kind;
  e.where = kPhaseUnload << 16 | kNoPlace;
  ring_write(e);
}

std::uint32_t AdmissionCoordinator::unload_step(std::uint32_t& close_status, bool forced,
                                                std::uint32_t& stale_roles) {
  // 0x1, the subscription, is never held: the engine's unsubscription cannot fail.
  constexpr std::uint32_t kHeldContext = 0x2, kHeldAssociating = 0x4, kHeldRegistration = 0x8,
                          kHeldEngine = 0x10;
  std::uint32_t held = 0;
  if (state_subscription_ != 0) kernel_.wfp.unsubscribe_state(state_subscription_);
  state_subscription_ = 0;
  // Receipts whose flow context the last pass found stale go now.
  std::array<bool, admission::kRoles> role_held{};
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> contexts;
  {
    std::lock_guard guard(mutex_);
    for (auto& receipt : state_.receipts) {
      if (receipt.sequence == 0) continue;
      const std::uint32_t role = receipt.key.tuple.family == 6 ? 3 : 2;
      receipt.closed = true;
      if (receipt.established == admission::kMinted || (stale_roles & (1u << role)) != 0) {
        receipt = admission::Receipt{};
      } else if (receipt.established == admission::kAssociating) {
        held |= kHeldAssociating;
      } else {
        contexts.emplace_back(receipt.sequence, receipt.key.flow, role);
      }
    }
  }
  stale_roles = 0;
  for (const auto& [sequence, flow, role] : contexts) {
    if (flow != 0 && callout_ids_[role] != 0) {
      kernel_.wfp.flow_remove_context(flow, admission::ga_layer(role), callout_ids_[role]);
    }
  }
  {
    std::lock_guard guard(mutex_);
    for (const auto& [sequence, flow, role] : contexts) {
      for (auto& receipt : state_.receipts) {
        if (receipt.sequence != sequence) continue;
        // No context can exist without both a flow and the role's registration.
        if (flow == 0 || callout_ids_[role] == 0) {
          receipt = admission::Receipt{};
        } else {
          held |= kHeldContext;
          role_held[role] = true;
        }
      }
    }
  }
  bool any_registered = false;
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    if (callout_ids_[role] == 0) continue;
    if ((held & kHeldAssociating) != 0 || ((held & kHeldContext) != 0 && !forced)) {
      held |= kHeldRegistration;
      any_registered = true;
      continue;
    }
    const std::uint32_t status = kernel_.wfp.unregister_callout(admission::ga_key(role, 0, false));
    if (status == filtering::error::kSuccess || status == filtering::error::kCalloutNotFound) {
      callout_ids_[role] = 0;
      // The engine lets a callout go only when none of its contexts is really attached: the
      // receipts it still counted held were stale.
      if (role_held[role] && status == filtering::error::kSuccess) stale_roles |= 1u << role;
    } else {
      held |= kHeldRegistration;
      any_registered = true;
    }
  }
  registered_ = any_registered;
  if (session_ != 0) {
    if ((held & kHeldRegistration) != 0) {
      held |= kHeldEngine;
    } else if (const std::uint32_t status = kernel_.wfp.close_session(session_);
               status == filtering::error::kSuccess ||
               status == filtering::error::kSessionNotFound) {
      session_ = 0;
    } else {
      close_status = status;
      held |= kHeldEngine;
    }
  }
  return held;
}

void AdmissionCoordinator::unload_quiesce() {
  constexpr std::uint32_t kUnloadPolls = 300;
  constexpr std::uint32_t kCloseRetries = 10;
  std::lock_guard writer(writer_);
  {
    std::lock_guard guard(mutex_);
    if (!owner_) return;
    operational_ = false;
    removing_ = true;
    for (auto& selection : state_.selections) admission::revoke(selection);
    for (auto& row : rows_) row.verified = false;
  }
  // The waits pass in the kernel's time; the deadline is counted in passes.
  std::uint32_t passes = 0;
  std::uint32_t only_engine = 0;
  std::uint32_t stale_roles = 0;
  bool stale_noted = false;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t trace_at_s = 30;
  for (;;) {
    const bool forced = passes >= kUnloadPolls;
    std::uint32_t close_status = 0;
    const std::uint32_t held = unload_step(close_status, forced, stale_roles);
    if (held == 0) break;
    std::uint32_t established = 0, pending = 0;
    unload_counts(established, pending);
    // a.
    if (stale_roles != 0 && !stale_noted) {
      stale_noted = true;
      unload_refusal(admission_step::G2A_KIND_STATE_REFUSED,
                     admission_step::G2A_STEP_UNLOAD_STALE_CONTEXT, stale_roles, established);
    }
    // b. Only the session is left, which nothing calls back through: given up.
    if (forced) {
      only_engine = held == 0x10 ? only_engine + 1 : 0;
      if (only_engine >= kCloseRetries) {
        unload_refusal(admission_step::G2A_KIND_CALL_FAILED,
                       admission_step::G2A_STEP_UNLOAD_MANAGEMENT_ABANDONED, 0, 0, close_status);
        kernel_.wfp.abort(session_);
        session_ = 0;
        break;
      }
    }
    // c.
    if (!forced) {
      ++passes;
      if (passes == kUnloadPolls) {
        unload_refusal(admission_step::G2A_KIND_STATE_REFUSED,
                       admission_step::G2A_STEP_UNLOAD_DEADLINE, established, pending);
      }
    }
    const std::uint32_t wait_ms = forced ? 1000 : 100;
    kernel_.delay_ms(wait_ms);
    elapsed_ms += wait_ms;
    // d.
    if (elapsed_ms / 1000 >= trace_at_s) {
      char line[128];
      std::snprintf(line, sizeof line,
                    "Quorvan Gen2: unload quiesce still waiting after %lu s (held 0x%lx)\n",
                    static_cast<unsigned long>(elapsed_ms / 1000),
                    static_cast<unsigned long>(held));
      kernel_.debug_print(line);
      trace_at_s *= 2;
    }
  }
  // Nothing can call into the driver any more.
  std::lock_guard guard(mutex_);
  created_.fill(0);
  owner_ = false;
}

std::vector<RoutingRefusal> AdmissionCoordinator::refusals() const {
  std::vector<RoutingRefusal> out;
  for (const auto& e : ring()) {
    if (e.entry != kEntryDispatch || e.step < admission_step::kRoutingNotRouteOwner ||
        e.step > admission_step::kRoutingNotRecoveryOwner) {
      continue;
    }
    out.push_back({e.step, e.observed, e.expected, e.request, e.action});
  }
  return out;
}

void AdmissionCoordinator::begin(ByteView request) {
  diag_ = Diag{};
  if (request.size() >= 16) diag_.request = base::load_le<std::uint64_t>(request.data() + 8);
  std::lock_guard guard(mutex_);
  diag_epoch_ = bfe_epoch_;
}

std::uint32_t AdmissionCoordinator::fail(std::uint32_t kind, std::uint32_t step, std::uint32_t at,
                                         std::uint32_t observed, std::uint32_t expected,
                                         std::uint32_t status,
                                         const std::array<std::uint32_t, 3>& extra) {
  diag_.fails = std::min<std::uint32_t>(diag_.fails + 1, 0xFFFF);
  if (!diag_.recorded) {
    diag_.recorded = true;
    diag_.kind = kind;
    diag_.step = step;
    diag_.status = status;
    diag_.where = diag_.phase << 16 | (at & 0xFFFF);
    diag_.observed = observed;
    diag_.expected = expected;
    diag_.extra = extra;
  }
  return result::G2_NOT_VERIFIED;
}

std::uint32_t AdmissionCoordinator::state_bits() const {
  // The engine's service state as its state query gives it: 3 running, 0 stopped.
  const std::uint32_t engine_state = kernel_.wfp.running() ? 3 : 0;
  std::lock_guard guard(mutex_);
  std::uint32_t bits = (operational_ ? 0x1u : 0u) | (removing_ ? 0x2u : 0u) |
                       (cleanup_ ? 0x4u : 0u) | (session_ != 0 ? 0x8u : 0u) |
                       (attached_ != nullptr ? 0x10u | 0x40u : 0u) | (query_ ? 0x20u : 0u) |
                       (removal_completed_ ? 0x80u : 0u) |
                       (bfe_epoch_ != diag_epoch_ ? 0x100u : 0u) |
                       (bfe_epoch_ == std::numeric_limits<std::uint64_t>::max() ? 0x200u : 0u) |
                       engine_state << 10 | diag_.undo;
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    if (registered_ && callout_ids_[role] != 0) bits |= 1u << (16 + role);
  }
  const auto rows = static_cast<std::uint32_t>(std::count_if(
      rows_.begin(), rows_.end(), [](const Row& r) { return r.record.selection != 0; }));
  return bits | std::min<std::uint32_t>(rows, 0xFF) << 24;
}

void AdmissionCoordinator::emit(std::array<std::uint32_t, 18> words) {
  constexpr std::uint32_t kMagic = 0x31413247;  // "G2A1"
  constexpr std::uint32_t kLimit = 16;
  constexpr std::uint32_t kErrorCode = 0xE0470102;
  words[0] = kMagic;
  {
    std::lock_guard guard(ring_mutex_);
    words[15] = ++diag_seen_;
    const std::array<std::uint32_t, 6> identity{words[4], words[5], words[2],
                                                words[3], words[6], words[7]};
    if (identity == diag_last_) {
      ++diag_suppressed_;
      return;
    }
    diag_last_ = identity;
    words[16] = diag_suppressed_;
    diag_suppressed_ = 0;
    if (diag_written_ >= kLimit) return;
    words[17] = ++diag_written_ == kLimit ? 1 : 0;
  }
  auto packet =
      platform::kernel::error_log_packet(kErrorCode, words[2], words[3], words[15], words);
  kernel_.write_error_log_entry(kServiceName, std::move(packet));
}

void AdmissionCoordinator::report(std::uint32_t entry, std::uint32_t action, std::uint32_t result) {
  const Diag d = diag_;
  diag_ = Diag{};
  if (result == result::G2_OK || (result == result::G2_NOT_FOUND &&
                                  (entry == kEntryEnumerate || entry == kEntryInspectFloor))) {
    return;
  }
  // State refusals of ordinary control requests are routine; the read-only replies never spend
  // the budget.
  const bool logged = !(d.recorded && d.kind == admission_step::G2A_KIND_STATE_REFUSED &&
                        entry == kEntryControl && action != admission::kInstallationPolicy) &&
                      !(entry == kEntryControl &&
                        (action == admission::kUnloadStatus || action == admission::kRefusals));
  if (logged) {
    std::array<std::uint32_t, 18> words{};
    words[1] = d.recorded ? d.kind : kKindUnrecorded;
    words[2] = d.recorded ? d.step : kStepUnrecorded;
    words[3] = d.recorded ? d.status : 0;
    words[4] = entry;
    words[5] = action;
    words[6] = d.recorded ? d.where : (d.phase << 16 | 0xFFFF);
    words[7] = d.observed;
    words[8] = d.expected;
    words[9] = d.extra[0];
    words[10] = d.extra[1];
    words[11] = d.extra[2];
    words[12] = state_bits();
    words[13] = (result & 0xFFFF) | std::min<std::uint32_t>(d.fails, 0xFFFF) << 16;
    emit(words);
  }
  AdmissionRefusal e;
  e.request = d.request;
  e.entry = entry;
  e.action = action;
  if (d.recorded) {
    e.kind = d.kind;
    e.step = d.step;
    e.status = d.status;
    e.where = d.where;
    e.observed = d.observed;
    e.expected = d.expected;
  } else {
    e.kind = kKindUnrecorded;
    e.step = kStepUnrecorded;
    e.where = d.phase << 16 | 0xFFFF;
  }
  ring_write(e);
}

}  // namespace quorvan::driver

namespace quorvan::driver {

using namespace result;

namespace {

std::size_t family_slot(std::uint32_t family) { return family == 6 ? 1 : 0; }

}  // namespace

std::uint32_t AdmissionCoordinator::control(ByteView request, std::uint64_t ceiling,
                                            std::uint64_t now, Control& out) {
  out = {};
  {
    std::lock_guard guard(mutex_);
    if (!owner_ || request.empty()) return G2_NOT_VERIFIED;
  }
  std::lock_guard writer(writer_);
  begin(request);
  const auto read = read_admission_header(request);
  const std::uint32_t action = read ? read->header.action : 0;
  CallReport reported{*this, kEntryControl, action};
  const auto finish = [&](std::uint32_t result) {
    reported.result = result;
    return result;
  };
  if (request.size() == kAdmissionHeaderBytes &&
      action == admission::kInstallationPolicy) {
    return finish(installation_policy(request));
  }
  diag_.phase = kPhaseControl;
  const auto binding = admission::request_binding(request);
  if (!binding) {
    return finish(fail(admission_step::G2A_KIND_PREFILTER, kStepControlShape, kNoPlace, 1, 0));
  }
  const std::uint32_t ms = read->header.lease_ms;
  const std::uint64_t authorization = read->header.authorization;
  if (action == admission::kSelect) return finish(select(request, out));
  if (request.size() != kAdmissionHeaderBytes || read->header.application_bytes != 0 ||
      read->header.descriptor_bytes != 0 || binding->selection == 0) {
    return finish(fail(admission_step::G2A_KIND_PREFILTER, kStepControlShape, kNoPlace, 2, 0));
  }
  // Nothing installed yet leaves every row empty, so the selection is unknown below.
  if (const std::uint32_t opened = open(binding->installation, false);
      opened != G2_OK && opened != G2_NOT_FOUND) {
    return finish(opened);
  }
  diag_.phase = kPhaseControl;
  std::size_t row = admission::kRows;
  {
    std::lock_guard guard(mutex_);
    for (std::size_t i = 0; i < admission::kRows; ++i) {
      if (state_.selections[i].binding.selection != 0 &&
          admission::binding_equal(state_.selections[i].binding, *binding)) {
        row = i;
      }
    }
  }
  if (row == admission::kRows) {
    return finish(
        fail(admission_step::G2A_KIND_STATE_REFUSED, kStepControlSelectionUnknown, kNoPlace, 0, 0));
  }
  if (action == admission::kUnselect && ms == 0) return finish(unselect(row, authorization, out));
  // A live row's filters, read back as the engine holds them, before anything is answered.
  if (const auto refused = inventory(row, kStepControlInventoryRow)) return finish(*refused);
  std::lock_guard guard(mutex_);
  admission::Selection& selection = state_.selections[row];
  Row& extra = rows_[row];
  if (!extra.active) {
    if (action == admission::kStatus && ms == 0) {
      out.selection = selection.binding.selection;
      out.authorization = selection.authorization;
      return finish(G2_OK);
    }
    return finish(fail(admission_step::G2A_KIND_STATE_REFUSED, kStepControlInactive, row_place(row),
                       action, 0));
  }
  if (!owner_) {
    return finish(fail(admission_step::G2A_KIND_STATE_REFUSED, kStepControlState, kNoPlace, 1, 0));
  }
  // Route authority is given only by a publication (action 2 included, never here), and a
  // Direct lease never carries a scope.
  std::uint32_t answer = G2_NOT_VERIFIED;
  if (action == admission::kRevoke && ms == 0 && authorization == selection.authorization) {
    extra.verified = false;
    admission::revoke(selection);
    answer = G2_OK;
  } else if (action == admission::kStatus && ms == 0) {
    answer = G2_OK;
  } else if (action == admission::kLeaseDirect && extra.verified && ms >= 1 && ms <= 30000 &&
             ceiling > now && ceiling - now <= ms) {
    answer = barrier(extra) ? G2A_BARRIER_PENDING
                            : admission::authorize(selection, selection.binding, admission::kDirect,
                                                   authorization, now, ceiling, 0, 0);
  }
  if (answer != G2_OK) {
    fail(admission_step::G2A_KIND_STATE_REFUSED, kStepControlRefused, row_place(row), action,
         answer);
    return finish(answer);
  }
  out.selection = selection.binding.selection;
  out.authorization = selection.authorization;
  if (selection.until > now) {
    out.remaining = static_cast<std::uint32_t>(std::min<std::uint64_t>(selection.until - now, 30000));
  }
  return finish(G2_OK);
}

std::uint32_t AdmissionCoordinator::refuse(const admission::Refusal& r) {
  return fail(r.kind, r.step, r.where, r.observed, r.expected, r.status, r.extra);
}

std::uint32_t AdmissionCoordinator::open(const Id16& installation, bool create) {
  diag_.phase = kPhaseOpen;
  if (!kernel_.wfp.running()) {
    return fail(admission_step::G2A_KIND_STATE_REFUSED, kStepOpenBfeNotRunning, kNoPlace, 0, 1);
  }
  // The fast path of an operational owner.
  bool operational = false;
  {
    std::lock_guard guard(mutex_);
    if (removing_ && !cleanup_) {
      return fail(admission_step::G2A_KIND_STATE_REFUSED, kStepOpenRemoving, kNoPlace, 0, 0);
    }
    operational = operational_ && session_ != 0;
    if (operational && installation_ != installation) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepOpenInstallationMismatch, kNoPlace,
                  0, 0);
    }
  }
  if (operational) {
    diag_.phase = kPhaseNamespace;
    const auto refused = admission::ga_namespace(kernel_.wfp, installation);
    return refused ? refuse(*refused) : G2_OK;
  }
  return open_slow(installation, create);
}

std::uint32_t AdmissionCoordinator::open_slow(const Id16& installation, bool create) {
  // A session of an earlier state goes; the new one is not dynamic, so closing it never
  // deletes a selection.
  if (session_ != 0) kernel_.wfp.close_session(session_);
  session_ = kernel_.wfp.open_session(false);
  if (session_ == 0) {
    return fail(admission_step::G2A_KIND_CALL_FAILED, kStepOpenEngineOpen, kNoPlace, 0, 0,
                filtering::error::kSessionNotFound);
  }
  // A cleanup never creates the namespace; nor do the requests for which nothing installed is
  // nothing to do.
  bool created = false;
  if (!kernel_.wfp.provider(admission::kProvider)) {
    if (!create || cleanup_) return G2_NOT_FOUND;
    diag_.phase = kPhaseCreate;
    if (const auto refused = admission::ga_create(kernel_.wfp, session_, installation)) {
      return refuse(*refused);
    }
    created = true;
  }
  // An existing namespace is checked, never adopted by name.
  diag_.phase = kPhaseNamespace;
  if (const auto refused = admission::ga_namespace(kernel_.wfp, installation)) {
    refuse(*refused);
    if (created) {
      // The refusal that caused the undo stays the call's recorded one.
      diag_.phase = kPhaseCreateUndo;
      diag_.undo = kStateCreateUndoFailed;
      if (const auto failed = admission::ga_undo_create(kernel_.wfp, session_)) {
        refuse(*failed);
      } else {
        diag_.undo = kStateCreateUndone;
      }
    }
    return G2_NOT_VERIFIED;
  }
  {
    std::lock_guard guard(mutex_);
    const bool bound = std::any_of(installation_.begin(), installation_.end(),
                                   [](std::uint8_t b) { return b != 0; });
    if (bound && installation_ != installation) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepOpenInstallationMismatch, kNoPlace,
                  0, 0);
    }
    installation_ = installation;
  }
  return reconcile();
}

// The selections the provider contexts hold, each checked and none twice.
std::uint32_t AdmissionCoordinator::read_selection_contexts(
    const Id16& installation, std::vector<admission::SelectionRecord>& found,
    std::vector<admission::Binding>& bindings) {
  const auto contexts =
      kernel_.wfp.provider_contexts(admission::kProvider, filtering::kGeneralContext);
  if (contexts.size() > admission::kRows) {
    return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxOverflow, kNoPlace,
                static_cast<std::uint32_t>(contexts.size()), 0);
  }
  for (std::uint32_t j = 0; j < contexts.size(); ++j) {
    const auto& c = contexts[j];
    if (c.data.empty()) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxEntryShape, j, 0, 1);
    }
    const auto binding = admission::request_policy(c.data);
    if (!binding) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxPolicy, j,
                  static_cast<std::uint32_t>(c.data.size()), 0);
    }
    if (binding->selection == 0) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxSelectionZero, j, 0, 0);
    }
    if (binding->installation != installation) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxInstallation, j, 0, 0);
    }
    std::uint32_t value = 0;
    if (const std::uint32_t reason = admission::ga_context_refusal(c, binding->selection, value);
        reason != 0) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxInvalid, j, reason, 0);
    }
    if (const auto acl = admission::ga_owned_acl(kernel_.wfp, 4, c.key)) return refuse(*acl);
    for (std::uint32_t k = 0; k < j; ++k) {
      const auto& earlier = bindings[k];
      if (earlier.selection == binding->selection || (earlier.application == binding->application &&
                                                      earlier.descriptor == binding->descriptor)) {
        return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxDuplicate, j, k, 0);
      }
    }
    bindings.push_back(*binding);
    found.push_back({binding->selection, c.data});
  }
  return G2_OK;
}

// The rows as the contexts have them, each copied into `held` to be read against the engine.
std::uint32_t AdmissionCoordinator::restore_rows(
    const std::vector<admission::SelectionRecord>& found,
    const std::vector<admission::Binding>& bindings,
    std::vector<std::pair<std::size_t, Row>>& held) {
  std::lock_guard guard(mutex_);
  // A row no context holds any more is gone; its route barrier passes to the row of the same
  // application and user, so a drain that ran meanwhile is never undone.
  const auto stored = [&](std::uint64_t selection) {
    return std::any_of(found.begin(), found.end(),
                       [&](const auto& r) { return r.selection == selection; });
  };
  std::vector<std::pair<admission::Binding, Row>> dropped;
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    if (rows_[i].record.selection == 0 || stored(rows_[i].record.selection)) continue;
    dropped.emplace_back(state_.selections[i].binding, rows_[i]);
    rows_[i] = Row{};
    state_.selections[i] = admission::Selection{};
  }
  for (std::size_t f = 0; f < found.size(); ++f) {
    const auto& record = found[f];
    floor_ = std::max(floor_, record.selection);
    const bool live = record.header().action == admission::kSelect;
    std::size_t i = 0;
    while (i < admission::kRows && rows_[i].record.selection != record.selection) ++i;
    if (i < admission::kRows) {
      // A row this owner holds: the context says whether it is live.
      rows_[i].active = live;
      rows_[i].record = record;
      continue;
    }
    i = 0;
    while (i < admission::kRows &&
           (rows_[i].record.selection != 0 || state_.selections[i].binding.selection != 0)) {
      ++i;
    }
    if (i == admission::kRows) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepCtxOverflow, kNoPlace, 65, 64);
    }
    admission::Selection& selection = state_.selections[i];
    selection = admission::Selection{};
    selection.binding = bindings[f];
    selection.effective = live;
    rows_[i] = Row{};
    rows_[i].active = live;
    rows_[i].record = record;
    for (const auto& [binding, old] : dropped) {
      if (binding.application == bindings[f].application &&
          binding.descriptor == bindings[f].descriptor && barrier(old)) {
        rows_[i].last_scope = old.last_scope;
        rows_[i].last_owner = old.last_owner;
      }
    }
  }
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    if (rows_[i].record.selection != 0) held.emplace_back(i, rows_[i]);
  }
  return G2_OK;
}

std::uint32_t AdmissionCoordinator::read_row_filters(
    std::vector<std::pair<std::size_t, Row>>& held) {
  // Every row's filters by their exact keys; an active row needs all six.
  for (auto& [i, row] : held) {
    std::uint32_t seen = 0;
    row.filters = {};
    for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
      const auto f = kernel_.wfp.filter_by_key(admission::ga_key(role, row.record.selection, true));
      if (!f) continue;
      if (!row.active) {
        return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepFilterTombstonePresent,
                    row_place(i), 1, 0);
      }
      if (const std::uint32_t reason = admission::ga_filter_reason(*f, role, row.record, false);
          reason != 0) {
        return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepFilterInvalid, row_place(i),
                    reason, 0);
      }
      if (const auto acl = admission::ga_owned_acl(kernel_.wfp, 3, f->key)) return refuse(*acl);
      row.filters[role] = f->filter_id;
      seen |= 1u << role;
    }
    if (row.active && seen != 0x3F) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepFilterIncomplete, row_place(i), seen,
                  0x3F);
    }
  }
  if (const auto refused = admission::ga_foreign_filters(
          kernel_.wfp, [&](const filtering::Filter& f, std::uint32_t role) {
            return std::any_of(held.begin(), held.end(), [&](const auto& h) {
              return h.second.active && h.second.filters[role] != 0 &&
                     h.second.filters[role] == f.filter_id;
            });
          })) {
    return refuse(*refused);
  }
  return G2_OK;
}

std::uint32_t AdmissionCoordinator::reconcile() {
  diag_.phase = kPhaseReconcile;
  // The rows come back from the provider contexts, a tombstone's too: the driver keeps no other
  // memory of its selections, and authority never survives.
  std::vector<admission::SelectionRecord> found;
  std::vector<admission::Binding> bindings;
  Id16 installation{};
  std::uint64_t epoch = 0;
  {
    std::lock_guard guard(mutex_);
    installation = installation_;
    epoch = bfe_epoch_;
  }
  if (const auto read = read_selection_contexts(installation, found, bindings); read != G2_OK) {
    return read;
  }
  // Until one legacy pass has succeeded, each reconcile runs one, so the reads below see the
  // rewritten filters.
  if (!legacy_done_ && !cleanup_ && !removing_) legacy_pass(session_);
  // The engine calls back into the callouts under its own lock, so it is never called while
  // the tables' lock is held: the rows are copied, read against the engine, then stored.
  std::vector<std::pair<std::size_t, Row>> held;
  if (const auto restored = restore_rows(found, bindings, held); restored != G2_OK) {
    return restored;
  }
  if (const auto filters = read_row_filters(held); filters != G2_OK) return filters;
  // What was read holds only if the engine did not change its state while it was read.
  const bool running = kernel_.wfp.running();
  std::lock_guard guard(mutex_);
  const std::uint32_t moved = (bfe_epoch_ != epoch ? 1u : 0u) |
                              (bfe_epoch_ == std::numeric_limits<std::uint64_t>::max() ? 2u : 0u) |
                              (running ? 0u : 4u);
  if (moved != 0) {
    return fail(admission_step::G2A_KIND_STATE_REFUSED, kStepReconcileEpoch, kNoPlace, moved, 0);
  }
  for (const auto& [i, row] : held) rows_[i].filters = row.filters;
  for (auto& selection : state_.selections) admission::revoke(selection);
  operational_ = !cleanup_;
  return G2_OK;
}

std::uint32_t AdmissionCoordinator::select(ByteView request, Control& out) {
  diag_.phase = kPhaseSelect;
  const auto length = static_cast<std::uint32_t>(request.size());
  const auto binding = admission::request_policy(request);
  if (!binding) return fail(admission_step::G2A_KIND_PREFILTER, kStepSelectPolicy, kNoPlace, 1, 0);
  const AdmissionHeader header = read_admission_header(request)->header;
  const std::uint32_t shape = header.selection != 0       ? 2
                              : header.authorization != 0 ? 3
                              : header.lease_ms != 0      ? 4
                                                          : 0;
  if (shape != 0) {
    return fail(admission_step::G2A_KIND_PREFILTER, kStepSelectPolicy, kNoPlace, shape, length);
  }
  if (const std::uint32_t opened = open(binding->installation, true); opened != G2_OK) {
    return opened;
  }
  diag_.phase = kPhaseSelect;
  std::unique_lock guard(mutex_);
  // The same application for the same user keeps its row.
  std::size_t row = admission::kRows;
  for (std::size_t i = 0; i < admission::kRows && row == admission::kRows; ++i) {
    const auto& b = state_.selections[i].binding;
    if (b.selection != 0 && b.application == binding->application &&
        b.descriptor == binding->descriptor) {
      row = i;
    }
  }
  for (std::size_t i = 0; i < admission::kRows && row == admission::kRows; ++i) {
    if (state_.selections[i].binding.selection == 0) row = i;
  }
  if (row == admission::kRows) {
    fail(admission_step::G2A_KIND_STATE_REFUSED, kStepSelectLimit, kNoPlace, 1, 0);
    return G2_LIMIT;
  }
  if (std::max(binding->floor, floor_) == std::numeric_limits<std::uint64_t>::max()) {
    fail(admission_step::G2A_KIND_STATE_REFUSED, kStepSelectLimit, row_place(row), 2, 0);
    return G2_LIMIT;
  }
  admission::Selection& selection = state_.selections[row];
  Row& extra = rows_[row];
  if (barrier(extra)) {
    fail(admission_step::G2A_KIND_STATE_REFUSED, kStepSelectBarrier, row_place(row), 0, 0);
    return G2A_BARRIER_PENDING;
  }
  // A request from an older floor never replaces a newer selection.
  if (selection.binding.selection != 0 && selection.binding.account == binding->account &&
      selection.binding.floor > binding->floor) {
    return fail(admission_step::G2A_KIND_STATE_REFUSED, kStepSelectFloor, row_place(row), 0, 0);
  }
  // The old authority is fenced first.
  selection.effective = false;
  admission::revoke(selection);
  // The new generation's policy record.
  admission::Binding next = *binding;
  // The generation above every one given or stored, advanced now so a failed select never
  // gives it again.
  next.selection = std::max(binding->floor, floor_) + 1;
  floor_ = next.selection;
  admission::SelectionRecord record{next.selection, Bytes(request.begin(), request.end())};
  AdmissionHeader stored = record.header();
  stored.selection = next.selection;
  record.set_header(stored);
  const admission::SelectionRecord previous = extra.record;
  // The objects are written outside the lock: the engine calls back into the callouts.
  guard.unlock();
  std::array<std::uint64_t, admission::kRoles> ids{};
  if (const auto refused =
          admission::ga_add_selection(kernel_.wfp, session_, previous, record, ids)) {
    return refuse(*refused);
  }
  guard.lock();
  // Every authority field cleared.
  selection = admission::Selection{};
  selection.binding = next;
  extra.active = true;
  extra.verified = true;
  extra.record = std::move(record);
  extra.filters = ids;
  if (!owner_ || !operational_) {
    return fail(admission_step::G2A_KIND_STATE_REFUSED, kStepSelectState, row_place(row),
                owner_ ? 2 : 1, 0);
  }
  selection.effective = true;
  out.selection = next.selection;
  out.authorization = selection.authorization;
  return G2_OK;
}

std::optional<std::uint32_t> AdmissionCoordinator::inventory(std::size_t row, std::uint32_t step) {
  admission::SelectionRecord record;
  std::array<std::uint64_t, admission::kRoles> ids{};
  {
    std::lock_guard guard(mutex_);
    if (!rows_[row].active) return std::nullopt;
    record = rows_[row].record;
    ids = rows_[row].filters;
  }
  const auto refused =
      admission::ga_inventory_row(kernel_.wfp, record, true, ids, static_cast<std::uint32_t>(row));
  if (!refused) return std::nullopt;
  // An access list refused inside is recorded as such; anything else is the caller's step.
  if (refused->step == kStepFilterAcl) return refuse(*refused);
  return fail(admission_step::G2A_KIND_VALUE_REFUSED, step, row_place(row), refused->step,
              refused->observed);
}

std::uint32_t AdmissionCoordinator::unselect(std::size_t row, std::uint64_t previous,
                                             Control& out) {
  diag_.phase = kPhaseUnselect;
  std::unique_lock guard(mutex_);
  admission::Selection& selection = state_.selections[row];
  Row& extra = rows_[row];
  // Unselecting again changes nothing.
  if (extra.active) {
    if (barrier(extra)) {
      fail(admission_step::G2A_KIND_STATE_REFUSED, kStepUnselectBarrier, row_place(row), 0, 0);
      return G2A_BARRIER_PENDING;
    }
    guard.unlock();
    if (const auto refused = inventory(row, kStepUnselectInventoryRow)) return *refused;
    guard.lock();
    if (previous != selection.authorization) {
      return fail(admission_step::G2A_KIND_STATE_REFUSED, kStepUnselectAuthorization,
                  row_place(row), 0, 0);
    }
    admission::revoke(selection);
    selection.effective = false;
    const admission::SelectionRecord record = extra.record;
    guard.unlock();
    // A tombstone has no filters.
    if (const auto refused = admission::ga_remove_selection(kernel_.wfp, session_, record)) {
      return refuse(*refused);
    }
    guard.lock();
    // The row stays as a tombstone with its binding and generation.
    AdmissionHeader tombstone = extra.record.header();
    tombstone.action = admission::kUnselect;
    extra.record.set_header(tombstone);
    extra.filters = {};
    extra.active = false;
    extra.verified = false;
  }
  out.selection = selection.binding.selection;
  out.authorization = selection.authorization;
  return G2_OK;
}

std::uint32_t AdmissionCoordinator::installation_policy(ByteView request) {
  // The wire, field by field; the first bad one is the sub-code.
  diag_.phase = kPhaseNamespace;
  const auto read = read_installation_policy_layout(request);
  const InstallationPolicyHeader policy = read ? read->record : InstallationPolicyHeader{};
  const auto zero = [](const auto& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  };
  std::uint32_t wire = 0;
  if (!read) {
    wire = 1;
  } else if (!read->header) {
    wire = 2;
  } else if (policy.request_id == 0) {
    wire = 3;
  } else if (!read->action) {
    wire = 4;
  } else if (!read->leading_clear) {
    wire = 5;
  } else if (zero(policy.installation)) {
    wire = 6;
  } else if (policy.image_size < 1 || policy.image_size > 0x10000000) {
    wire = 7;
  } else if (zero(policy.image_digest)) {
    wire = 8;
  } else if (!read->trailing_clear) {
    wire = 9;
  }
  if (wire != 0)
    return fail(admission_step::G2A_KIND_PREFILTER, kStepPolicyWire, kNoPlace, wire, 0);
  const Id16 installation = policy.installation;
  // As every open outside a cleanup, this one creates a missing namespace: on a machine where
  // nothing was selected yet, the empty namespace is exactly what the owner holds.
  const std::uint32_t opened = open(installation, true);
  diag_.phase = kPhaseNamespace;
  if (opened == G2_NOT_FOUND) {
    // During a cleanup nothing is created, so nothing is attested.
    return fail(admission_step::G2A_KIND_CALL_FAILED, kStepNsProviderGet, kNoPlace, 0, 1,
                platform::filtering::error::kProviderNotFound);
  }
  if (opened != G2_OK) return opened;
  // The whole check is one observation only if the engine's state did not change meanwhile.
  std::uint64_t epoch = 0;
  {
    std::lock_guard guard(mutex_);
    epoch = bfe_epoch_;
  }
  // Other sessions' writers are kept out while the check reads, as the writer lock keeps out
  // the owner's own.
  if (const std::uint32_t s = kernel_.wfp.begin(session_, filtering::kTransactionReadOnly);
      s != 0) {
    return fail(admission_step::G2A_KIND_CALL_FAILED, kStepPolicyTxnBegin, kNoPlace, 0, 0, s);
  }
  std::uint32_t result = policy_observe(installation, epoch);
  // Nothing was changed, so the transaction is only ended; it must end all the same.
  if (const std::uint32_t s = kernel_.wfp.abort(session_); s != 0) {
    result = fail(admission_step::G2A_KIND_CALL_FAILED, kStepPolicyTxnAbort, kNoPlace, 0, 0, s);
  }
  return result;
}

std::uint32_t AdmissionCoordinator::policy_observe(const Id16& installation, std::uint64_t epoch) {
  // The namespace (read by the open), then every row's filters by exact key, and nothing
  // foreign.
  diag_.phase = kPhasePolicyInventory;
  std::vector<PolicyRow> rows;
  {
    std::lock_guard guard(mutex_);
    for (std::size_t i = 0; i < admission::kRows; ++i) {
      if (rows_[i].record.selection == 0) continue;
      rows.emplace_back(static_cast<std::uint32_t>(i), rows_[i].record, rows_[i].active,
                        rows_[i].filters);
    }
  }
  // No context of another type under the admission provider.
  for (std::uint32_t type = 0; type <= 13; ++type) {
    if (type == filtering::kGeneralContext) continue;
    const auto other = kernel_.wfp.provider_contexts(admission::kProvider, type);
    if (!other.empty()) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepShapeCtxPresent, kNoPlace, type, 0);
    }
  }
  if (const std::uint32_t contexts = policy_contexts(installation, rows); contexts != G2_OK) {
    return contexts;
  }
  for (const auto& [i, record, active, ids] : rows) {
    if (const auto refused = admission::ga_inventory_row(kernel_.wfp, record, active, ids, i)) {
      return refuse(*refused);
    }
  }
  const auto known = [&](const filtering::Filter& f, std::uint32_t role) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
      return std::get<2>(r) && std::get<3>(r)[role] == f.filter_id && f.filter_id != 0;
    });
  };
  if (const auto refused = admission::ga_foreign_filters(kernel_.wfp, known)) {
    return refuse(*refused);
  }
  diag_.phase = kPhasePolicyFinal;
  if (!kernel_.wfp.running()) {
    return fail(admission_step::G2A_KIND_STATE_REFUSED, kStepPolicyBfeState, kNoPlace, 0, 1);
  }
  std::lock_guard guard(mutex_);
  const std::uint32_t state = !operational_                                             ? 1
                              : removing_                                               ? 2
                              : attached_ == nullptr                                    ? 3
                              : !query_                                                 ? 4
                              : bfe_epoch_ != epoch                                     ? 6
                              : bfe_epoch_ == std::numeric_limits<std::uint64_t>::max() ? 7
                                                                                        : 0;
  if (state != 0) {
    return fail(admission_step::G2A_KIND_STATE_REFUSED, kStepPolicyState, kNoPlace, state, 0);
  }
  return G2_OK;
}

// Every stored context is a row this owner holds, byte for byte, and every row has one.
std::uint32_t AdmissionCoordinator::policy_contexts(const Id16& installation,
                                                    const std::vector<PolicyRow>& rows) {
  const auto contexts =
      kernel_.wfp.provider_contexts(admission::kProvider, filtering::kGeneralContext);
  if (contexts.size() > admission::kRows) {
    return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxOverflow, kNoPlace,
                static_cast<std::uint32_t>(contexts.size()), 0);
  }
  std::vector<bool> matched(rows.size(), false);
  for (std::uint32_t j = 0; j < contexts.size(); ++j) {
    const auto& c = contexts[j];
    if (c.data.empty()) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxEntry, j, 0, 1);
    }
    const auto binding = admission::request_policy(c.data);
    std::uint32_t value = 0;
    const std::uint32_t reason = !binding ? 9
                                 : binding->installation != installation
                                     ? 10
                                     : admission::ga_context_refusal(c, binding->selection, value);
    if (reason != 0) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxInvalid, j, reason, 0);
    }
    if (const auto acl = admission::ga_owned_acl(kernel_.wfp, 4, c.key)) return refuse(*acl);
    std::size_t k = 0;
    for (; k < rows.size(); ++k) {
      const auto held_binding = admission::request_policy(std::get<1>(rows[k]).policy);
      if (held_binding && *held_binding == *binding) break;
    }
    if (k == rows.size()) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxUnknown, j, 0, 0);
    }
    if (matched[k]) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxDuplicate,
                  row_place(std::get<0>(rows[k])), j, 0);
    }
    matched[k] = true;
    const Bytes& stored = std::get<1>(rows[k]).policy;
    if (stored != c.data) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxMismatch,
                  row_place(std::get<0>(rows[k])), static_cast<std::uint32_t>(c.data.size()),
                  static_cast<std::uint32_t>(stored.size()));
    }
  }
  const auto held = static_cast<std::uint32_t>(std::count(matched.begin(), matched.end(), true));
  if (held != rows.size()) {
    return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInvCtxMissing, kNoPlace, held,
                static_cast<std::uint32_t>(rows.size()));
  }
  return G2_OK;
}

std::uint32_t AdmissionCoordinator::enumerate(ByteView request, RetirementAnswer& out) {
  out = RetirementAnswer{};
  {
    std::lock_guard guard(mutex_);
    if (!owner_) return G2_NOT_VERIFIED;
  }
  std::lock_guard writer(writer_);
  begin(request);
  diag_.phase = kPhaseEnumerate;
  CallReport reported{*this, kEntryEnumerate, admission::kRetirement};
  const auto finish = [&](std::uint32_t result) {
    reported.result = result;
    return result;
  };
  const auto binding = admission::request_binding(request);
  const auto length = static_cast<std::uint32_t>(request.size());
  const auto read = read_admission_header(request);
  if (length != kAdmissionHeaderBytes || !binding || read->header.action != admission::kRetirement ||
      read->header.lease_ms != 0 || read->header.authorization != 0 ||
      read->header.application_bytes != 0 || read->header.descriptor_bytes != 0) {
    return finish(fail(admission_step::G2A_KIND_PREFILTER, kStepEnumShape, kNoPlace,
                       length != kAdmissionHeaderBytes ? 1 : 2, 0));
  }
  // The end form unless a row is found.
  out.request_id = diag_.request;
  // Nothing installed: the end at once.
  const std::uint32_t opened = open(binding->installation, false);
  if (opened == G2_NOT_FOUND) return finish(G2_OK);
  if (opened != G2_OK) return finish(opened);
  diag_.phase = kPhaseEnumerate;
  // The same user's active row with the next generation after the cursor.
  std::lock_guard guard(mutex_);
  std::size_t found = admission::kRows;
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    const auto& b = state_.selections[i].binding;
    if (!rows_[i].active || b.descriptor != binding->descriptor ||
        b.selection <= binding->selection) {
      continue;
    }
    if (found == admission::kRows || b.selection < state_.selections[found].binding.selection) {
      found = i;
    }
  }
  if (found == admission::kRows) return finish(G2_OK);
  // The row's stored header, with this request's id and action, the current authorization and
  // no blobs.
  AdmissionHeader next = rows_[found].record.header();
  next.request_id = diag_.request;
  next.action = admission::kRetirement;
  next.authorization = state_.selections[found].authorization;
  next.application_bytes = 0;
  next.descriptor_bytes = 0;
  out.next = next;
  return finish(G2_OK);
}

bool AdmissionCoordinator::unload_shape(ByteView request, std::uint32_t action) const {
  if (request.size() != kAdmissionHeaderBytes || !admission::request_binding(request)) {
    return false;
  }
  const AdmissionHeader h = read_admission_header(request)->header;
  return h.action == action && h.lease_ms == 0 && h.application_bytes == 0 &&
         h.descriptor_bytes == 0 && (action != admission::kUnloadStatus || h.authorization == 0);
}

std::uint32_t AdmissionCoordinator::unload_read(ByteView request, std::uint32_t action) {
  {
    std::lock_guard guard(mutex_);
    if (!owner_) return unload_shape(request, action) ? G2_OK : G2_NOT_VERIFIED;
  }
  begin(request);
  diag_.phase = kPhaseControl;
  std::uint32_t answer = G2_OK;
  if (!unload_shape(request, action)) {
    answer = fail(admission_step::G2A_KIND_PREFILTER, kStepControlShape, kNoPlace, 3, 0);
  } else if (action == admission::kUnloadStatus) {
    // The status reads the owner's counts, so it keeps the installation comparison; the
    // refusal read must be able to explain exactly such a mismatch.
    const Id16 installation = read_admission_header(request)->header.installation;
    std::lock_guard guard(mutex_);
    const bool bound = std::any_of(installation_.begin(), installation_.end(),
                                   [](std::uint8_t b) { return b != 0; });
    if (bound && installation_ != installation) {
      answer = fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepOpenInstallationMismatch, kNoPlace,
                    0, 0);
    }
  }
  report(kEntryControl, action, answer);
  return answer;
}

void AdmissionCoordinator::unload_counts(std::uint32_t& established, std::uint32_t& pending) const {
  established = pending = 0;
  std::lock_guard guard(mutex_);
  if (!owner_) return;
  for (const auto& r : state_.receipts) {
    if (r.sequence == 0) continue;
    if (r.established == admission::kAssociated || r.established == admission::kClosedAssociated) {
      ++established;
    } else if (r.established == admission::kAssociating) {
      ++pending;
    }
  }
}

std::uint32_t AdmissionCoordinator::unload_status(ByteView request, const Id16& driver,
                                                  std::array<std::uint8_t, 64>& out) {
  out.fill(0);
  std::lock_guard writer(writer_);
  if (unload_read(request, admission::kUnloadStatus) != G2_OK) return G2_NOT_VERIFIED;
  UnloadStatus status;
  status.request_id = read_admission_header(request)->header.request_id;
  unload_counts(status.established, status.pending);
  {
    std::lock_guard guard(mutex_);
    if (owner_) {
      status.receipts = static_cast<std::uint32_t>(
          std::count_if(state_.receipts.begin(), state_.receipts.end(),
                        [](const admission::Receipt& r) { return r.sequence != 0; }));
      status.created = static_cast<std::uint32_t>(
          std::count_if(created_.begin(), created_.end(), [](std::uint64_t p) { return p != 0; }));
      status.removing = removing_ ? 1 : 0;
      status.active_rows = static_cast<std::uint32_t>(
          std::count_if(rows_.begin(), rows_.end(), [](const Row& row) { return row.active; }));
      status.operational = operational_ ? 1 : 0;
    }
  }
  status.capabilities = kBuildCapabilities;
  status.driver = driver;
  const Bytes answer = encode(status);
  std::copy(answer.begin(), answer.end(), out.begin());
  return G2_OK;
}

std::uint32_t AdmissionCoordinator::read_refusals(ByteView request, const Id16& driver,
                                                  std::array<std::uint8_t, 2112>& out) {
  out.fill(0);
  std::lock_guard writer(writer_);
  if (unload_read(request, admission::kRefusals) != G2_OK) return G2_NOT_VERIFIED;
  const AdmissionHeader header = read_admission_header(request)->header;
  // The request's authorization word carries the cursor: the last sequence already read.
  const std::uint64_t cursor = header.authorization;
  RefusalList list;
  list.request_id = header.request_id;
  list.driver = driver;
  {
    std::lock_guard guard(ring_mutex_);
    list.total = ring_total_;
    if (cursor < list.total) {
      list.first = std::max<std::uint64_t>(
          list.total > kRingEntries ? list.total - kRingEntries + 1 : 1, cursor + 1);
      for (std::uint64_t seq = list.first; seq <= list.total && list.count < kRingEntries;
           ++seq, ++list.count) {
        const AdmissionRefusal& e = ring_[(seq - 1) % kRingEntries];
        list.entries[list.count] = AdmissionRefusalEntry{
            e.seq,    e.request, e.tick,   e.step,  e.status, e.observed,
            e.expected, e.entry, e.action, e.kind, e.where,  e.state};
      }
    }
  }
  static_assert(kRingEntries == kRefusalListEntries);
  const Bytes answer = encode(list);
  std::copy(answer.begin(), answer.end(), out.begin());
  return G2_OK;
}

void AdmissionCoordinator::attach(const void* coordinator, RouteQuery query) {
  std::lock_guard guard(mutex_);
  if (owner_ && attached_ == nullptr) {
    attached_ = coordinator;
    query_ = std::move(query);
  }
}

void AdmissionCoordinator::detach(const void* coordinator) {
  std::unique_lock guard(mutex_);
  if (coordinator == nullptr || attached_ != coordinator) return;
  attached_ = nullptr;
  query_ = nullptr;
  queries_done_.wait(guard, [&] { return queries_running_ == 0; });
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    rows_[i].verified = false;
    admission::revoke(state_.selections[i]);
  }
}

void AdmissionCoordinator::fence_owner(const void* coordinator) {
  std::lock_guard guard(mutex_);
  if (coordinator == nullptr || attached_ != coordinator) return;
  for (auto& selection : state_.selections) admission::revoke(selection);
}

void AdmissionCoordinator::owner_drained(const void* coordinator) {
  std::lock_guard guard(mutex_);
  for (auto& row : rows_) {
    if (row.last_owner != coordinator) continue;
    row.last_scope = {};
    row.last_owner = nullptr;
  }
}

std::uint32_t AdmissionCoordinator::route_published(std::uint64_t scope, const Bytes32& application,
                                                    const Bytes32& descriptor, const Id16& account,
                                                    std::uint64_t selection_generation,
                                                    std::uint64_t until, std::uint32_t family,
                                                    std::uint64_t now) {
  if (scope == 0 || (family != 4 && family != 6)) return G2_NOT_VERIFIED;
  const std::size_t f = family_slot(family);
  std::lock_guard writer(writer_);
  std::lock_guard guard(mutex_);
  // The verified row of this selection.
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    admission::Selection& selection = state_.selections[i];
    Row& row = rows_[i];
    const auto& b = selection.binding;
    if (!row.verified || b.selection != selection_generation || b.application != application ||
        b.descriptor != descriptor || b.account != account) {
      continue;
    }
    if (!owner_ || attached_ == nullptr ||
        (row.last_owner != nullptr && row.last_owner != attached_) ||
        (row.last_scope[f] != 0 && row.last_scope[f] != scope) || row.last_scope[1 - f] == scope) {
      return G2_NOT_VERIFIED;
    }
    const std::uint32_t granted =
        admission::authorize(selection, selection.binding, admission::kRouted,
                             selection.authorization, now, until, scope, family);
    if (granted != G2_OK) return G2_NOT_VERIFIED;
    row.last_scope[f] = scope;
    row.last_owner = attached_;
    return G2_OK;
  }
  return G2_NOT_VERIFIED;
}

void AdmissionCoordinator::revoke_scope(std::uint64_t scope) {
  if (scope == 0) return;
  std::lock_guard guard(mutex_);
  for (auto& selection : state_.selections) admission::revoke_scope(selection, scope);
}

void AdmissionCoordinator::scope_drained(std::uint64_t scope) {
  if (scope == 0) return;
  std::lock_guard guard(mutex_);
  for (auto& row : rows_) {
    for (auto& last : row.last_scope) {
      if (last == scope) last = 0;
    }
    if (!barrier(row)) row.last_owner = nullptr;
  }
}

std::uint32_t AdmissionCoordinator::ready(std::uint64_t scope, std::uint64_t now) const {
  if (scope == 0) return G2_NOT_VERIFIED;
  std::lock_guard guard(mutex_);
  if (!owner_ || attached_ == nullptr) return G2_NOT_VERIFIED;
  for (const auto& selection : state_.selections) {
    for (std::size_t f = 0; f < 2; ++f) {
      if (selection.scope[f] == scope && selection.effective &&
          selection.mode == admission::kRouted && now < selection.route_until[f]) {
        return G2_OK;
      }
    }
  }
  return G2_NOT_VERIFIED;
}

// ---- The admission callouts -----------------------------------------------------------------

std::size_t AdmissionCoordinator::ga_resolve(const filtering::Filter& filter,
                                             std::uint32_t& role) const {
  for (std::size_t i = 0; i < admission::kRows; ++i) {
    for (std::uint32_t r = 0; r < admission::kRoles; ++r) {
      const auto wanted = r < 2 ? filtering::ActionType::callout_unknown
                                : filtering::ActionType::callout_inspection;
      if (rows_[i].filters[r] != 0 && rows_[i].filters[r] == filter.filter_id &&
          filter.callout == admission::ga_key(r, 0, false) &&
          filter.raw_context == state_.selections[i].binding.selection && filter.action == wanted) {
        role = r;
        return i;
      }
    }
  }
  return admission::kRows;
}

bool AdmissionCoordinator::ga_enforcing_locked(std::size_t row, std::uint64_t now) const {
  if (row >= admission::kRows || !owner_ || !operational_) return false;
  const admission::Selection& s = state_.selections[row];
  if (!s.effective) return false;
  if (s.mode == admission::kRouted) {
    // The grace covers the route coordinator's expiry period; inside it the lease itself has
    // expired, so the connect is vetoed, not waved through.
    return attached_ != nullptr && (s.scope[0] != 0 || s.scope[1] != 0) && now < s.until + 1000;
  }
  return s.mode == admission::kDirect && now < s.until;
}

filtering::CalloutDecision AdmissionCoordinator::ga_classify(const filtering::ClassifyValues& v,
                                                             const filtering::Filter& filter) {
  using Kind = filtering::CalloutDecision::Kind;
  filtering::CalloutDecision pass;  // the next filter decides
  filtering::CalloutDecision veto;
  veto.kind = Kind::block;
  const std::uint32_t layer_role = admission::ga_layer_role(v.layer);
  const bool observation = layer_role >= 2;
  const std::uint64_t now = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
  std::unique_lock guard(mutex_);
  // Only an owned coordinator's filter of this layer is admitted.
  if (!owner_) return pass;
  std::uint32_t role = 0;
  const std::size_t row = ga_resolve(filter, role);
  if (row == admission::kRows || role != layer_role) return pass;
  if (role >= 4) {
    if (v.endpoint_id != 0) admission::close_endpoint(state_, v.endpoint_id, 0);
    return pass;
  }
  // A connect already blocked stays blocked, whoever blocked it.
  if (v.action == filtering::kActionBlock) return pass;
  // Not enforced: no veto, no receipt.
  if (!ga_enforcing_locked(row, now)) return pass;
  const auto refuse = [&] { return observation ? pass : veto; };
  // The endpoint as the layer shows it.
  admission::Endpoint endpoint;
  endpoint.endpoint = v.endpoint_id;
  endpoint.protocol = v.protocol;
  endpoint.flow = v.flow_handle;
  endpoint.tuple.family = role % 2 == 0 ? 4 : 6;
  endpoint.tuple.local = v.local;
  endpoint.tuple.remote = v.remote;
  endpoint.tuple.local_port = v.local_port;
  endpoint.tuple.remote_port = v.remote_port;
  endpoint.tuple.compartment = v.compartment;
  if (v.endpoint_id == 0 || v.remote_port == 0 || v.process_id == 0 ||
      (v.protocol != admission::kTcp && v.protocol != admission::kUdp)) {
    return refuse();
  }
  // Only a process seen created can hold a receipt.
  const std::uint64_t process =
      std::find(created_.begin(), created_.end(), v.process_id) != created_.end() ? v.process_id
                                                                                  : 0;
  endpoint.process = process;
  // The connect must be of the selected application itself.
  const ByteView app = rows_[row].record.app();
  if (!std::equal(app.begin(), app.end(), v.app_id.begin(), v.app_id.end())) return refuse();
  // The flow-established roles only attach the receipt's sequence to the flow.
  if (observation) {
    if (process != 0) ga_flow_established(v, row, role, endpoint, now, guard);
    return pass;
  }
  // 10a-b. What the route layers leave direct.
  const bool redirected = (v.flags & filtering::kConditionFlagIsConnectionRedirected) != 0;
  const bool reauthorize = (v.flags & filtering::kConditionFlagIsReauthorize) != 0;
  if (admission::native_ipv6_direct(state_, row, endpoint, redirected) ||
      admission::local_exempt(state_, row, endpoint, redirected, now)) {
    return pass;
  }
  if (reauthorize && admission::reauthorized_unreceipted(state_, endpoint, true)) return pass;
  // 10c-d. The route query runs without the lock; what it was asked about is checked again.
  const admission::Selection before = state_.selections[row];
  const std::uint64_t scope = before.scope[role];
  std::uint32_t answer = G2_NOT_VERIFIED;
  if (query_ && scope != 0) {
    const RouteQuery query = query_;
    ++queries_running_;
    guard.unlock();
    answer = query(scope, v);
    guard.lock();
    if (--queries_running_ == 0) queries_done_.notify_all();
  }
  const bool routed = answer == G2_OK;
  const bool declined = answer == G2A_ROUTE_DECLINED;
  const admission::Selection& after = state_.selections[row];
  std::uint32_t result = G2_NOT_VERIFIED;
  const bool live = process == 0 ||
                    std::find(created_.begin(), created_.end(), process) != created_.end();
  if (live && owner_ && operational_ && after.effective && after.binding == before.binding &&
      after.authorization == before.authorization && after.mode == before.mode &&
      after.scope == before.scope && after.until == before.until) {
    // A process the driver did not see created holds no receipt, but is admitted wherever
    // a receipted connect would be.
    std::uint64_t receipt = 0;
    result = process != 0
                 ? admission::admit(state_, row, endpoint, reauthorize, routed, now, receipt)
                 : admission::admit_unbound(state_, row, endpoint, reauthorize, routed, now);
  }
  // Authority lost during this classify, or declined by the coordinator: not routing.
  if (result != G2_OK && (declined || !ga_enforcing_locked(row, now))) result = G2_OK;
  return result == G2_OK ? pass : veto;
}

std::uint32_t AdmissionCoordinator::ga_notify(filtering::NotifyType type,
                                              const filtering::Filter& filter) {
  std::lock_guard guard(mutex_);
  if (!owner_) return status::STATUS_ACCESS_DENIED;
  if (type == filtering::NotifyType::delete_filter) {
    // A selection filter deleted behind the driver's back ends that row's authority at once.
    std::uint32_t role = 0;
    const std::size_t row = ga_resolve(filter, role);
    if (row != admission::kRows) {
      state_.selections[row].effective = false;
      admission::revoke(state_.selections[row]);
    }
  }
  return status::STATUS_SUCCESS;
}

void AdmissionCoordinator::process_create(std::uint64_t pid) {
  std::lock_guard guard(mutex_);
  if (!owner_ || pid == 0 || removing_) return;
  if (std::find(created_.begin(), created_.end(), pid) != created_.end()) return;
  // With every slot in use the process is not recorded: its connects are judged as unbound.
  const auto free_slot = std::find(created_.begin(), created_.end(), 0);
  if (free_slot != created_.end()) *free_slot = pid;
}

void AdmissionCoordinator::process_exit(std::uint64_t pid) {
  std::lock_guard guard(mutex_);
  if (!owner_ || pid == 0) return;
  const auto slot = std::find(created_.begin(), created_.end(), pid);
  if (slot == created_.end()) return;
  *slot = 0;
  admission::close_process(state_, pid);
}

void AdmissionCoordinator::ga_delete(filtering::Layer layer, std::uint32_t callout_id,
                                     std::uint64_t context) {
  std::lock_guard guard(mutex_);
  if (!owner_ || context == 0) return;
  const bool ours = (layer == admission::ga_layer(2) && callout_id == callout_ids_[2]) ||
                    (layer == admission::ga_layer(3) && callout_id == callout_ids_[3]);
  if (!ours) return;
  for (auto& receipt : state_.receipts) {
    if (receipt.sequence == context) receipt = admission::Receipt{};
  }
}

void AdmissionCoordinator::ga_flow_established(const filtering::ClassifyValues& v,
                                               std::size_t row, std::uint32_t role,
                                               admission::Endpoint endpoint, std::uint64_t now,
                                               std::unique_lock<std::mutex>& guard) {
  // a-c. The live, not yet associated receipt of this endpoint, still matching its row.
  const admission::Selection& selection = state_.selections[row];
  const auto still_matches = [&](const admission::Receipt& r) {
    return r.selection == selection.binding.selection &&
           r.authorization == admission::lease_authorization(selection, endpoint) &&
           r.mode == selection.mode && now < admission::lease_until(selection, endpoint);
  };
  admission::Receipt* receipt = nullptr;
  for (auto& r : state_.receipts) {
    if (r.live() && admission::same_endpoint(r.key, endpoint) && r.key.process == endpoint.process) {
      receipt = &r;
    }
  }
  if (receipt == nullptr || endpoint.flow == 0 || receipt->established != admission::kMinted ||
      !still_matches(*receipt)) {
    return;
  }
  receipt->key.flow = endpoint.flow;
  receipt->established = admission::kAssociating;
  const std::uint64_t sequence = receipt->sequence;
  const std::uint32_t callout = callout_ids_[role];
  // d. The association calls the engine, which must not wait on the tables' lock.
  guard.unlock();
  const std::uint32_t associated =
      kernel_.wfp.flow_associate_context(endpoint.flow, v.layer, callout, sequence);
  guard.lock();
  // e.
  for (auto& r : state_.receipts) {
    if (r.sequence != sequence || r.key.flow != endpoint.flow) continue;
    if (associated != 0) {
      r = admission::Receipt{};
    } else if (!r.closed && owner_ && operational_ && !removing_ && selection.effective &&
               std::find(created_.begin(), created_.end(), endpoint.process) != created_.end() &&
               still_matches(r)) {
      r.established = admission::kAssociated;
    } else {
      // The context stays attached until the engine deletes it.
      r.closed = true;
      r.established = admission::kClosedAssociated;
    }
  }
}

// ---- Removal and the recovery tool's observations ----------------------------------------

std::uint32_t AdmissionCoordinator::remove(const Id16& installation) {
  std::lock_guard writer(writer_);
  begin({});
  diag_.phase = kPhaseRemove;
  CallReport reported{*this, kEntryRemove, 0};
  const auto finish = [&](std::uint32_t result) {
    cleanup_ = false;
    reported.result = result;
    return result;
  };
  {
    std::lock_guard guard(mutex_);
    if (!owner_) return finish(G2_NOT_VERIFIED);
    // An owner that never bound an installation accepts any, so an orphaned namespace can go.
    const bool bound = std::any_of(installation_.begin(), installation_.end(),
                                   [](std::uint8_t b) { return b != 0; });
    if (bound && installation_ != installation) {
      return finish(fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepRemoveInstallationMismatch,
                         kNoPlace, 0, 0));
    }
    operational_ = false;
    for (auto& selection : state_.selections) admission::revoke(selection);
  }
  cleanup_ = true;
  const std::uint32_t opened = open(installation, false);
  diag_.phase = kPhaseRemove;
  // Nothing installed: nothing with the admission keys may be left either.
  const std::uint32_t removed = opened == G2_NOT_FOUND ? remove_absent()
                                : opened != G2_OK      ? opened
                                                       : remove_namespace();
  if (removed != G2_OK) return finish(removed);
  {
    std::lock_guard guard(mutex_);
    removing_ = true;
    installation_ = installation;
    for (auto& row : rows_) row = Row{};
    for (auto& selection : state_.selections) selection = admission::Selection{};
  }
  const std::uint32_t drained = removed_drain();
  if (drained == G2_OK) {
    std::lock_guard guard(mutex_);
    removal_completed_ = true;
  }
  return finish(drained);
}

std::uint32_t AdmissionCoordinator::remove_absent() {
  if (kernel_.wfp.sublayer(admission::kSublayer)) {
    return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepRemoveAbsentSublayer, kNoPlace, 1, 0);
  }
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    if (kernel_.wfp.callout(admission::ga_key(role, 0, false))) {
      return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepRemoveAbsentCallout, role, 1, 0);
    }
  }
  return G2_OK;
}

std::uint32_t AdmissionCoordinator::remove_namespace() {
  std::vector<std::pair<admission::SelectionRecord, bool>> records;  // with whether live
  {
    std::lock_guard guard(mutex_);
    removing_ = true;
    operational_ = false;
    for (std::size_t i = 0; i < admission::kRows; ++i) {
      state_.selections[i].effective = false;
      admission::revoke(state_.selections[i]);
      if (rows_[i].record.selection != 0) records.push_back({rows_[i].record, rows_[i].active});
    }
  }
  // One transaction: a failed delete leaves the namespace as it was.
  const auto aborted = [&](std::uint32_t step, std::uint32_t where, std::uint32_t status) {
    kernel_.wfp.abort(session_);
    return fail(admission_step::G2A_KIND_CALL_FAILED, step, where, 0, 0, status);
  };
  if (const std::uint32_t s = kernel_.wfp.begin(session_); s != 0) {
    return fail(admission_step::G2A_KIND_CALL_FAILED, kStepRemoveTxnBegin, kNoPlace, 0, 0, s);
  }
  for (const auto& [record, live] : records) {
    for (std::uint32_t role = 0; live && role < admission::kRoles; ++role) {
      const std::uint32_t s = kernel_.wfp.delete_filter_by_key(
          session_, admission::ga_key(role, record.selection, true));
      if (s != 0) return aborted(kStepRemoveFilterDelete, role, s);
    }
  }
  for (const auto& [record, live] : records) {
    if (const std::uint32_t s = kernel_.wfp.delete_provider_context(
            session_, admission::ga_context_key(record.selection));
        s != 0) {
      return aborted(kStepRemoveContextDelete, kNoPlace, s);
    }
  }
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    if (const std::uint32_t s =
            kernel_.wfp.delete_callout(session_, admission::ga_key(role, 0, false));
        s != 0) {
      return aborted(kStepRemoveCalloutDelete, role, s);
    }
  }
  if (const std::uint32_t s = kernel_.wfp.delete_sublayer(session_, admission::kSublayer); s != 0) {
    return aborted(kStepRemoveSublayerDelete, kNoPlace, s);
  }
  if (const std::uint32_t s = kernel_.wfp.delete_provider(session_, admission::kProvider); s != 0) {
    return aborted(kStepRemoveProviderDelete, kNoPlace, s);
  }
  if (const std::uint32_t s = kernel_.wfp.commit(session_); s != 0) {
    return fail(admission_step::G2A_KIND_CALL_FAILED, kStepRemoveCommit, kNoPlace, 0, 0, s);
  }
  if (kernel_.wfp.provider(admission::kProvider)) {
    return fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepRemoveProviderStillPresent, kNoPlace,
                1, 0);
  }
  return G2_OK;
}

std::uint32_t AdmissionCoordinator::removed_drain() {
  diag_.phase = kPhaseRemoveDrain;
  // Every receipt closed; one not associated is freed, an association in flight keeps the
  // drain pending, and an associated flow's context is removed (its flow delete frees the
  // receipt). Removing these observation contexts does not touch the flows themselves.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> contexts;
  bool pending = false;
  {
    std::lock_guard guard(mutex_);
    for (auto& receipt : state_.receipts) {
      if (receipt.sequence == 0) continue;
      receipt.closed = true;
      if (receipt.established == admission::kMinted) {
        receipt = admission::Receipt{};
      } else if (receipt.established == admission::kAssociating) {
        pending = true;
      } else {
        const std::uint32_t role = receipt.key.tuple.family == 6 ? 3 : 2;
        contexts.emplace_back(receipt.sequence, receipt.key.flow, role);
      }
    }
  }
  for (const auto& [sequence, flow, role] : contexts) {
    if (flow != 0 && callout_ids_[role] != 0) {
      kernel_.wfp.flow_remove_context(flow, admission::ga_layer(role), callout_ids_[role]);
    }
  }
  {
    std::lock_guard guard(mutex_);
    for (const auto& context : contexts) {
      const std::uint64_t sequence = std::get<0>(context);
      pending |= std::any_of(state_.receipts.begin(), state_.receipts.end(),
                             [&](const admission::Receipt& r) { return r.sequence == sequence; });
    }
  }
  // An issued removal is not its completion: a later removal retries.
  if (pending) {
    return fail(admission_step::G2A_KIND_STATE_REFUSED, kStepDrainPending, kNoPlace, 0, 0);
  }
  // A callout still registered could call into the driver: the removal is not complete.
  if (const auto failed = unregister_callouts(false)) {
    return fail(admission_step::G2A_KIND_CALL_FAILED, kStepDrainCalloutUnregister, failed->first, 0,
                0, failed->second);
  }
  if (state_subscription_ != 0) kernel_.wfp.unsubscribe_state(state_subscription_);
  state_subscription_ = 0;
  if (session_ != 0) {
    if (const std::uint32_t s = kernel_.wfp.close_session(session_);
        s != 0 && s != filtering::error::kSessionNotFound) {
      return fail(admission_step::G2A_KIND_CALL_FAILED, kStepDrainEngineClose, kNoPlace, 0, 0, s);
    }
  }
  session_ = 0;
  return G2_OK;
}

std::uint32_t AdmissionCoordinator::recovery_verify(const Id16& installation) {
  if (std::all_of(installation.begin(), installation.end(), [](std::uint8_t b) { return b == 0; }) ||
      !kernel_.wfp.running()) {
    return G2_NOT_VERIFIED;
  }
  std::lock_guard writer(writer_);
  begin({});
  diag_.phase = kPhaseRecoveryVerify;
  CallReport reported{*this, kEntryRecoveryVerify, 0};
  const auto finish = [&](std::uint32_t result) {
    reported.result = result;
    return result;
  };
  std::uint32_t busy = 0;
  {
    std::lock_guard guard(mutex_);
    busy |= !removing_ ? 0x1 : 0;
    busy |= !removal_completed_ ? 0x2 : 0;
    busy |= operational_ ? 0x4 : 0;
    busy |= attached_ != nullptr || query_ ? 0x8 : 0;
    busy |= session_ != 0 ? 0x10 : 0;
    busy |= state_subscription_ != 0 ? 0x20 : 0;
    busy |= installation_ != installation ? 0x40 : 0;
    busy |= registered_ ? 0x80 : 0;
    busy |= std::any_of(state_.receipts.begin(), state_.receipts.end(),
                        [](const admission::Receipt& r) { return r.sequence != 0; })
                ? 0x100
                : 0;
  }
  if (busy != 0) {
    return finish(fail(admission_step::G2A_KIND_STATE_REFUSED, kStepVerifyState, kNoPlace, busy, 0));
  }
  const filtering::SessionId session = kernel_.wfp.open_session(false);
  if (session == 0) {
    return finish(fail(admission_step::G2A_KIND_CALL_FAILED, kStepVerifyEngineOpen, kNoPlace, 0, 0,
                       filtering::error::kSessionNotFound));
  }
  // Management reads are not access-filtered here, so not found is conclusive.
  std::uint32_t answer = G2_OK;
  if (kernel_.wfp.provider(admission::kProvider)) {
    answer = fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepVerifyProviderPresent, kNoPlace, 1, 0);
  } else if (kernel_.wfp.sublayer(admission::kSublayer)) {
    answer = fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepVerifySublayerPresent, kNoPlace, 1, 0);
  } else {
    for (std::uint32_t role = 0; role < admission::kRoles && answer == G2_OK; ++role) {
      if (kernel_.wfp.callout(admission::ga_key(role, 0, false))) {
        answer = fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepVerifyCalloutPresent, role, 1, 0);
      }
    }
  }
  // The filtering engine must still run when the check ends.
  if (answer == G2_OK && !kernel_.wfp.running()) {
    answer = fail(admission_step::G2A_KIND_STATE_REFUSED, kStepVerifyBfe, kNoPlace, 0, 1);
  }
  kernel_.wfp.close_session(session);
  return finish(answer);
}

std::uint32_t AdmissionCoordinator::inspect_floor(std::uint64_t& floor) {
  floor = 0;
  if (!kernel_.wfp.running()) return G2_NOT_VERIFIED;
  std::lock_guard writer(writer_);
  begin({});
  diag_.phase = kPhaseInspect;
  CallReport reported{*this, kEntryInspectFloor, 0};
  const auto finish = [&](std::uint32_t result) {
    cleanup_ = false;
    reported.result = result;
    return result;
  };
  // The engine runs and the provider, when present, is ours.
  if (!kernel_.wfp.running()) {
    return finish(fail(admission_step::G2A_KIND_CALL_FAILED, kStepInspectEngineOpen, kNoPlace, 0, 0,
                       filtering::error::kSessionNotFound));
  }
  const auto provider = kernel_.wfp.provider(admission::kProvider);
  if (!provider) return finish(G2_OK);
  if (provider->provider_data.size() != 16) {
    return finish(fail(admission_step::G2A_KIND_VALUE_REFUSED, kStepInspectProviderData, kNoPlace,
                       static_cast<std::uint32_t>(provider->provider_data.size()), 16));
  }
  // The open reconciles the rows; the floor is the highest stored generation.
  Id16 installation{};
  std::copy_n(provider->provider_data.begin(), installation.size(), installation.begin());
  cleanup_ = true;
  if (const std::uint32_t opened = open(installation, false); opened != G2_OK) {
    return finish(G2_NOT_VERIFIED);
  }
  std::lock_guard guard(mutex_);
  for (const auto& selection : state_.selections) {
    floor = std::max(floor, selection.binding.selection);
  }
  return finish(G2_OK);
}

}  // namespace quorvan::driver
