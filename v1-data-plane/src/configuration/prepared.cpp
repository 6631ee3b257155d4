/*
 * Keeps a small pool of relay connections that are set up over TLS before they are needed. prepare
 * adds a pending entry and posts a coroutine to the strand; the coroutine later turns the entry
 * into a ready one or removes it, and take hands a ready connection to the caller. The mutex
 * guards the entries, the generation number and the counters, while the cancellation signals are
 * used on the strand. There is no timer: old ready entries are dropped only when prepare or take
 * runs.
 */
#include "v1_data_plane/configuration/prepared.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>
#include <variant>

namespace quorvan::v1_data_plane {

namespace {

namespace asio = boost::asio;
using Instant = std::chrono::steady_clock::time_point;

bool same_choice(const InterfaceChoice& a, const InterfaceChoice& b) {
  // The kinds are compared first, which also makes the std::get calls on `b` below valid.
  // Alternatives other than the two tested below are equal as soon as their kind is.
  if (a.index() != b.index()) return false;
  if (const auto* fa = std::get_if<FixedSourceAddress>(&a)) {
    return fa->address == std::get<FixedSourceAddress>(b).address;
  }
  if (const auto* na = std::get_if<NetworkInterface>(&a)) return *na == std::get<NetworkInterface>(b);
  return true;
}

}  // namespace

// All three parts must match, because the name, the source choice and the ingress all go into the
// connection attempt.
bool same_prepared_key(const PreparedKey& a, const PreparedKey& b) {
  return a.tls_name == b.tls_name && same_choice(a.choice, b.choice) && a.ingress == b.ingress;
}

struct PreparedConnections::State {
  asio::strand<asio::any_io_executor> strand;
  std::vector<api_types::Bytes> roots;
  RelayConnectionLimits limits;
  MonotonicClock now;

  // A connection still being set up. The generation tells this attempt from a later one with the
  // same key: if attempt 1 is cleared and the key is prepared again as attempt 2, the late result
  // of attempt 1 must not fill the new entry.
  struct Pending {
    std::shared_ptr<asio::cancellation_signal> abort;
    std::uint64_t generation = 0;
  };
  // The age of a connection counts from the moment it was stored here, so the time spent
  // connecting is not part of it.
  struct Ready {
    std::unique_ptr<RelayConnection> connection;
    Instant ready_at;
  };
  struct Entry {
    PreparedKey key;
    std::variant<Pending, Ready> slot;
  };

  mutable std::mutex mutex;
  std::vector<Entry> entries;
  // Raised before each use and left alone by clear, so numbers are not handed out again after the
  // pool is emptied.
  std::uint64_t generation = 0;
  IngressLinkCounters counted;

