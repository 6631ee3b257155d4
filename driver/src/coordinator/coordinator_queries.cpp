// The owner's read-only requests (see coordinator_queries.hpp).

#include "coordinator_queries.hpp"

#include <algorithm>

#include "admission_coordinator.hpp"
#include "admission_requests.hpp"
#include "coordinator_reaper.hpp"
#include "driver/native_codes.hpp"
#include "route_coordinator.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

using namespace status;

namespace {

bool all_zero(const Id16& id) {
  return std::all_of(id.begin(), id.end(), [](auto b) { return b == 0; });
}

}  // namespace

// The requests that query the driver, its boot and the store; false for another function.
bool CoordinatorQueries::gc_serve_query(Work& w, WorkAnswer& answer) {
  auto& [result, kind, ack_object, ack_sequence, granted_ms, reply] = answer;
  (void)kind, (void)ack_object, (void)ack_sequence, (void)granted_ms;
  switch (w.function) {
    case function::kHandshake: {
      Epn1 hello;
      hello.capabilities = c_.udp_ ? 0x7F : 0x5F;  // 0x20: the UDP module exists
      hello.driver = c_.setup_.driver_instance;
      hello.service = c_.service_;
      std::copy(w.data.begin() + 16, w.data.begin() + 32, hello.nonce.begin());
      hello.max_lease_ms = 10000;
      hello.candidate_ms = 5000;
      hello.receipts = 256;
      reply = encode(hello);
      break;
    }
    case function::kBindingProof: {
      auto query = decode_challenge(ChallengeKind::binding_proof, w.data);
      result = query ? gc_readiness(*query, reply) : result::G2_NOT_VERIFIED;
      if (result == result::G2_OK && c_.gc_owner(w.process, w.file) != result::G2_OK) {
        reply.clear();
        result = result::G2_NOT_VERIFIED;
      }
      break;
    }
    case function::kBindingEpoch: {
      auto query = decode_challenge(ChallengeKind::binding_epoch, w.data);
      result = query ? boot_epoch(*query, reply) : result::G2_NOT_VERIFIED;
      break;
    }
    case function::kBootQuery: {
      auto query = decode_challenge(ChallengeKind::boot, w.data);
      result = query ? boot_query(*query, reply) : result::G2_NOT_VERIFIED;
      if (result == result::G2_OK && c_.gc_owner(w.process, w.file) != result::G2_OK) {
        reply.clear();
        result = result::G2_NOT_VERIFIED;
      }
      break;
    }
    case function::kEndpointQuery: {
      // The scope's row, then the store's lease answer for the receipt the query names.
      Id16 service{};
      {
        std::lock_guard guard(c_.lock_);
        service = c_.service_;
      }
      StoreRead read;
      result = c_.store_->read_acquire(w.scope, c_.setup_.driver_instance, service, read);
      if (result == result::G2_OK) {
        std::array<std::uint8_t, kEra1Bytes> lease{};
        const std::uint64_t now = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
        result = c_.store_->read_lease(read, w.data, Requester{w.process, w.file}, now, lease);
        if (result == result::G2_OK) reply.assign(lease.begin(), lease.end());
        RouteStore::read_release(read);
      }
      break;
    }
    case function::kRedeem:
    case function::kLeaseRenewal:
    case function::kEndpointRefresh:
      result = c_.lease_requests_.lease_request(w, reply);
      break;
    case function::kDiagnostics: {
      // The ring pages its events, or the drain snapshot taken now.
      Bytes output(w.output, 0);
      std::uint32_t written = 0;
      const auto slots = c_.fences_.snapshot();
      result = c_.ring_
                   ? c_.ring_->query(w.data, c_.kernel_.interrupt_time_ms(), slots, output, written)
                   : result::G2_NOT_VERIFIED;
      if (result == result::G2_OK) reply.assign(output.begin(), output.begin() + written);
      break;
    }
    default:
      return false;
  }
  return true;
}

