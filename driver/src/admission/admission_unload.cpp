// Unload's quiescence: every selection revoked, then passes until nothing that could call into
// the driver is held, each refusal noted; only the management session is abandoned past the
// deadline.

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

// Runs one teardown pass and returns the mask of what is still held, 0 once nothing is. Receipts
// and their flow contexts go first, then the callouts, then the session. Before the deadline, one
// associated receipt that outlives its context removal gives 0x1A: the context (0x2) keeps the
// callouts registered (0x8), and they keep the session open (0x10). mutex_ is taken twice in here,
// so the caller must not hold it.
std::uint32_t AdmissionUnload::unload_step(std::uint32_t& close_status, bool forced,
                                           std::uint32_t& stale_roles) {
  // 0x1, the subscription, is never held: the engine's unsubscription cannot fail.
  constexpr std::uint32_t kHeldContext = 0x2, kHeldAssociating = 0x4, kHeldRegistration = 0x8,
                          kHeldEngine = 0x10;
  std::uint32_t held = 0;
  if (t_.state_subscription_ != 0) t_.kernel_.wfp.unsubscribe_state(t_.state_subscription_);
  t_.state_subscription_ = 0;
  // Receipts whose flow context the last pass found stale go now.
  std::array<bool, admission::kRoles> role_held{};
  // Copies of sequence, flow and role, so the engine calls below run with mutex_ released.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> contexts;
  {
    std::lock_guard guard(t_.mutex_);
    for (auto& receipt : t_.state_.receipts) {
      if (receipt.sequence == 0) continue;
      const std::uint32_t role = receipt.key.tuple.family == 6 ? 3 : 2;
      receipt.closed = true;
      // A minted receipt is freed without any engine call, and so is one whose role the last pass
      // put in stale_roles: an IPv6 receipt has role 3 and goes on bit 0x8.
      if (receipt.established == admission::kMinted || (stale_roles & (1u << role)) != 0) {
        receipt = admission::Receipt{};
      } else if (receipt.established == admission::kAssociating) {
        // An association still under way is left to settle. It blocks every unregistration below,
        // even past the deadline.
        held |= kHeldAssociating;
      } else {
        contexts.emplace_back(receipt.sequence, receipt.key.flow, role);
      }
    }
  }
  stale_roles = 0;
  for (const auto& [sequence, flow, role] : contexts) {
    if (flow != 0 && t_.callout_ids_[role] != 0) {
      t_.kernel_.wfp.flow_remove_context(flow, admission::ga_layer(role), t_.callout_ids_[role]);
    }
  }
  {
    std::lock_guard guard(t_.mutex_);
    for (const auto& [sequence, flow, role] : contexts) {
      for (auto& receipt : t_.state_.receipts) {
        // The lock was released in between, so receipts are found again by sequence: one freed
        // meanwhile no longer matches and is not counted as held. Free slots cannot match, since
        // zero sequences were skipped above.
        if (receipt.sequence != sequence) continue;
        // No context can exist without both a flow and the role's registration.
        if (flow == 0 || t_.callout_ids_[role] == 0) {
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
    if (t_.callout_ids_[role] == 0) continue;
    // Before the deadline a single held context keeps all roles registered, not just its own. Once
    // forced, contexts no longer stop the attempt and the engine's answer decides.
    if ((held & kHeldAssociating) != 0 || ((held & kHeldContext) != 0 && !forced)) {
      held |= kHeldRegistration;
      any_registered = true;
      continue;
    }
    const std::uint32_t status =
        t_.kernel_.wfp.unregister_callout(admission::ga_key(role, 0, false));
    // A callout the engine no longer knows counts as gone. Clearing its id also lets the next pass
    // free that role's remaining receipts.
    if (status == filtering::error::kSuccess || status == filtering::error::kCalloutNotFound) {
      t_.callout_ids_[role] = 0;
      // The engine lets a callout go only when none of its contexts is really attached: the
      // receipts it still counted held were stale.
      if (role_held[role] && status == filtering::error::kSuccess) stale_roles |= 1u << role;
    } else {
      held |= kHeldRegistration;
      any_registered = true;
    }
  }
  t_.registered_ = any_registered;
  if (t_.session_ != 0) {
    // The session is closed only after the last callout is gone; until then it is reported as held
    // without being tried.
    if ((held & kHeldRegistration) != 0) {
      held |= kHeldEngine;
    } else if (const std::uint32_t status = t_.kernel_.wfp.close_session(t_.session_);
               status == filtering::error::kSuccess ||
               status == filtering::error::kSessionNotFound) {
      t_.session_ = 0;
    } else {
      // Set only by a failed close, so the caller can report the reason if it later gives the
      // session up.
      close_status = status;
      held |= kHeldEngine;
    }
  }
  return held;
}

// Fences all authority, then repeats unload_step() until it returns 0 or only the session refuses
// to go. writer_ stays held throughout, so work that needs it waits for the whole teardown.
// Without an owner it returns at once, which makes a second call harmless.
void AdmissionUnload::unload_quiesce() {
  constexpr std::uint32_t kUnloadPolls = 300;
  constexpr std::uint32_t kCloseRetries = 10;
  std::lock_guard writer(t_.writer_);
  {
    std::lock_guard guard(t_.mutex_);
    if (!t_.owner_) return;
    t_.operational_ = false;
    t_.removing_ = true;
    for (auto& selection : t_.state_.selections) admission::revoke(selection);
    for (auto& row : t_.rows_) row.verified = false;
  }
  // The waits pass in the kernel's time; the deadline is counted in passes.
  std::uint32_t passes = 0;
  std::uint32_t only_engine = 0;
  std::uint32_t stale_roles = 0;
  bool stale_noted = false;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t trace_at_s = 30;
  for (;;) {
    // The first 300 passes are ordinary. From then on each pass is forced, and passes stays at
    // 300.
    const bool forced = passes >= kUnloadPolls;
    std::uint32_t close_status = 0;
    const std::uint32_t held = unload_step(close_status, forced, stale_roles);
    if (held == 0) break;
    std::uint32_t established = 0, pending = 0;
    unload_counts(established, pending);
    // a.
    if (stale_roles != 0 && !stale_noted) {
      stale_noted = true;
      refusals_.unload_refusal(admission_step::G2A_KIND_STATE_REFUSED,
                               admission_step::G2A_STEP_UNLOAD_STALE_CONTEXT, stale_roles,
                               established);
    }
    // b. Only the session is left, which nothing calls back through: given up.
    if (forced) {
      // Counts consecutive forced passes where the engine session (0x10) is the only thing held;
      // anything else held starts the count again. A callout that stays registered therefore keeps
      // the loop running without limit.
      only_engine = held == 0x10 ? only_engine + 1 : 0;
      if (only_engine >= kCloseRetries) {
        refusals_.unload_refusal(admission_step::G2A_KIND_CALL_FAILED,
                                 admission_step::G2A_STEP_UNLOAD_MANAGEMENT_ABANDONED, 0, 0,
                                 close_status);
        t_.kernel_.wfp.abort(t_.session_);
        t_.session_ = 0;
        break;
      }
    }
    // c.
    if (!forced) {
      ++passes;
      // True once, on the 300th pass, so the deadline is noted a single time.
      if (passes == kUnloadPolls) {
        refusals_.unload_refusal(admission_step::G2A_KIND_STATE_REFUSED,
                                 admission_step::G2A_STEP_UNLOAD_DEADLINE, established, pending);
      }
    }
    // 300 waits of 100 ms put the deadline at 30 s. Forced passes then wait 1 s each, so the
    // tenth, the earliest that can abandon the session, comes after 39 s of waiting.
    const std::uint32_t wait_ms = forced ? 1000 : 100;
    t_.kernel_.delay_ms(wait_ms);
    elapsed_ms += wait_ms;
    // d.
    if (elapsed_ms / 1000 >= trace_at_s) {
      char line[128];
      std::snprintf(line, sizeof line,
                    "Quorvan Gen2: unload quiesce still waiting after %lu s (held 0x%lx)\n",
                    static_cast<unsigned long>(elapsed_ms / 1000),
                    static_cast<unsigned long>(held));
      t_.kernel_.debug_print(line);
      // Doubling spaces the traces out: 30 s, 60 s, 120 s, 240 s.
      trace_at_s *= 2;
    }
  }
  // Nothing can call into the driver any more.
  std::lock_guard guard(t_.mutex_);
  t_.created_.fill(0);
  t_.owner_ = false;
}

// Takes mutex_ itself, so call it without the lock. Minted receipts fall in neither count, and
// without an owner both are 0.
void AdmissionUnload::unload_counts(std::uint32_t& established, std::uint32_t& pending) const {
  established = pending = 0;
  std::lock_guard guard(t_.mutex_);
  if (!t_.owner_) return;
  for (const auto& r : t_.state_.receipts) {
    if (r.sequence == 0) continue;
    if (r.established == admission::kAssociated || r.established == admission::kClosedAssociated) {
      ++established;
    } else if (r.established == admission::kAssociating) {
      ++pending;
    }
  }
}

}  // namespace quorvan::driver
