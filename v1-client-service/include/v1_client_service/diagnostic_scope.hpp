#pragma once

// The diagnostic registry's scopes and their sweep: events older than two minutes age out, and a
// scope that ended (its configuration replaced, or its stop requested two minutes ago) is emptied
// and leaves the registry. Lock order: the registry lock, then one scope lock at a time; a
// scope's queue lock and stop lock are never held together.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvan::v1_client_service {

using MonotonicClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kDiagnosticRetention{120};
inline constexpr std::size_t kDiagnosticQueueLimit = 256;

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

template <class Event>
struct DiagnosticEventQueue {
  struct Stamped {
    MonotonicClock::time_point recorded;
    Event event;
  };
  std::mutex lock;
  std::deque<Stamped> events;  // oldest first, at most kDiagnosticQueueLimit
  std::uint64_t expired = 0;   // saturating; dropped for age or because the scope ended
};

template <class Event>
struct DiagnosticScope {
  DiagnosticEventQueue<Event> queue;

  // Liveness: the configuration this scope was built for must still be the current one.
  std::shared_ptr<const std::atomic<std::uint64_t>> current_configuration;
  std::uint64_t configuration = 0;

  std::mutex stop_lock;
  std::optional<MonotonicClock::time_point> stop_requested;  // under stop_lock

  void record(Event event, MonotonicClock::time_point now) {
    std::lock_guard guard(queue.lock);
    if (queue.events.size() >= kDiagnosticQueueLimit) {
      queue.events.pop_front();
      queue.expired = saturating_add(queue.expired, 1);
    }
    queue.events.push_back({now, std::move(event)});
  }

  void request_stop(MonotonicClock::time_point now) {
    std::lock_guard guard(stop_lock);
    if (!stop_requested) stop_requested = now;
  }

  bool live(MonotonicClock::time_point now) {
    if (!current_configuration ||
        current_configuration->load(std::memory_order_acquire) != configuration) {
      return false;
    }
    std::lock_guard guard(stop_lock);
    return !stop_requested || now - *stop_requested < kDiagnosticRetention;
  }
};

// True: keep the scope; false: it has ended, its remaining events are counted as expired.
template <class Event>
bool sweep_diagnostic_scope(DiagnosticScope<Event>& scope, MonotonicClock::time_point now) {
  {
    std::lock_guard guard(scope.queue.lock);
    auto& events = scope.queue.events;
    while (!events.empty() && std::chrono::duration_cast<std::chrono::seconds>(
                                  now - events.front().recorded) >= kDiagnosticRetention) {
      events.pop_front();
      scope.queue.expired = saturating_add(scope.queue.expired, 1);
    }
  }
  if (scope.live(now)) return true;
  std::lock_guard guard(scope.queue.lock);
  scope.queue.expired = saturating_add(scope.queue.expired, scope.queue.events.size());
  scope.queue.events.clear();
  return false;
}

template <class Event>
bool sweep_diagnostic_scope(DiagnosticScope<Event>& scope) {
  return sweep_diagnostic_scope(scope, MonotonicClock::now());
}

// The scopes whose events a client may read, in registration order.
template <class Event>
struct DiagnosticRegistry {
  std::mutex lock;
  std::vector<std::shared_ptr<DiagnosticScope<Event>>> scopes;

  void sweep(MonotonicClock::time_point now) {
    std::lock_guard guard(lock);
    std::erase_if(scopes,
                  [now](const auto& scope) { return !sweep_diagnostic_scope(*scope, now); });
  }
};

}  // namespace quorvan::v1_client_service
