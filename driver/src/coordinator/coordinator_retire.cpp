// Scope retirement: a close fences the scope at once and starts one retirement thread for it,
// which repeats the retirement pass every 100 ms until everything of the scope is gone and every
// TCP endpoint it touched is proven closed. Only then is the listener slot freed, the selection's
// barrier lifted and the close answered with success. The pass reports where it is held; the
// endpoint journal decides what counts as closed.

#include <algorithm>
#include <chrono>

#include "coordinator_retirement.hpp"

#include "admission_coordinator.hpp"
#include "endpoint_engine.hpp"
#include "route_coordinator.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

using namespace result;
using filtering::Layer;

namespace {

constexpr auto kRetirePeriod = std::chrono::milliseconds(100);
constexpr std::uint64_t kDrainDeadlineMs = 20000;
constexpr std::uint64_t kLivenessPeriodMs = 1000;
constexpr std::uint64_t kWaitBoundMs = 1000;

constexpr std::uint32_t kStepNoSession = 1;
constexpr std::uint32_t kStepFilters = 3;
constexpr std::uint32_t kStepStoreRow = 6;
constexpr std::uint32_t kStepUdp = 9;
constexpr std::uint32_t kStepFlows = 10;
constexpr std::uint32_t kStepStreams = 11;
constexpr std::uint32_t kStepEndpoint = 12;
constexpr std::uint32_t kStepListener = 13;
constexpr std::uint32_t kStepStoreRefers = 14;
constexpr std::uint32_t kStepDrained = 15;

constexpr std::uint32_t kKindListener = EndpointClosure::kKindListener;
constexpr std::uint32_t kKindUdpFlows = 7;
constexpr std::uint32_t kKindUdpIo = 8;
constexpr std::uint32_t kKindUdpEndpoints = 9;
constexpr std::uint32_t kDrainKindNone = 255;
constexpr std::uint32_t kDeadlineBit = 0x100;
constexpr std::uint32_t kStoppedBit = 0x400;
constexpr std::uint32_t kNoSessionBit = 0x800;

constexpr std::uint16_t kDrainBegin = 15;
constexpr std::uint16_t kDrainDone = 16;
constexpr std::uint16_t kDrainStep = 31;

constexpr std::uint32_t kLivenessPass = EndpointClosure::kLivenessPass;
constexpr std::uint32_t kPastDeadline = EndpointClosure::kPastDeadline;

}  // namespace

std::uint32_t ScopeRetirement::gc_retire_start(std::uint64_t scope, std::uint64_t& generation) {
  c_.gc_close_scope(scope, kFenceCloseRequest);
  generation = 0;
  std::unique_lock guard(c_.lock_);
  // Without a tracking slot only a scope nothing refers to is closed.
  FenceNote* found = c_.fences_.find(scope);
  if (found == nullptr) {
    guard.unlock();
    return c_.closure_.gc_scope_unused(scope) && c_.udp_ && c_.udp_->retire(scope) == G2_OK
               ? G2_OK
               : G2_NOT_VERIFIED;
  }
  FenceNote& note = *found;
  const auto slot = static_cast<std::size_t>(found - c_.fences_.notes().data());
  note.closing = true;
  if (note.drained && c_.filtering_.session_) {
    generation = note.generation;
    return G2_OK;
  }
  // One thread per scope; a later close only asks again.
  if (!note.retirement_started && !threads_.stopping() && !c_.stopped_.load()) {
    note.retirement_started = true;
    threads_.start(slot, [this, slot, scope] {
      {
        std::lock_guard held(c_.lock_);
        if (c_.stopped_.load() || c_.fences_.notes()[slot].drained) return true;
      }
      std::uint64_t drained_generation = 0;
      return gc_retire_scope(scope, drained_generation) == G2_OK;
    });
  }
  return G2B_DRAIN_PENDING;
}

bool RetirementThreads::start(std::size_t slot, std::function<bool()> pass) {
  if (stopping_ || slot >= threads_.size() || threads_[slot].joinable()) return false;
  threads_[slot] = std::thread([this, pass = std::move(pass)] { run(pass); });
  return true;
}

void RetirementThreads::run(const std::function<bool()>& pass) {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (stopping_) return;
    }
    if (pass()) return;
    std::unique_lock wait(lock_);
    stop_wake_.wait_for(wait, kRetirePeriod, [&] { return stopping_; });
  }
}

