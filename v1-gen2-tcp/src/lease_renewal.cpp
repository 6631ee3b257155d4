#include "v1_gen2_tcp/lease_renewal.hpp"

#include "base/try.hpp"
#include "v1_gen2_tcp/stream_frame.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quorvan::v1_gen2_tcp {

namespace {

Instant now() { return std::chrono::steady_clock::now(); }

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

Digest renewal_ack_digest(std::span<const std::uint8_t> control) { return sha256_bytes(control); }

LeaseRenewal::LeaseRenewal(LeaseRenewalSetup setup)
    : setup_(std::move(setup)), current_(setup_.initial_permit) {}

// The renewal work letting go stops the lease, as its stop step does.
LeaseRenewal::~LeaseRenewal() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

bool LeaseRenewal::live_locked(Instant at) const {
  if (stopped_ || at >= setup_.lease_deadline) return false;
  if (setup_.socket_guard && !stop_signal_alive(*setup_.socket_guard)) return false;
  if (setup_.native_guard && !stop_signal_alive(*setup_.native_guard)) return false;
  return true;
}

bool LeaseRenewal::lease_renewal_live() {
  std::lock_guard lock(mutex_);
  return live_locked(now());
}

Instant LeaseRenewal::renewal_deadline() {
  std::lock_guard lock(mutex_);
  const auto at = now();
  return live_locked(at) ? setup_.lease_deadline : at;
}

base::Broadcast<std::uint64_t>::Receiver LeaseRenewal::lease_state_handle() {
  return change_.subscribe();
}

base::Result<std::optional<ControlMessage>> LeaseRenewal::next_control() {
  std::lock_guard lock(mutex_);
  if (!live_locked(now())) return base::fail("control stopped");
  if (pending_ && !pending_->handed_out) {
    pending_->handed_out = true;
    return std::optional<ControlMessage>{ControlMessage{
        4, std::vector<std::uint8_t>(pending_->control.begin(), pending_->control.end())}};
  }
  return std::optional<ControlMessage>{};
}

base::Status LeaseRenewal::flush_renewal(std::uint8_t kind, std::span<const std::uint8_t> body) {
  std::lock_guard lock(mutex_);
  if (!live_locked(now())) return base::fail("control flush expired");
  if (kind == 4) {
    if (!pending_) return base::fail("renewal missing");
    if (!pending_->handed_out || body.size() != kRelayPermitBytes || pending_->flushed ||
        !same(body, pending_->control)) {
      return base::fail("renewal flush mismatch");
    }
    pending_->flushed = true;
    if (pending_->acknowledged) return commit_locked();
    return {};
  }
  if (kind == 5) return base::fail("ACK flush mismatch");
  return base::fail("control flush kind");
}

base::Status LeaseRenewal::accept_renewal_control(std::uint8_t kind,
                                                  std::span<const std::uint8_t> body) {
  std::lock_guard lock(mutex_);
  auto refuse = [&](base::Status error) {
    stop_locked();
    return error;
  };
  if (!live_locked(now())) return refuse(base::fail("late renewal control"));
  if (kind != 5) return refuse(base::fail("renewal control direction"));
  if (!pending_) return refuse(base::fail("unsolicited renewal ACK"));
  const auto expected = renewal_ack_digest(pending_->control);
  if (!pending_->handed_out || pending_->acknowledged || body.size() != kRenewalAckBytes ||
      !same(body, expected)) {
    return refuse(base::fail("renewal ACK mismatch/replay"));
  }
  if (pending_->flushed) {
    if (auto committed = commit_locked(); !committed) return refuse(std::move(committed));
    return {};
  }
  pending_->acknowledged = true;
  return {};
}

base::Status LeaseRenewal::commit_locked() {
  if (!live_locked(now())) return base::fail("late renewal ACK");
  if (!pending_) return base::fail("unsolicited renewal ACK");
  Pending taken = std::move(*pending_);
  pending_.reset();
  auto applied = apply_locked(taken.control, taken.native);
  taken.waiter.send(applied);
  if (!applied) return base::fail("renewal commit refused");
  return {};
}

base::Result<Instant> LeaseRenewal::prepare_locked(const RelayPermit& next) {
  const auto at = now();
  if (!live_locked(at)) return base::fail("renewal stopped/expired");
  const auto estimate = setup_.clock->read();
  if (auto current = permit_remaining(current_, estimate); !current) {
    return base::fail(current.error());
  }
  auto remaining = permit_remaining(next, estimate);
  QUORVAN_TRY(remaining);
  if (auto checked = check_relay_permit(next, *setup_.verifier,
                                        setup_.initial_permit.service_certificate,
                                        setup_.initial_permit.exit_certificate, estimate);
      !checked) {
    return base::fail(checked.error());
  }
  if (auto bound = check_receipt_binding(setup_.receipt, setup_.initial_permit); !bound) {
    return base::fail(bound.error());
  }
  const std::span<const std::uint8_t> old_bytes(current_.bytes);
  const std::span<const std::uint8_t> new_bytes(next.bytes);
  const bool immutable =
      same(old_bytes.first(376), new_bytes.first(376)) &&
      same(old_bytes.subspan(384, 64), new_bytes.subspan(384, 64)) &&
      next.endpoint.lease_until > current_.endpoint.lease_until &&
      same(old_bytes.subspan(448, 80), new_bytes.subspan(448, 80)) &&
      same(old_bytes.subspan(552, 24), new_bytes.subspan(552, 24)) &&
      next.expires_unix_ms >= current_.expires_unix_ms &&
      next.issued_unix_ms >= current_.issued_unix_ms && next.sequence > current_.sequence;
  if (!immutable) return base::fail("renewal immutable identity/sequence");
  const auto grown = setup_.lease_deadline +
                     std::chrono::milliseconds(next.expires_unix_ms - current_.expires_unix_ms);
  return std::min(grown, at + *remaining);
}

base::Status LeaseRenewal::apply_locked(const PermitBytes& control, NativeRenewal& native) {
  auto next = check_relay_permit_shape(control);
  QUORVAN_TRY(next);
  auto deadline = prepare_locked(*next);
  QUORVAN_TRY(deadline);
  if (!same(native.record(), next->endpoint_record())) {
    return base::fail("native renewed ticket mismatch");
  }
  auto committed = commit_native_renewal(native, std::min(*deadline, native.granted()));
  QUORVAN_TRY(committed);
  const auto new_deadline = *committed;
  if (new_deadline <= setup_.lease_deadline || !live_locked(now())) {
    return base::fail("renewal has no remaining extension");
  }
  if (auto extended = extend_endpoint_lifetime(*setup_.game_lifetime, new_deadline); !extended) {
    return extended;
  }
  if (auto extended = extend_endpoint_lifetime(*setup_.relay_lifetime, new_deadline);
      !extended) {
    return extended;
  }
  setup_.lease_deadline = new_deadline;
  current_ = std::move(next).value();
  in_progress_ = false;
  return {};
}

base::Result<NativeRenewalTicket> LeaseRenewal::begin_renewal() {
  std::lock_guard lock(mutex_);
  if (!live_locked(now()) || in_progress_) return base::fail("renewal stopped/busy");
  if (!setup_.native) return base::fail("native supervisor unavailable");
  in_progress_ = true;
  return NativeRenewalTicket{clone_native_session(*setup_.native)};
}

base::Status LeaseRenewal::submit_renewal(std::span<const std::uint8_t> permit,
                                          std::optional<NativeRenewal>& native,
                                          RenewalWaiter::Sender waiter) {
  if (!native) return base::fail("renewal consumed");
  auto shaped = check_relay_permit_shape(permit);
  QUORVAN_TRY(shaped);
  std::lock_guard lock(mutex_);
  if (!in_progress_ || pending_) return base::fail("renewal pending");
  const auto endpoint = expect_validated_epb(*shaped);
  const auto record = driver::encode(endpoint);
  if (!same(record, native->record())) return base::fail("renewal native/backend mismatch");
  pending_.emplace(Pending{shaped->bytes, std::move(waiter), std::move(*native)});
  native.reset();
  // The pump asks again and finds the control to send.
  change_.send(change_.borrow() + 1);
  return {};
}

void LeaseRenewal::stop_locked() {
  stopped_ = true;
  if (setup_.game_lifetime) end_endpoint_lifetime(*setup_.game_lifetime);
  if (setup_.relay_lifetime) end_endpoint_lifetime(*setup_.relay_lifetime);
  if (setup_.native) stop_native_session(*setup_.native);
  if (pending_) {
    Pending taken = std::move(*pending_);
    pending_.reset();
    taken.waiter.send(base::fail("renewal stopped"));
  }
  change_.send(change_.borrow() + 1);
}

void LeaseRenewal::stop_lease_renewal() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

std::array<std::uint8_t, 448> LeaseRenewal::current_record() {
  std::lock_guard lock(mutex_);
  std::array<std::uint8_t, 448> out{};
  const auto record = current_.endpoint_record();
  std::copy(record.begin(), record.end(), out.begin());
  return out;
}

std::pair<EndpointPermitDiagnostics, EndpointReceiptDiagnostics>
LeaseRenewal::permit_diagnostics_snapshot() {
  std::lock_guard lock(mutex_);
  return {summarize_endpoint_permit(current_), summarize_endpoint_receipt(setup_.receipt)};
}

RelayPermit LeaseRenewal::current_permit() {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace quorvan::v1_gen2_tcp
