// The route service's lease requests (see coordinator_lease_requests.hpp).

#include "coordinator_lease_requests.hpp"

#include "endpoint_engine.hpp"
#include "route_coordinator.hpp"

namespace quorvan::driver {

using namespace result;

namespace {

constexpr std::uint64_t kLeaseMs = 10000;  // the longest lease the handshake announces

}  // namespace

std::uint32_t LeaseRequests::gc_stream_check(std::uint64_t scope, std::uint64_t receipt,
                                             std::uint64_t proxy, std::uint64_t peer,
                                             bool relay_leg) {
  if (proxy == 0 || (relay_leg && peer == 0)) return G2_NOT_VERIFIED;
  const std::uint64_t now = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  // The legs of the receipt.
  struct Leg {
    std::uint64_t endpoint = 0;
    std::uint32_t kind = 0;
  };
  std::array<Leg, 3> legs{};
  std::size_t count = 0;
  std::uint32_t family = 0;
  const bool found = c_.store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& r : engine.receipts) {
      if (r.key != receipt || r.scope != scope) continue;
      if ((r.state != ReceiptState::redirected && r.state != ReceiptState::bound) ||
          r.deadline <= now || (r.proxy_endpoint != 0 && r.proxy_endpoint != proxy)) {
        return false;
      }
      if (relay_leg && (r.state != ReceiptState::bound || r.peer_endpoint != peer)) return false;
      legs[count++] = {r.game_endpoint, 1};
      legs[count++] = {proxy, 2};
      if (relay_leg) legs[count++] = {r.relay_endpoint, 4};
      family = r.game_tuple_set ? r.game_tuple.family : 0;
      return true;
    }
    return false;
  });
  if (!found) return G2_NOT_VERIFIED;
  // Each leg's lease, under the coordinator lock.
  bool pending = false;
  {
    std::lock_guard guard(c_.lock_);
    if (c_.stopped_.load()) return G2_NOT_VERIFIED;
    const auto slots = c_.stream_guard_.stream_slots();
    for (std::size_t j = 0; j < slots.size(); ++j) {
      if ((family == 0 || slots[j].family == family) && !c_.stream_guard_.stream_installed_[j]) {
        return G2_NOT_VERIFIED;
      }
    }
    for (std::size_t l = 0; l < count; ++l) {
      const StreamLease* held = nullptr;
      for (const auto& s : c_.leases_.streams()) {
        if (!s.used || s.receipt != receipt || s.scope != scope || s.endpoint != legs[l].endpoint ||
            s.kind != legs[l].kind) {
          continue;
        }
        if (held != nullptr || s.closing || s.state == 3) return G2_NOT_VERIFIED;
        held = &s;
      }
      if (held == nullptr || held->state != 2) pending = true;
    }
  }
  if (pending) return G2B_DRAIN_PENDING;
  return c_.store_->with_engine([&](const EndpointEngine& engine) {
    for (std::size_t l = 0; l < count; ++l) {
      if (!gc_stream_valid(engine, scope, receipt, legs[l].endpoint, legs[l].kind, now)) {
        return G2_NOT_VERIFIED;
      }
    }
    return G2_OK;
  });
}

std::uint32_t LeaseRequests::lease_request(const Work& w, Bytes& reply) {
  Id16 service{};
  {
    std::lock_guard guard(c_.lock_);
    service = c_.service_;
  }
  StoreRead read;
  std::uint32_t status = c_.store_->read_acquire(w.scope, c_.setup_.driver_instance, service, read);
  if (status != G2_OK) return status;
  struct ReadGuard {
    StoreRead& read;
    ~ReadGuard() { RouteStore::read_release(read); }
  } guard{read};
  const Requester requester{w.process, w.file};
  const std::uint64_t now = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  std::array<std::uint8_t, kEra1Bytes> answer{};
  if (w.function == function::kRedeem) {
    const auto request = decode_erq1(w.data);
    if (!request) return kInvalid;
    // The receipt whose redirect context the request carries, without the relay leg.
    const std::uint64_t receipt = c_.store_->with_engine([&](const EndpointEngine& engine) {
      for (const auto& r : engine.receipts) {
        if (r.state != ReceiptState::free && r.scope == w.scope &&
            r.candidate == request->candidate) {
          return r.key;
        }
      }
      return std::uint64_t{0};
    });
    status = gc_stream_check(w.scope, receipt, request->proxy_endpoint, 0, false);
    if (status == G2_OK) {
      status = c_.store_->read_redeem(read, w.data, requester, now, kLeaseMs, answer);
    }
  } else {
    const LeaseRecordKind kind =
        w.function == function::kLeaseRenewal ? LeaseRecordKind::renewal : LeaseRecordKind::refresh;
    const auto request = decode_lease_record(kind, w.data);
    if (!request) return kInvalid;
    status = gc_stream_check(w.scope, request->receipt, request->proxy_endpoint,
                             request->peer_endpoint, true);
    if (status == G2_OK && kind == LeaseRecordKind::renewal) {
      status = c_.store_->read_renew(read, w.data, requester, now, answer);
    } else if (status == G2_OK) {
      // An endpoint refresh is answered as the query of the same receipt.
      LeaseRecord query = *request;
      query.kind = LeaseRecordKind::query;
      status = c_.store_->read_lease(read, encode(query), requester, now, answer);
    }
  }
  if (status == G2_OK) reply.assign(answer.begin(), answer.end());
  return status;
}
}  // namespace quorvan::driver
