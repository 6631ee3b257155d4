#include "coordinator_fences.hpp"

namespace quorvan::driver {

FenceNote* ScopeFences::find(std::uint64_t scope) {
  FenceNote* found = nullptr;
  for (auto& n : notes_) {
    if (n.scope == scope) found = &n;
  }
  return found;
}

bool ScopeFences::note_first(std::uint64_t scope, std::uint32_t reason, std::uint64_t now) {
  if (scope == 0) {
    if (owner_reason_ != 0) return false;
    owner_reason_ = reason;
    return true;
  }
  FenceNote* note = nullptr;
  for (auto& n : notes_) {
    if (n.scope == scope) return false;  // reported with its first reason already
  }
  for (auto& n : notes_) {
    if (n.scope == 0) {
      note = &n;
      break;
    }
  }
  if (note == nullptr) return false;
  *note = FenceNote{};
  note->scope = scope;
  note->reason = reason;
  note->fenced_at = now;
  note->closing = true;
  changed_.notify_all();
  return true;
}

std::uint32_t ScopeFences::reason(std::uint64_t scope) const {
  std::lock_guard guard(lock_);
  if (scope == 0) return owner_reason_;
  for (const auto& note : notes_) {
    if (note.scope == scope) return note.reason;
  }
  return 0;
}

std::uint32_t ScopeFences::drain_step(std::uint64_t scope) const {
  std::lock_guard guard(lock_);
  for (const auto& note : notes_) {
    if (note.scope == scope) return note.drain_step;
  }
  return 0;
}

std::uint32_t ScopeFences::wait_fence(std::uint64_t scope, std::uint64_t timeout_ms) const {
  std::unique_lock guard(lock_);
  std::uint32_t reason = 0;
  changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& note : notes_) {
      if (note.scope == scope) reason = note.reason;
    }
    return reason != 0;
  });
  return reason;
}

std::uint32_t ScopeFences::wait_drain_step(std::uint64_t scope, std::uint32_t step,
                                           std::uint64_t timeout_ms) const {
  std::unique_lock guard(lock_);
  std::uint32_t last = 0;
  changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& note : notes_) {
      if (note.scope == scope) last = note.drain_step;
    }
    return last == step;
  });
  return last;
}

std::vector<DrainSlot> ScopeFences::snapshot() const {
  constexpr std::uint32_t kNoKind = 255;
  std::vector<DrainSlot> out;
  std::lock_guard guard(lock_);
  for (std::size_t i = 0; i < notes_.size(); ++i) {
    const FenceNote& n = notes_[i];
    if (n.scope == 0 || !n.closing || n.drained) continue;
    DrainSlot slot;
    slot.cursor = i + 1;
    slot.scope = n.scope;
    slot.fenced_at = n.fenced_at;
    slot.pending_tcp = n.observed_open;
    if (n.work_wait_since != 0) {
      slot.step = 2;  // waiting for the scope's requests in flight
      slot.step_since = n.work_wait_since;
      slot.detail = kNoKind | ((n.reason & 0xFFFF) << 16);
    } else if (n.drain_step != 0) {
      slot.step = n.drain_step;
      slot.step_since = n.step_since;
      slot.detail = n.drain_detail;
      slot.endpoint = n.drain_endpoint;
      slot.udp_endpoints = n.udp_endpoints;
      slot.udp_flows = n.udp_flows;
      slot.udp_io = n.udp_io;
    } else {
      slot.detail = kNoKind | ((n.reason & 0xFFFF) << 16);
    }
    out.push_back(slot);
  }
  return out;
}

}  // namespace quorvan::driver
