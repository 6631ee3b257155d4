#include "v1_gen2_tcp/native_session.hpp"

#include <boost/asio/strand.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/async_wait.hpp"
#include "base/run_blocking.hpp"

namespace quorvan::v1_gen2_tcp {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using LeaseRead = base::Result<std::variant<LeaseBusy, LeaseReading>>;
constexpr auto kTick = 1s;
constexpr auto kReadLimit = 2s;

Instant now() { return std::chrono::steady_clock::now(); }

// Whether a stop or a change ended the wait: the three signals, in their fixed order.
enum class Signal { none, stop, change };
Signal pending_signal(StopSignal& caller, StopSignal& own,
                      base::Broadcast<std::uint64_t>::Receiver& change) {
  if (base::stop_seen(caller) || base::stop_seen(own)) return Signal::stop;
  if (change.has_changed() || change.sender_gone()) {
    change.borrow_and_update();
    return Signal::change;
  }
  return Signal::none;
}

asio::awaitable<void> run_endpoint_session(NativeSessionParts parts, BlockingSpawner blocking,
                                           StopSignal caller, StopSignal own,
                                           base::Broadcast<std::uint64_t>::Receiver change,
                                           std::shared_ptr<base::Waker> waker) {
  for (;;) {
    Instant deadline;
    {
      std::lock_guard lock(parts.cell->mutex);
      if (parts.cell->state.stopped) break;
      deadline = parts.cell->state.session_deadline;
    }
    auto signal = pending_signal(caller, own, change);
    if (signal == Signal::stop) break;
    if (signal == Signal::change) continue;
    const auto tick = std::min(deadline, now() + kTick);
    if (now() < tick) {
      co_await base::wait_notified(waker, tick);
      continue;  // every wake-up is judged again from the top
    }
    {
      std::lock_guard lock(parts.cell->mutex);
      if (parts.cell->state.stopped || now() >= parts.cell->state.session_deadline) break;
    }
    // One lease read on the blocking pool; a pool that refuses it closes its receiver, which
    // ends the session below.
    auto read = [lease = parts.lease] { return read_native_lease_deadline(*lease); };
    auto receiver = base::start_blocking(blocking, std::move(read));
    receiver.notify(waker);
    const auto read_limit = now() + kReadLimit;
    std::optional<LeaseRead> result;
    bool end = false;
    for (;;) {
      Instant session_deadline;
      {
        std::lock_guard lock(parts.cell->mutex);
        if (parts.cell->state.stopped) {
          end = true;
          break;
        }
        session_deadline = parts.cell->state.session_deadline;
      }
      signal = pending_signal(caller, own, change);
      if (signal == Signal::stop) {
        end = true;
        break;
      }
      if (signal == Signal::change) continue;
      auto outcome = receiver.try_take(result);
      if (outcome == base::OneShot<LeaseRead>::Receiver::Outcome::value) break;
      if (outcome == base::OneShot<LeaseRead>::Receiver::Outcome::closed) {
        end = true;  // the read task itself failed
        break;
      }
      const auto limit = std::min(session_deadline, read_limit);
      if (now() >= limit) {
        bool moved_later = false;
        if (now() < read_limit) {
          std::lock_guard lock(parts.cell->mutex);
          moved_later = !parts.cell->state.stopped && now() < parts.cell->state.session_deadline;
        }
        if (!moved_later) {
          end = true;
          break;
        }
        continue;
      }
      co_await base::wait_notified(waker, limit);
    }
    if (end || !result || !*result) break;
    if (std::holds_alternative<LeaseBusy>(**result)) continue;
    const auto reading = std::get<LeaseReading>(**result);
    std::lock_guard lock(parts.cell->mutex);
    auto& state = parts.cell->state;
    if (reading.identity == state.identity) {
      state.native_deadline = std::min(reading.deadline, state.native_deadline);
      state.session_deadline = std::min(state.session_deadline, state.native_deadline);
    }
  }
  stop_native_session(parts);
}

}  // namespace

std::uint64_t native_identity(const v1_gen2_control::NativeEndpointLease& lease) {
  return lease.sequence;
}

