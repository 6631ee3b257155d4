#pragma once

// What a coordinator keeps of its fenced scopes: each scope's first fence and where its drain
// stands, and the owner's own first fence. The notes are under the coordinator's table lock,
// since a scope's retirement changes its note together with the publication's listener slots;
// the one wait here is for a note to change (a scope fenced or its drain moved on).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "coordinator_filters.hpp"
#include "diagnostics_ring.hpp"

namespace quorvan::driver {

struct FenceNote {
  std::uint64_t scope = 0;
  std::uint32_t reason = 0;
  std::uint64_t fenced_at = 0;
  bool closing = false;
  bool drained = false;
  bool retirement_started = false;
  std::uint32_t diagnostic_mask = 0;  // one bit per scope event kind reported
  std::uint32_t drain_step = 0;
  std::uint32_t drain_detail = 0;
  std::uint64_t drain_endpoint = 0;
  std::uint64_t step_since = 0;
  std::uint64_t observed_at = 0;
  std::uint32_t observed_open = 0;
  std::uint64_t work_wait_since = 0;
  std::uint32_t udp_endpoints = 0;
  std::uint32_t udp_flows = 0;
  std::uint32_t udp_io = 0;
  std::uint64_t generation = 0;  // the drained row's policy generation
};

class ScopeFences {
 public:
  explicit ScopeFences(std::mutex& table_lock) : lock_(table_lock) {}

  // ---- With the table lock held ----
  std::array<FenceNote, G2N_SCOPES>& notes() { return notes_; }
  const std::array<FenceNote, G2N_SCOPES>& notes() const { return notes_; }
  // The scope's note, none when it was never fenced (or its slot was given back).
  FenceNote* find(std::uint64_t scope);
  // Notes the first fence of a scope (or of the owner, scope 0): false when one is noted
  // already or no slot is free. Wakes the waits.
  bool note_first(std::uint64_t scope, std::uint32_t reason, std::uint64_t now);
  // Wakes the waits after a note changed; the lock may be held or not.
  void changed() { changed_.notify_all(); }

  // ---- Taking the table lock ----
  // The first fence reason noted for a scope, and for the owner with scope 0 (0: none).
  std::uint32_t reason(std::uint64_t scope) const;
  // The step the scope's drain was last held at.
  std::uint32_t drain_step(std::uint64_t scope) const;
  // Waits (up to `timeout_ms`) until the scope has a fence noted; its reason, or 0.
  std::uint32_t wait_fence(std::uint64_t scope, std::uint64_t timeout_ms) const;
  // Waits (up to `timeout_ms`) until the scope's drain reports `step`; the step last reported.
  std::uint32_t wait_drain_step(std::uint64_t scope, std::uint32_t step,
                                std::uint64_t timeout_ms) const;
  // The drains still under way, for the diagnostics' drain table.
  std::vector<DrainSlot> snapshot() const;

 private:
  std::mutex& lock_;
  // Told when a note is made or its drain moves on.
  mutable std::condition_variable changed_;
  std::array<FenceNote, G2N_SCOPES> notes_{};
  std::uint32_t owner_reason_ = 0;
};

}  // namespace quorvan::driver
