// The worker and the reaping: due requests carried out on each wake, and every 100 ms what
// expired, was fenced or closed freed; teardown's flow detachment waits on its passes.

#include "udp_parts.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "driver/native_codes.hpp"
#include "endpoint_engine.hpp"
#include "route_store.hpp"

namespace quorvan::driver {

using namespace result;
using namespace status;
using namespace udp_detail;
using filtering::CalloutDecision;
using filtering::ClassifyValues;
using filtering::Layer;

namespace {

constexpr auto kWorkerPeriod = std::chrono::milliseconds(100);

}  // namespace

void UdpReaper::gu_detach_flows() {
  constexpr std::uint64_t kForceAfterMs = 1000;
  constexpr std::uint64_t kStallMs = 30000;
  const std::uint64_t start = t_.setup_.now_ms();
  bool forced = false;
  bool flows_noted = false;
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    std::uint32_t count = 0;
    bool open = false;
    {
      std::lock_guard guard(t_.lock_);
      for (const auto& f : t_.flows_) count += f.used ? 1 : 0;
      for (const auto& s : t_.scopes_) {
        if (!s.used) continue;
        count += s.capture_busy ? 1 : 0;
        for (const auto& e : s.endpoints) open = open || (e.key != 0 && !e.closed);
      }
    }
    const std::uint64_t waited = t_.setup_.now_ms() - start;
    if (count != 0) {
      // Flows whose context the reaping has not removed yet lose it here, once.
      if (!forced && waited >= kForceAfterMs) {
        forced = true;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> detach;
        {
          std::lock_guard guard(t_.lock_);
          for (auto& f : t_.flows_) {
            if (!f.used || f.state != 2) continue;
            f.closed = true;
            detach.emplace_back(f.flow, f.tuple.family);
          }
        }
        for (const auto& [flow, family] : detach) {
          t_.engine_.flow_remove_context(flow, *gu_layer(G2U_ROLE_DATAGRAM, family),
                                         t_.names_.callout_id(G2U_ROLE_DATAGRAM, family));
        }
      }
      // Flows are never given up on; the stall is reported once.
      if (!flows_noted && waited >= kStallMs) {
        flows_noted = true;
        DiagnosticEvent event;
        event.kind = kUdpFenceEvent;
        event.status = STATUS_TIMEOUT;
        event.detail = kStallFlows;
        event.flows = count;
        t_.events_.record(event);
      }
    } else if (!open) {
      return;
    } else if (waited >= kStallMs) {
      // Sockets the game keeps open are given up on after 30 s.
      t_.events_.datagram(kUdpFenceEvent, 0, nullptr, STATUS_TIMEOUT, kStallEndpoints);
      return;
    }
    t_.signal();
    {
      std::unique_lock guard(t_.lock_);
      t_.detached_.wait_for(guard, pause);
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

void UdpReaper::worker() {
  auto last_reap = std::chrono::steady_clock::now();
  std::unique_lock guard(t_.lock_);
  while (!t_.stopping_) {
    t_.wake_pending_ = false;
    std::vector<std::size_t> due;
    std::set<std::size_t> reading;  // the scope slots whose reads are due
    for (std::size_t i = 0; i < t_.requests_.size(); ++i) {
      const UdpRequestRecord& r = t_.requests_[i];
      if (!r.used) continue;
      if (r.state == 1 || (r.state == 2 && (r.injection_done || r.cancelled) && r.checking == 0)) {
        due.push_back(i);
        if (r.function == function::kUdpRead) reading.insert(r.scope);
      }
    }
    guard.unlock();
    for (const std::size_t i : due) work_.gu_process(i);
    // Expiry is a matter of the 100 ms period, not of every request; but the capture entries
    // the finished reads left dead are freed on this pass, or a scope whose game sends more than
    // its 128 entries a period would run out of them while its reads keep up.
    if (const auto now = std::chrono::steady_clock::now(); now - last_reap >= kWorkerPeriod) {
      reap();
      last_reap = now;
      t_.detached_.notify_all();
    } else if (!reading.empty()) {
      std::lock_guard entries(t_.lock_);
      for (const std::size_t slot : reading) {
        if (slot < kUdpScopes && std::exchange(t_.scopes_[slot].read_took, false)) {
          reap_entries(t_.setup_.now_ms(), slot * kCaptureEntries, (slot + 1) * kCaptureEntries);
        }
      }
    }
    guard.lock();
    if (t_.stopping_) break;
    t_.wake_.wait_for(guard, kWorkerPeriod, [&] { return t_.stopping_ || t_.wake_pending_; });
  }
}

void UdpReaper::reap() {
  const std::uint64_t now = t_.setup_.now_ms();
  // The endpoint liveness pass: a fenced scope's socket that management no longer finds is
  // closed. It runs for as long as the scope is fenced, so an endpoint still open when the
  // scope's filters went is closed later too and the drain can finish.
  struct Open {
    std::size_t slot;
    std::uint64_t key;
    std::uint64_t sequence;
  };
  std::vector<Open> open;
  {
    std::lock_guard guard(t_.lock_);
    for (std::size_t i = 0; i < t_.scopes_.size(); ++i) {
      if (!t_.scopes_[i].used || !t_.scopes_[i].fenced) continue;
      for (const auto& e : t_.scopes_[i].endpoints) {
        if (e.key != 0 && !e.closed) open.push_back({i, e.key, e.sequence});
      }
    }
  }
  for (const auto& o : open) {
    if (t_.engine_.endpoint_by_id(o.key)) continue;
    std::lock_guard guard(t_.lock_);
    for (auto& e : t_.scopes_[o.slot].endpoints) {
      if (t_.scopes_[o.slot].fenced && e.key == o.key && e.sequence == o.sequence) e.closed = true;
    }
  }
  // Flows closed by a fence or a closing socket lose their context at the datagram layer.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> detach;
  {
    std::lock_guard guard(t_.lock_);
    for (auto& f : t_.flows_) {
      if (!f.used || f.state != 2) continue;
      const UdpScopeSlot& s = t_.scopes_[f.scope];
      if (t_.fenced_.load() || s.fenced) f.closed = true;
      bool endpoint_closed = false;
      for (const auto& e : s.endpoints) {
        if (e.key == f.endpoint && e.sequence == f.endpoint_sequence && e.closed) {
          endpoint_closed = true;
        }
      }
      if (f.closed && (s.filters_removed || endpoint_closed || t_.fenced_.load() || s.fenced)) {
        detach.emplace_back(f.flow, f.tuple.family);
      }
    }
  }
  for (const auto& [flow, family] : detach) {
    t_.engine_.flow_remove_context(flow, *gu_layer(G2U_ROLE_DATAGRAM, family),
                                   t_.names_.callout_id(G2U_ROLE_DATAGRAM, family));
  }
  std::lock_guard guard(t_.lock_);
  reap_entries(now, 0, t_.entries_.size());
  // Ended flows no entry refers to.
  for (std::size_t i = 0; i < t_.flows_.size(); ++i) {
    UdpFlowRecord& f = t_.flows_[i];
    if (!f.used || f.state != 3 || f.references != 0) continue;
    const bool held = std::any_of(t_.entries_.begin(), t_.entries_.end(), [&](const UdpEntry& e) {
      return e.used && e.flow == i && e.scope == f.scope;
    });
    if (held) continue;
    --t_.scopes_[f.scope].flow_count;
    f = UdpFlowRecord{};
  }
  // Closed endpoints no flow refers to.
  for (std::size_t slot = 0; slot < t_.scopes_.size(); ++slot) {
    UdpScopeSlot& s = t_.scopes_[slot];
    if (!s.used) continue;
    for (auto& e : s.endpoints) {
      if (e.key == 0 || !e.closed) continue;
      const bool held =
          std::any_of(t_.flows_.begin(), t_.flows_.end(), [&](const UdpFlowRecord& f) {
            return f.used && f.scope == slot && f.endpoint == e.key &&
                   f.endpoint_sequence == e.sequence;
          });
      if (!held) e = UdpEndpointRecord{};
    }
  }
}

void UdpReaper::reap_entries(std::uint64_t now, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    UdpEntry& e = t_.entries_[i];
    if (!e.used || e.references != 0 || e.state == 1) continue;
    const UdpFlowRecord& f = t_.flows_[e.flow];
    if (e.state == 5 || e.deadline <= now || t_.fenced_.load() || t_.scopes_[e.scope].fenced ||
        f.closed || f.state == 3) {
      if (e.counted) {
        UdpScopeSlot& s = t_.scopes_[e.scope];
        --s.queued;
        s.queued_bytes -= std::min<std::uint64_t>(s.queued_bytes, e.header.payload_length);
      }
      e = UdpEntry{};
    }
  }
}

}  // namespace quorvan::driver
