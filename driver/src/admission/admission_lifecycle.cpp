// The admission owner's start and shutdown: the six callouts registered with the engine's state
// subscription, the legacy filter rewrite, and the callouts unregistered at the end.

#include "admission_coordinator.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>

#include "admission_requests.hpp"
#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::driver {

using namespace admission_detail;
using namespace result;

std::uint32_t AdmissionLifecycle::initialize() {
  {
    std::lock_guard guard(t_.mutex_);
    if (t_.owner_) return result::G2_NOT_VERIFIED;
  }
  // The callouts exist at runtime whether or not their management objects do; the engine asks
  // them only for filters that name them.
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    const auto notify = [this](filtering::NotifyType type, const filtering::Filter& f) {
      return callouts_.ga_notify(type, f);
    };
    const auto classify = [this](const filtering::ClassifyValues& v, const filtering::Filter& f) {
      return callouts_.ga_classify(v, f);
    };
    // Only the flow-established roles associate flow contexts.
    filtering::FlowDelete flow_delete;
    if (role == 2 || role == 3) {
      flow_delete = [this](filtering::Layer layer, std::uint32_t id, std::uint64_t context) {
        callouts_.ga_delete(layer, id, context);
      };
    }
    if (t_.kernel_.wfp.register_callout(admission::ga_key(role, 0, false), notify,
                                        &t_.callout_ids_[role], classify, flow_delete) != 0) {
      for (std::uint32_t done = 0; done < role; ++done) {
        t_.kernel_.wfp.unregister_callout(admission::ga_key(done, 0, false));
      }
      return result::G2_NOT_VERIFIED;
    }
  }
  t_.registered_ = true;
  // Any change of the engine's state leaves the owner to reconcile again.
  t_.state_subscription_ = t_.kernel_.wfp.subscribe_state([this](bool) {
    std::lock_guard guard(t_.mutex_);
    t_.operational_ = false;
    if (t_.bfe_epoch_ != std::numeric_limits<std::uint64_t>::max()) ++t_.bfe_epoch_;
    // Not even a change to running is trusted: nothing is enforced or routed on what was
    // verified before it, until the next open reconciles from scratch.
    for (std::size_t i = 0; i < admission::kRows; ++i) {
      t_.rows_[i].verified = false;
      t_.state_.selections[i].effective = false;
      admission::revoke(t_.state_.selections[i]);
    }
  });
  {
    std::lock_guard guard(t_.mutex_);
    t_.owner_ = true;
  }
  // Earlier versions' connect filters are rewritten at once when something is installed; a
  // failure never fails the load, and reconcile tries again.
  if (t_.kernel_.wfp.running()) {
    std::lock_guard writer(t_.writer_);
    if (!t_.kernel_.wfp.provider(admission::kProvider)) {
      t_.legacy_done_ = true;
    } else if (const filtering::SessionId session = t_.kernel_.wfp.open_session(false);
               session != 0) {
      legacy_pass(session);
      t_.kernel_.wfp.close_session(session);
    }
  }
  return result::G2_OK;
}

void AdmissionLifecycle::legacy_pass(filtering::SessionId session) {
  std::uint32_t rewritten = 0;
  if (const auto refused = admission::ga_legacy_rewrite(t_.kernel_.wfp, session, rewritten)) {
    AdmissionRefusal e;
    e.request = t_.diag_.request;
    e.entry = kEntryLegacy;
    e.kind = refused->kind;
    e.step = kStepLegacyRewrite;
    e.status = refused->status;
    e.where = kPhaseLegacy << 16 | kNoPlace;
    e.observed = refused->sub_step;
    e.expected = refused->found;
    refusals_.ring_write(e);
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
    words[12] = refusals_.state_bits();
    words[13] = result::G2_NOT_VERIFIED | 1u << 16;
    refusals_.emit(words);
    return;
  }
  t_.legacy_done_ = true;
  if (rewritten != 0) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "Quorvan Gen2: %lu legacy admission filter(s) rewritten to "
                  "PERMIT_IF_CALLOUT_UNREGISTERED\n",
                  static_cast<unsigned long>(rewritten));
    t_.kernel_.debug_print(line);
  }
}

void AdmissionLifecycle::shutdown() {
  {
    std::lock_guard guard(t_.mutex_);
    t_.owner_ = false;
    t_.operational_ = false;
    t_.removing_ = true;
  }
  if (t_.state_subscription_ != 0) t_.kernel_.wfp.unsubscribe_state(t_.state_subscription_);
  t_.state_subscription_ = 0;
  (void)unregister_callouts(true);
  std::lock_guard writer(t_.writer_);
  // Returning while the engine can still call in would let it run in an unloaded image, so every
  // release is tried again after a pause until it holds.
  while (t_.session_ != 0) {
    const std::uint32_t s = t_.kernel_.wfp.close_session(t_.session_);
    if (s == 0 || s == filtering::error::kSessionNotFound) break;
    t_.kernel_.delay_ms(10);
  }
  t_.session_ = 0;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> AdmissionLifecycle::unregister_callouts(
    bool until_done) {
  if (!t_.registered_) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> failed;
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    if (t_.callout_ids_[role] == 0) continue;
    for (;;) {
      const std::uint32_t s = t_.kernel_.wfp.unregister_callout(admission::ga_key(role, 0, false));
      if (s == 0 || s == filtering::error::kCalloutNotFound) {
        t_.callout_ids_[role] = 0;
        break;
      }
      if (!until_done) {
        if (!failed) failed = std::pair{role, s};
        break;
      }
      t_.kernel_.delay_ms(10);
    }
  }
  t_.registered_ = failed.has_value();
  return failed;
}

}  // namespace quorvan::driver