void RetirementThreads::stop(const std::function<void()>& wake) {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  stop_wake_.notify_all();
  if (wake) wake();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void ScopeRetirement::stop() {
  threads_.stop([this] {
    c_.requests_.wake();
    c_.leases_.changed();
  });
}

void ScopeRetirement::gc_diag_scope(std::uint64_t scope, std::uint16_t kind, std::uint32_t status) {
  const std::uint64_t now = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  {
    std::lock_guard guard(c_.lock_);
    FenceNote* note = c_.fences_.find(scope);
    if (note == nullptr) return;
    const std::uint32_t bit = 1u << (kind & 31);
    if ((note->diagnostic_mask & bit) != 0) return;
    note->diagnostic_mask |= bit;
  }
  if (!c_.ring_) return;
  DiagnosticEvent event;
  event.kind = kind;
  event.native_ms = now;
  event.scope = scope;
  event.status = status;
  c_.ring_->record(event);
}

void ScopeRetirement::gc_diag_drain_step(std::uint64_t scope, const DrainReport& report) {
  const std::uint64_t now = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  {
    std::lock_guard guard(c_.lock_);
    FenceNote* note = c_.fences_.find(scope);
    if (note == nullptr) return;
    const std::uint32_t detail = (report.detail & 0xFFFF) | ((note->reason & 0xFFFF) << 16);
    const bool changed = note->drain_step != report.step || note->drain_detail != detail ||
                         note->drain_endpoint != report.endpoint;
    if (note->drain_step != report.step) note->step_since = now;
    note->drain_step = report.step;
    note->drain_detail = detail;
    note->drain_endpoint = report.endpoint;
    note->udp_endpoints = report.udp_endpoints;
    note->udp_flows = report.udp_flows;
    note->udp_io = report.udp_io;
    // The 100 ms retries do not flood the ring: only a changed report is written. It is written
    // before the lock is left, so whoever sees the step also finds its event in the ring.
    if (changed && c_.ring_) {
      DiagnosticEvent event;
      event.kind = kDrainStep;
      event.scope = scope;
      event.status = report.step;
      event.endpoint = report.endpoint;
      event.callbacks = report.udp_endpoints;
      event.flows = report.udp_flows;
      event.packet_count = report.udp_io;
      event.generation = note->fenced_at;
      event.native_ms = note->step_since;
      event.pending_work = note->observed_open;
      event.detail = detail;
      c_.ring_->record(event);
    }
  }
  c_.fences_.changed();
}

std::uint32_t ScopeRetirement::gc_retire_scope(std::uint64_t scope, std::uint64_t& generation) {
  // Repeated closes are harmless; the first fence's reason stays.
  c_.gc_close_scope(scope, kFenceCloseRequest);
  RetirePass pass;
  pass.now = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  if (const auto answered = gc_retire_note(scope, pass, generation)) return *answered;
  gc_diag_scope(scope, kDrainBegin, G2B_DRAIN_PENDING);
  pass.deadline = pass.now - pass.fenced_at >= kDrainDeadlineMs ? kDeadlineBit : 0;
  auto held = gc_retire_release(scope, pass);
  if (!held) held = gc_retire_settle(scope, pass);
  if (held) {
    gc_diag_drain_step(scope, *held);
    return G2B_DRAIN_PENDING;
  }
  if (c_.setup_.admission != nullptr) c_.setup_.admission->scope_drained(scope);
  generation = c_.store_->published_policy(scope);
  {
    std::lock_guard guard(c_.lock_);
    for (auto& slot : c_.listeners_.slots()) {
      if (slot.used && slot.scope == scope) slot = ListenerSlot{};
    }
    for (auto& n : c_.fences_.notes()) {
      if (n.scope == scope) {
        n.drained = true;
        n.generation = generation;
      }
    }
  }
  // The drain's end is recorded before its last step is reported, so whoever sees the step
  // also finds the record.
  gc_diag_scope(scope, kDrainDone, G2_OK);
  gc_diag_drain_step(scope, {kStepDrained, kDrainKindNone});
  return G2_OK;
}

std::optional<std::uint32_t> ScopeRetirement::gc_retire_note(std::uint64_t scope, RetirePass& pass,
                                                             std::uint64_t& generation) {
  const std::uint64_t now = pass.now;
  std::lock_guard guard(c_.lock_);
  FenceNote* note = c_.fences_.find(scope);
  if (note == nullptr) return G2B_DRAIN_PENDING;
  if (note->drained && c_.filtering_.session_) {
    generation = note->generation;
    return G2_OK;
  }
  note->closing = true;
  if (note->fenced_at == 0) note->fenced_at = now;
  pass.fenced_at = note->fenced_at;
  if (note->observed_at == 0 || note->observed_at > now ||
      now - note->observed_at >= kLivenessPeriodMs) {
    note->observed_at = now;
    pass.liveness = true;
  }
  // The scope's listener can neither be published nor given targets any more.
  for (auto& slot : c_.listeners_.slots()) {
    if (slot.used && slot.scope == scope) {
      slot.revoked = true;
      pass.listener_remembered = true;
    }
  }
  return std::nullopt;
}

std::optional<ScopeRetirement::DrainReport> ScopeRetirement::gc_retire_release(
    std::uint64_t scope, const RetirePass& pass) {
  const std::uint32_t deadline = pass.deadline;
  if (!c_.filtering_.session_ || c_.filtering_.management_dead_.load()) {
    return DrainReport{kStepNoSession, kDrainKindNone | kNoSessionBit | deadline};
  }
  if (pass.liveness && !c_.stopped_.load()) {
    EndpointClosure::OpenEndpoint counted;
    c_.closure_.gc_endpoints_closed(scope, kLivenessPass, counted);
    std::lock_guard guard(c_.lock_);
    for (auto& n : c_.fences_.notes()) {
      if (n.scope == scope) n.observed_open = counted.open;
    }
  }
  // Every request of the scope already queued has ended; then the selection loses its route.
  {
    std::unique_lock guard(c_.lock_);
    for (auto& n : c_.fences_.notes()) {
      if (n.scope == scope) n.work_wait_since = pass.now;
    }
    c_.requests_.wait_scope_idle(guard, scope, function::kScopeRevoke,
                                 [&] { return threads_.stopping(); });
    for (auto& n : c_.fences_.notes()) {
      if (n.scope == scope) n.work_wait_since = 0;
    }
  }
  if (c_.setup_.admission != nullptr) c_.setup_.admission->revoke_scope(scope);
  std::uint32_t removed = G2_NOT_VERIFIED;
  {
    platform::kernel::PushLock& writer = c_.filtering_.writer_;
    writer.lock();
    removed = c_.publication_.gc_remove_scope(scope);
    writer.unlock();
  }
  if (removed != G2_OK) return DrainReport{kStepFilters, kDrainKindNone | deadline};
  // No flow of the scope keeps its context.
  c_.leases_.gc_flows_remove(scope);
  if (c_.store_->retire_scope(scope) != G2_OK) {
    return DrainReport{kStepStoreRow, kDrainKindNone | deadline};
  }
  if (c_.udp_ && c_.filtering_.management_dead_.load()) c_.udp_->management_lost();
  // The datagram side: its filters gone and nothing of the scope held there.
  if (!c_.udp_ || c_.udp_->retire(scope) != G2_OK) {
    const UdpDrainState held = c_.udp_ ? c_.udp_->drain_state(scope) : UdpDrainState{};
    const std::uint32_t kind = held.flows != 0 ? kKindUdpFlows
                               : held.io != 0  ? kKindUdpIo
                                               : kKindUdpEndpoints;
    return DrainReport{kStepUdp,       kind | deadline, held.endpoint,
                       held.endpoints, held.flows,      held.io};
  }
  return std::nullopt;
}

std::optional<ScopeRetirement::DrainReport> ScopeRetirement::gc_retire_settle(
    std::uint64_t scope, const RetirePass& pass) {
  const std::uint32_t deadline = pass.deadline;
  if (c_.stopped_.load()) return DrainReport{kStepFlows, kDrainKindNone | kStoppedBit | deadline};
  if (c_.leases_.gc_wait_flows(scope, kWaitBoundMs) != G2_OK) {
    return DrainReport{kStepFlows, kDrainKindNone | deadline};
  }
  if (c_.leases_.gs_wait_scope(scope, kWaitBoundMs) != G2_OK) {
    return DrainReport{kStepStreams, kDrainKindNone | deadline};
  }
  // Past the deadline only management's "not found" proves an endpoint closed.
  EndpointClosure::OpenEndpoint open;
  if (!c_.closure_.gc_endpoints_closed(scope, deadline != 0 ? kPastDeadline : 0, open)) {
    return DrainReport{open.kind == kKindListener ? kStepListener : kStepEndpoint,
                       open.kind | deadline, open.endpoint};
  }
  if (!c_.filtering_.session_ || c_.filtering_.management_dead_.load()) {
    return DrainReport{kStepListener, kDrainKindNone | kNoSessionBit | deadline};
  }
  if (pass.listener_remembered) {
    c_.store_->mark_drained(scope);
  } else if (!c_.store_->scope_unused(scope)) {
    return DrainReport{kStepStoreRefers, kDrainKindNone | deadline};
  }
  return std::nullopt;
}

}  // namespace quorvan::driver