base::Result<NativeSideOpened> open_native_session(asio::any_io_executor executor,
                                                   BlockingSpawner blocking,
                                                   asio::ip::tcp::socket& accepted,
                                                   asio::ip::tcp::socket& prepared,
                                                   v1_gen2_control::NativeEndpointLease lease,
                                                   StopSignal caller_stop) {
  auto close_both = [&] {
    boost::system::error_code ignored;
    accepted.close(ignored);
    prepared.close(ignored);
  };
  if (base::stop_seen(caller_stop)) {
    close_both();
    return base::fail("EPB session stopped");
  }
  auto deadline = v1_gen2_control::live_native_lease_lifetime(lease);
  if (!deadline) {
    close_both();
    return base::fail(deadline.error().text);
  }
  boost::system::error_code failure;
  accepted.non_blocking(true, failure);
  if (!failure) prepared.non_blocking(true, failure);
  if (failure) {
    close_both();
    return base::fail(failure.message());
  }
  NativeSideOpened opened;
  for (auto [slot, socket] : {std::pair{&opened.parts.accepted, &accepted},
                              std::pair{&opened.parts.prepared, &prepared}}) {
    auto copy = platform::duplicate_socket(platform::SocketHandle{socket->native_handle()});
    if (!copy) {
      close_both();
      return base::fail(copy.error());
    }
    *slot = std::move(copy).value();
  }
  opened.lease_deadline = *deadline;
  const auto record = driver::encode(lease.record);
  std::copy(record.begin(), record.end(), opened.parts.record.begin());
  opened.parts.cell = std::make_shared<SessionCell>();
  opened.parts.cell->state.session_deadline = *deadline;
  opened.parts.cell->state.native_deadline = *deadline;
  opened.parts.cell->state.identity = native_identity(lease);
  opened.parts.lease = std::make_shared<NativeLeaseHolder>();
  opened.parts.lease->lease = std::move(lease);
  opened.parts.stop = std::make_shared<base::StopFlag::Sender>(false);
  opened.parts.change = std::make_shared<base::Broadcast<std::uint64_t>::Sender>(0);

  auto waker = std::make_shared<base::Waker>();
  caller_stop.add_waker(waker);
  auto own = opened.parts.stop->subscribe();
  own.add_waker(waker);
  auto change = opened.parts.change->subscribe();
  change.add_waker(waker);
  opened.parts.task = std::make_shared<base::TaskGroup>();
  opened.parts.task->spawn(
      asio::make_strand(executor),
      run_endpoint_session(clone_native_session(opened.parts), std::move(blocking),
                           std::move(caller_stop), std::move(own), std::move(change), waker));
  return opened;
}

base::Result<std::variant<LeaseBusy, LeaseReading>> read_native_lease_deadline(
    NativeLeaseHolder& holder) {
  std::unique_lock lock(holder.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::variant<LeaseBusy, LeaseReading>{LeaseBusy{}};
  auto queried = v1_gen2_control::query_native_endpoint(holder.lease);
  if (!queried) return base::fail(queried.error().text);
  auto deadline = v1_gen2_control::live_native_lease_lifetime(holder.lease);
  if (!deadline) return base::fail(deadline.error().text);
  return std::variant<LeaseBusy, LeaseReading>{
      LeaseReading{*deadline, native_identity(holder.lease)}};
}

base::Status cap_session_deadline(const NativeSessionParts& parts, Instant deadline) {
  {
    std::lock_guard lock(parts.cell->mutex);
    auto& state = parts.cell->state;
    const auto at = now();
    if (state.stopped || at >= state.session_deadline || at >= deadline) {
      return base::fail("native lifetime expired");
    }
    state.session_deadline = std::min(state.session_deadline, deadline);
  }
  parts.change->send(parts.change->borrow() + 1);
  return {};
}

void stop_native_session(const NativeSessionParts& parts) {
  {
    std::lock_guard lock(parts.cell->mutex);
    parts.cell->state.stopped = true;
  }
  parts.stop->send(true);
  parts.change->send(parts.change->borrow() + 1);
  parts.accepted->shutdown_both();
  parts.prepared->shutdown_both();
}

asio::awaitable<void> native_session_ended(const NativeSessionParts& parts) {
  if (!parts.task) co_return;
  auto task = parts.task;
  co_await task->wait_empty();
}

void release_native_session(const NativeSessionParts& parts) {
  if (parts.accepted) parts.accepted->release();
  if (parts.prepared) parts.prepared->release();
}

asio::awaitable<void> end_native_session(NativeSessionParts parts) {
  stop_native_session(parts);
  co_await native_session_ended(parts);
  release_native_session(parts);
}

NativeSessionParts clone_native_session(const NativeSessionParts& parts) { return parts; }

NativeRenewal::~NativeRenewal() {
  if (armed_ && parts_.cell) stop_native_session(parts_);
}

base::Status begin_native_renewal(const NativeSessionParts& parts) {
  std::lock_guard lock(parts.cell->mutex);
  auto& state = parts.cell->state;
  if (state.stopped || state.renewal_in_progress || now() >= state.session_deadline) {
    return base::fail("native renewal stopped/busy");
  }
  state.renewal_in_progress = true;
  return {};
}

base::Result<NativeRenewal> grant_native_renewal(const NativeSessionParts& parts,
                                                 std::array<std::uint8_t, 448> record,
                                                 Instant granted, std::uint64_t identity) {
  {
    std::lock_guard lock(parts.cell->mutex);
    auto& state = parts.cell->state;
    if (state.stopped || now() >= state.session_deadline) {
      return base::fail("native renewal expired");
    }
    state.native_deadline = granted;
    state.identity = identity;
  }
  return NativeRenewal(clone_native_session(parts), record, granted);
}

base::Result<Instant> commit_native_renewal(NativeRenewal& renewal, Instant requested) {
  if (!renewal.armed_) return base::fail("native renewal consumed");
  Instant deadline;
  {
    std::lock_guard lock(renewal.parts_.cell->mutex);
    auto& state = renewal.parts_.cell->state;
    deadline = std::min({renewal.granted_, requested, state.native_deadline});
    if (state.stopped || !state.renewal_in_progress || now() >= state.session_deadline ||
        deadline <= state.session_deadline) {
      return base::fail("native commit stale");
    }
    state.session_deadline = deadline;
    state.renewal_in_progress = false;
    renewal.armed_ = false;
  }
  renewal.parts_.change->send(renewal.parts_.change->borrow() + 1);
  return deadline;
}

}  // namespace quorvan::v1_gen2_tcp
