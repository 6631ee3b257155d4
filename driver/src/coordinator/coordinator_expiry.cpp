#include <algorithm>
#include <chrono>

#include "coordinator_expiry.hpp"

#include "admission_coordinator.hpp"
#include "endpoint_engine.hpp"
#include "route_coordinator.hpp"
#include "udp_module.hpp"
#include "platform/security/system_random.hpp"

namespace quorvan::driver {

using namespace result;

namespace {
constexpr auto kPeriod = std::chrono::milliseconds(100);
constexpr std::uint64_t kUnbackedGraceMs = 5000;
constexpr std::size_t kMostExpiredPerPass = 64;
}  // namespace

std::uint32_t ExpiryThread::start(std::function<void()> pass) {
  std::lock_guard guard(lock_);
  if (thread_.joinable()) return G2_CONFLICT;
  if (stopping_) return G2_NOT_VERIFIED;
  thread_ = std::thread([this, pass = std::move(pass)] {
    std::unique_lock wait(lock_);
    while (!stopping_) {
      changed_.wait_for(wait, kPeriod, [&] { return stopping_; });
      if (stopping_) break;
      wait.unlock();
      pass();
      wait.lock();
      ++passes_;
      changed_.notify_all();
    }
  });
  return G2_OK;
}

bool ExpiryThread::wait_passes(std::uint64_t count, std::uint64_t timeout_ms) const {
  std::unique_lock guard(lock_);
  const std::uint64_t until = passes_ + count;
  return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
    return stopping_ || passes_ >= until;
  }) && passes_ >= until;
}

void ExpiryThread::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::uint32_t CoordinatorExpiry::start() {
  if (c_.stopped_.load()) return G2_NOT_VERIFIED;
  return thread_.start([this] {
    gc_timer_dpc();
    gc_expiry_pass();
  });
}

void CoordinatorExpiry::gc_timer_dpc() {
  // The flow slots are read and written under the table lock.
  auto& flows = c_.leases_.flows();
  const std::uint64_t now = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  // Expired grants and receipts, under the ledger lock.
  std::array<std::uint64_t, kMostExpiredPerPass> expired{};
  std::size_t count = 0;
  c_.store_->with_engine([&](EndpointEngine& engine) {
    for (const auto& grant : engine.grants) {
      const std::uint64_t scope = grant.window.scope;
      if (scope == 0 || grant.until == 0 || grant.until > now || count == expired.size()) continue;
      expired[count++] = scope;
      g2n_revoke_scope(engine, scope);
    }
    for (const auto& r : engine.receipts) {
      if ((r.state == ReceiptState::redirected || r.state == ReceiptState::bound) &&
          r.deadline <= now) {
        g2n_close_endpoint(engine, r.game_endpoint);
      }
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    if (c_.setup_.admission != nullptr) c_.setup_.admission->revoke_scope(expired[i]);
    c_.store_->native_fence(expired[i], 0);
    if (c_.udp_) c_.udp_->fence(expired[i]);
    c_.gc_note_fence(expired[i], kExpired, kFenceGrantExpired);
  }
  // A flow slot stays backed only by a live grant and a live receipt of its endpoint (or no
  // receipt at all while the reservation is young).
  for (std::size_t i = 0; i < flows.size(); ++i) {
    FlowSlot slot;
    {
      std::lock_guard guard(c_.lock_);
      slot = flows[i];
    }
    if (!slot.used || slot.state == 3) continue;
    const bool backed =
        !c_.store_->stopped() && c_.store_->with_engine([&](const EndpointEngine& e) {
          if (g2n_live_grant(e, slot.scope, now) == nullptr) return false;
          bool named = false;
          for (const auto& r : e.receipts) {
            if (r.state == ReceiptState::free) continue;
            if (r.game_endpoint != slot.endpoint && r.proxy_endpoint != slot.endpoint &&
                r.peer_endpoint != slot.endpoint && r.relay_endpoint != slot.endpoint) {
              continue;
            }
            named = true;
            if ((r.state == ReceiptState::redirected || r.state == ReceiptState::bound) &&
                r.deadline > now) {
              return true;
            }
          }
          return !named && now - slot.reserved_at < kUnbackedGraceMs;
        });
    if (!backed) {
      std::lock_guard guard(c_.lock_);
      if (flows[i].used && flows[i].generation == slot.generation) flows[i].closing = true;
    }
  }
}

void CoordinatorExpiry::gc_expiry_pass() {
  // The flow slots are read and written under the table lock.
  auto& flows = c_.leases_.flows();
  // b. Flows marked closing (all of them once the coordinator stopped) lose their context.
  for (std::size_t i = 0; i < flows.size(); ++i) {
    FlowSlot slot;
    {
      std::lock_guard guard(c_.lock_);
      slot = flows[i];
    }
    if (slot.used && slot.flow != 0 && (slot.state == 1 || slot.state == 2) &&
        (slot.closing || c_.stopped_.load())) {
      c_.leases_.gc_close_flow(slot.scope, slot.endpoint, slot.flow, slot.callout);
    }
  }
  // c. Pending deletes are settled; a deleted slot is freed once its endpoint is proven closed.
  for (std::size_t i = 0; i < flows.size(); ++i) {
    FlowSlot slot;
    {
      std::lock_guard guard(c_.lock_);
      slot = flows[i];
    }
    if (!slot.used) continue;
    if (slot.state == 4) {
      c_.leases_.gc_flow_settle(i, true);
    } else if (slot.state == 3 && (c_.gc_endpoint_record(slot.endpoint, 4) == 1 ||
                                   c_.closure_.gc_endpoint_gone(slot.endpoint))) {
      std::lock_guard guard(c_.lock_);
      FlowSlot& f = flows[i];
      if (f.used && f.state == 3 && f.generation == slot.generation && !f.busy) {
        CoordinatorLeases::free_flow(f);
      }
    }
  }
  // A reservation whose endpoint is proven closed, or that was marked, is cleared: no flow was
  // ever associated with it, so there is nothing to delete.
  for (std::size_t i = 0; i < CoordinatorLeases::kReservedFlows; ++i) {
    FlowSlot slot;
    {
      std::lock_guard guard(c_.lock_);
      slot = flows[i];
    }
    if (!slot.used || slot.state != 0) continue;
    if (slot.closing || c_.gc_endpoint_record(slot.endpoint, 4) == 1) {
      std::lock_guard guard(c_.lock_);
      if (flows[i].used && flows[i].generation == slot.generation && flows[i].state == 0) {
        CoordinatorLeases::free_flow(flows[i]);
      }
    }
  }
  // d. The nonce ring.
  c_.classify_.nonces().refill([this] { return c_.stopped_.load(); });
  // e. The journal sweep, on every pass: closed receipts and refunded journal records come back
  // only through it, and a burst of routed connects fills the receipt table well within a
  // second. While every table has room its first step returns at once.
  c_.closure_.gc_sweep();
}

}  // namespace quorvan::driver
