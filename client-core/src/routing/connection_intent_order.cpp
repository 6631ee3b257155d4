#include "client_core/routing/connection_intent_order.hpp"

#include <chrono>
#include <limits>
#include <mutex>
#include <string>

#include "platform/security/caller_identity.hpp"
#include "platform/ipc/named_mutex.hpp"
#include "platform/processes/performance_counter.hpp"

namespace quorvan::client_core {

namespace {

constexpr auto kMutexWait = std::chrono::milliseconds(3000);
constexpr auto kAdvanceWait = std::chrono::milliseconds(100);

// One caller of the process at a time; the mutex handle, once opened, stays for the process.
std::mutex g_order_lock;
std::optional<platform::NamedMutex> g_order_mutex;

base::Result<std::int64_t> read_counter(PerformanceCounter counter) {
  const auto reading = counter ? counter() : platform::read_performance_counter();
  if (!reading) return base::fail(std::string(kIntentCounterUnavailable));
  // A reading within 2 of the largest can never be passed by 3 ticks: as unusable as 0.
  if (*reading <= 0 || *reading > std::numeric_limits<std::int64_t>::max() - 3) {
    return base::fail(std::string(kInvalidIntentCounter));
  }
  return *reading;
}

void pause_spinning() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Holding the mutex: the first reading, then the first later one past it by more than 2.
base::Result<std::int64_t> read_past_first(PerformanceCounter counter) {
  auto first = read_counter(counter);
  if (!first) return first;
  const auto deadline = std::chrono::steady_clock::now() + kAdvanceWait;
  for (;;) {
    auto later = read_counter(counter);
    if (!later) return later;
    if (*later - *first > 2) return later;
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::fail(std::string(kIntentCounterStuck));
    }
    pause_spinning();
  }
}

}  // namespace

base::Result<std::int64_t> next_connection_intent_order(PerformanceCounter counter) {
  std::lock_guard lock(g_order_lock);
  if (!g_order_mutex) {
    auto security = platform::object_security_from_sddl(kConnectionIntentMutexSecurity, 1);
    if (!security) return base::fail("connection intent mutex permissions unavailable");
    auto made = platform::NamedMutex::create(kConnectionIntentMutexName, *security);
    if (!made) return base::fail("connection intent mutex unavailable: " + made.error().display());
    g_order_mutex.emplace(std::move(made).value());
  }
  auto waited = g_order_mutex->wait(kMutexWait);
  // An abandoned mutex is held all the same: its holder ended without releasing it.
  if (!waited || *waited == platform::NamedMutex::Wait::timed_out) {
    return base::fail(std::string(kIntentOrderingBusy));
  }
  auto order = read_past_first(counter);
  (void)g_order_mutex->release();
  return order;
}

}  // namespace quorvan::client_core