std::uint32_t CoordinatorQueries::gc_readiness(const ChallengeRecord& query, Bytes& reply) const {
  if (!c_.setup_.boot_identity() || !c_.filtering_.namespace_inventory())
    return result::G2_NOT_VERIFIED;
  // Every service filter still installed and exact.
  std::size_t counted = 0;
  for (const std::size_t entry : c_.filtering_.service_entries_) {
    const auto held = c_.filtering_.filters_->entry(entry);
    if (!held || held->scope != 0 || !held->installed ||
        !c_.filtering_.filters_->gc_inventory(c_.engine_, entry, c_.app_, c_.sd_)) {
      break;
    }
    ++counted;
  }
  if (counted != (c_.family_ == 0 ? 14u : 7u)) return result::G2_NOT_VERIFIED;
  // The dual-family UDP bit needs both families and the UDP module; the module's own bits
  // need the module.
  std::uint64_t mask = c_.family_ == 0   ? 0xFFFF
                       : c_.family_ == 4 ? 0xFEBF
                       : c_.family_ == 6 ? 0xFF5F
                                         : 0xFE1F;
  if (c_.family_ != 0 || !c_.udp_) mask &= ~std::uint64_t{0x0200};
  if (!c_.udp_) mask &= ~std::uint64_t{0x0180};
  Pbr1 ready;
  ready.request_id = query.request_id;
  ready.ready = mask;
  ready.driver = c_.setup_.driver_instance;
  ready.service = c_.service_;
  ready.challenge = query.challenge;
  ready.family = c_.family_;
  {
    // The scope tracking slots in use: one per scope that has work or is closing. This
    // request has no scope, so an owner with nothing outstanding answers 0.
    std::lock_guard guard(c_.lock_);
    std::vector<std::uint64_t> scopes;
    for (const Work& w : c_.requests_.works()) {
      if (w.used && w.scope != 0) scopes.push_back(w.scope);
    }
    for (const FenceNote& note : c_.fences_.notes()) {
      if (note.scope != 0) scopes.push_back(note.scope);
    }
    std::sort(scopes.begin(), scopes.end());
    const auto distinct = std::unique(scopes.begin(), scopes.end()) - scopes.begin();
    ready.busy = static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(distinct, G2N_SCOPES));
  }
  ready.now_ms = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  // The proof stands only while the boot it was made in is still proved.
  if (!c_.setup_.boot_identity()) return result::G2_NOT_VERIFIED;
  reply = encode(ready);
  return result::G2_OK;
}

std::uint32_t CoordinatorQueries::boot_query(const ChallengeRecord& query, Bytes& reply) const {
  const auto identity = c_.setup_.boot_identity();
  if (!identity) return result::G2_NOT_VERIFIED;
  Ekb1 boot;
  boot.request_id = query.request_id;
  boot.boot_identity = *identity;
  boot.driver = c_.setup_.driver_instance;
  boot.service = c_.service_;
  boot.challenge = query.challenge;
  boot.sequence = c_.sequence_floor();
  boot.now_ms = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  reply = encode(boot);
  return result::G2_OK;
}

std::uint32_t CoordinatorQueries::boot_epoch(const ChallengeRecord& query, Bytes& reply) const {
  // The boot the coordinator was made in must still be the system's.
  if (c_.kernel_.boot_id != c_.setup_.boot_id || c_.kernel_.boot_id == 0 || all_zero(c_.service_)) {
    return result::G2_NOT_VERIFIED;
  }
  Ebr1 epoch;
  epoch.request_id = query.request_id;
  epoch.boot_id = c_.kernel_.boot_id;
  epoch.driver = c_.setup_.driver_instance;
  epoch.service = c_.service_;
  epoch.now_ms = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  epoch.challenge = query.challenge;
  reply = encode(epoch);
  return result::G2_OK;
}

}  // namespace quorvan::driver