  State(asio::any_io_executor ex, std::vector<api_types::Bytes> r, RelayConnectionLimits l,
        MonotonicClock clock)
      : strand(asio::make_strand(std::move(ex))),
        roots(std::move(r)),
        limits(l),
        now(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

  // Under the lock: ready entries more than two whole seconds old are closed and dropped.
  void sweep_locked() {
    const Instant t = now();
    std::erase_if(entries, [&](const Entry& e) {
      const auto* ready = std::get_if<Ready>(&e.slot);
      // Pending entries are not aged here; they stay until their task reports back or clear
      // removes them.
      if (ready == nullptr) return false;
      // An instant at or before ready_at counts as age zero, so a supplied clock that steps back
      // does not expire an entry.
      const auto age = t > ready->ready_at ? t - ready->ready_at : Instant::duration::zero();
      // The cast cuts off the fraction: an entry 2.9 seconds old counts as 2 and stays, and at 3.0
      // seconds it goes.
      const bool expired = std::chrono::duration_cast<std::chrono::seconds>(age).count() > 2;
      if (expired) ++counted.expired;
      return expired;
    });
  }

  // Aborting must happen on the tasks' strand, where their cancellation slots live.
  void abort(const std::shared_ptr<asio::cancellation_signal>& signal) {
    // The lambda holds a share of the signal, so it stays alive until the strand gets to it even
    // though the entry is already gone.
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  }

  // Takes its arguments by value because they must live in the coroutine's frame across the wait.
  // The weak pointer lets the pool be destroyed while a connection is still being made.
  static asio::awaitable<void> preparation(std::weak_ptr<State> weak, PreparedKey key,
                                           std::vector<api_types::Bytes> roots,
                                           RelayConnectionLimits limits, std::uint64_t number) {
    // The mutex is not held during this wait, so prepare, take and clear can run and the entry may
    // be gone afterwards.
    auto connected = co_await connect_relay_tls(key.ingress, key.choice, limits.prepared_connect,
                                                key.tls_name, std::move(roots), limits);
    // `self` is declared before the lock and is therefore released after it. If this is the last
    // owner, the mutex is unlocked before the state that contains it is destroyed.
    auto self = weak.lock();
    if (!self) co_return;  // the pool is gone; the stream closes here
    std::lock_guard lock(self->mutex);
    for (auto it = self->entries.begin(); it != self->entries.end(); ++it) {
      const auto* pending = std::get_if<Pending>(&it->slot);
      if (pending == nullptr || pending->generation != number || !same_prepared_key(it->key, key)) {
        continue;
      }
      // A failed attempt removes its entry, which lets the same key be prepared again; the error
      // itself is not recorded.
      if (!connected) {
        self->entries.erase(it);
      } else {
        it->slot = Ready{std::move(*connected), self->now()};
        ++self->counted.opened;
      }
      // The search has to end here, since erase makes the iterator invalid.
      co_return;
    }
    // Cleared or superseded: the stream (or the error) is dropped here.
  }
};

PreparedConnections::PreparedConnections(asio::any_io_executor executor,
                                         std::vector<api_types::Bytes> roots,
                                         RelayConnectionLimits limits, MonotonicClock now)
    : state_(std::make_shared<State>(std::move(executor), std::move(roots), limits,
                                     std::move(now))) {}

// Destroying the pool does not abort running attempts. Each one finishes its connect, finds the
// weak pointer empty and drops the result.
PreparedConnections::~PreparedConnections() = default;

// Returns true only when a new attempt was posted. False means that the key already has an entry,
// pending or ready, or that the pool is full.
bool PreparedConnections::prepare(const PreparedKey& key) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // Sweeping first keeps an expired entry from blocking its own key or taking up a place.
  s.sweep_locked();
  for (const auto& e : s.entries) {
    if (same_prepared_key(e.key, key)) return false;
  }
  // Pending and ready entries together are limited to four.
  if (s.entries.size() > 3) return false;
  const std::uint64_t number = ++s.generation;
  auto signal = std::make_shared<asio::cancellation_signal>();
  s.entries.push_back(State::Entry{key, State::Pending{signal, number}});
  // The slot is bound on the strand, the only place the signal is emitted from.
  asio::post(s.strand, [weak = std::weak_ptr<State>(state_), key, roots = s.roots,
                        limits = s.limits, number, signal, strand = s.strand]() mutable {
    asio::co_spawn(strand,
                   State::preparation(std::move(weak), std::move(key), std::move(roots), limits,
                                      number),
                   // The completion handler owns the signal, so it outlives the task's slot.
                   asio::bind_cancellation_slot(signal->slot(),
                                                [signal](std::exception_ptr) { (void)signal; }));
  });
  return true;
}

// Does not wait: a key that is still pending gives null, just like an unknown one. The sweep comes
// first so that an expired connection is not handed out.
std::unique_ptr<RelayConnection> PreparedConnections::take(const PreparedKey& key) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.sweep_locked();
  for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
    auto* ready = std::get_if<State::Ready>(&it->slot);
    if (ready == nullptr || !same_prepared_key(it->key, key)) continue;
    // Ownership is moved out before the erase, which would otherwise destroy the connection.
    auto connection = std::move(ready->connection);
    s.entries.erase(it);
    ++s.counted.used;
    return connection;
  }
  return nullptr;
}

void PreparedConnections::clear() {
  State& s = *state_;
  std::vector<State::Entry> taken;
  {
    std::lock_guard lock(s.mutex);
    // Only the swap happens under the lock; aborting attempts and closing connections follow after
    // it is released. Entries removed this way count neither as used nor as expired.
    taken.swap(s.entries);
  }
  for (auto& e : taken) {
    if (auto* pending = std::get_if<State::Pending>(&e.slot)) s.abort(pending->abort);
  }
  // Ready connections close as `taken` goes.
}

IngressLinkCounters PreparedConnections::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counted;
}

// Includes pending entries, and ready ones that are past their age but not yet swept.
std::size_t PreparedConnections::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace quorvan::v1_data_plane
