// The owner's stop and drain (see coordinator_owner_drain.hpp).

#include "coordinator_owner_drain.hpp"

#include <algorithm>

#include "admission_coordinator.hpp"
#include "driver/native_codes.hpp"
#include "route_coordinator.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;
using namespace status;

namespace {

// The owner's drain events.
constexpr std::uint16_t kDrainBeginKind = 15;
constexpr std::uint16_t kDrainDoneKind = 16;

}  // namespace

void OwnerDrain::gc_owner_fast() {
  {
    std::lock_guard guard(c_.lock_);
    if (c_.fast_done_) return;
    c_.fast_done_ = true;
    c_.drain_started_ms_ = c_.drain_forced_ms_ = c_.kernel_.interrupt_time_ms();
  }
  c_.stopped_.store(true);
  gc_diag_owner(kDrainBeginKind, result::G2C_OWNER_PENDING);
  c_.expiry_.stop();
  c_.retirement_.stop();
  // The admission side loses the owner's route authority; the UDP module routes no more.
  if (c_.setup_.admission != nullptr) c_.setup_.admission->fence_owner(&c_);
  if (c_.udp_) {
    c_.udp_->fence(0);
    if (c_.filtering_.management_dead_.load()) c_.udp_->management_lost();
  }
  c_.filtering_.gc_unregister();
  c_.store_->stop();
  std::lock_guard guard(c_.lock_);
  c_.lease_.reset();
}

std::uint32_t OwnerDrain::owner_drain() {
  {
    std::lock_guard guard(c_.lock_);
    if (c_.drained_) return result::G2_OK;
  }
  gc_owner_fast();
  const std::uint64_t now = c_.kernel_.interrupt_time_ms();
  // Fast stop closed the session; callouts the engine kept are asked again.
  if (c_.filtering_.registration_parked()) c_.filtering_.gc_unregister();
  // Flows and stream leases end before anything they call into goes; every 10 s their
  // contexts are removed again.
  if (c_.leases_.gc_wait_flows(0, 1000) != result::G2_OK ||
      c_.leases_.gs_wait_scope(0, 1000) != result::G2_OK) {
    bool force = false;
    {
      std::lock_guard guard(c_.lock_);
      if (now - c_.drain_forced_ms_ >= 10000) {
        c_.drain_forced_ms_ = now;
        force = true;
      }
    }
    if (force) c_.leases_.gc_flows_remove(0);
    return result::G2C_OWNER_PENDING;
  }
  std::uint64_t started = 0;
  {
    std::lock_guard guard(c_.lock_);
    started = c_.drain_started_ms_;
  }
  if (now - started < 30000 && c_.filtering_.registration_parked()) {
    return result::G2C_OWNER_PENDING;
  }
  // No request or callback of the owner runs any more.
  c_.requests_.wait_idle();
  if (c_.udp_) {
    if (c_.filtering_.management_dead_.load()) c_.udp_->management_lost();
    c_.udp_.reset();
  }
  if (c_.setup_.admission != nullptr) c_.setup_.admission->owner_drained(&c_);
  gc_diag_owner(kDrainDoneKind, result::G2_OK);
  std::lock_guard guard(c_.lock_);
  c_.lease_.reset();
  c_.drained_ = true;
  return result::G2_OK;
}

void OwnerDrain::gc_diag_owner(std::uint16_t kind, std::uint32_t status) {
  if (!c_.ring_) return;
  DiagnosticEvent event;
  event.kind = kind;
  event.native_ms = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  event.status = status;
  c_.ring_->record(event);
}

}  // namespace quorvan::driver
