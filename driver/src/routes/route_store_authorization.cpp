// The authorization of a classify for roles 1 to 4: the filter's owner found, then an accepted
// connect or a relay leg proved against the live row of its scope.

#include "route_store.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/security/crypto.hpp"

namespace quorvan::driver {

using namespace result;
using namespace store_detail;
using platform::kernel::Irql;

namespace {

// Releases a store read as the scope that took it ends.
struct ReadGuard {
  StoreRead& read;
  ~ReadGuard() { RouteStore::read_release(read); }
};

}  // namespace

std::optional<StoreFilterOwner> StoreAuthorization::filter_owner(std::uint64_t filter) const {
  std::optional<StoreFilterOwner> owner;
  std::lock_guard guard(t_.publication_);
  if (t_.observer_) {
    for (const auto& b : t_.observer_->bindings) {
      if (b.native_filter_id == filter) {
        owner = StoreFilterOwner{
            b, true, 0, t_.observer_->driver, t_.observer_->service, t_.observer_->app};
      }
    }
  }
  for (const auto& record : t_.published_) {
    if (owner) break;
    for (const auto& b : record.filters) {
      if (b.native_filter_id == filter && b.application_role == G2B_GAME_ROLE) {
        owner = StoreFilterOwner{
            b, false, record.scope, record.window.driver, record.window.service, record.game_app};
      }
    }
  }
  return owner;
}

Authorized StoreAuthorization::authorize(std::uint64_t filter, const AuthorizeFacts& facts) {
  const bool referenced = t_.references_.acquire();
  struct Reference {
    platform::kernel::RundownProtection& r;
    bool held;
    ~Reference() {
      if (held) r.release();
    }
  } reference{t_.references_, referenced};

  auto owner = filter_owner(filter);
  if (!owner) return {false, G2_NOT_FOUND};
  const FilterBinding& binding = owner->binding;
  const bool service = owner->service;
  const std::uint64_t scope = owner->scope;
  Authorized answer{true, G2_NOT_VERIFIED};
  if (!referenced) return answer;

  StoreRead read;
  ReadGuard read_guard{read};
  if (!service) {
    if (reads_.read_acquire(scope, owner->driver, owner->service_id, read) != G2_OK) return answer;
    owner->expected_app = read.row->body.game_app;
  } else {
    std::lock_guard guard(t_.publication_);
    if (!t_.observer_ || !t_.observer_->admitted || t_.stopped_) return answer;
  }

  const bool shape_ok = facts.layer == binding.runtime_layer &&
                        facts.callout_id == binding.callout_id && facts.role >= 1 &&
                        facts.role <= 4 && facts.role == binding.role && facts.tuple &&
                        facts.tuple->family == (binding.mapped ? 4u : binding.family) &&
                        facts.app_id == owner->expected_app;
  if (!shape_ok) {
    if (service) {
      t_.degrade();
    } else if (facts.endpoint != 0) {
      std::lock_guard guard(t_.ledger_);
      g2n_close_endpoint(*t_.engine_, facts.endpoint);
    } else {
      {
        std::lock_guard guard(t_.publication_);
        read.row->admitted = false;
      }
      std::lock_guard guard(t_.ledger_);
      g2n_revoke_scope(*t_.engine_, scope);
    }
    return answer;
  }
  const NativeTuple& tuple = *facts.tuple;

  if (!service) {
    std::lock_guard guard(t_.ledger_);
    if (!t_.live_locked(*read.row, read.row_id, facts.now)) return answer;
    GameLeg leg;
    leg.game_endpoint = facts.endpoint;
    leg.filter = filter;
    leg.tuple = tuple;
    leg.original_destination = facts.original_destination;
    leg.original_port = facts.original_port;
    leg.redirecting_pid = facts.redirect_pid;
    leg.redirected = true;
    answer.status = g2n_record_game_leg(*t_.engine_, leg, facts.now);
    return answer;
  }

  if (binding.role == G2B_RESOURCE) {
    G2nObservation o;
    o.endpoint = facts.endpoint;
    o.filter = filter;
    o.kind = G2N_RESOURCE;
    o.live = true;
    o.tuple = tuple;
    std::lock_guard guard(t_.ledger_);
    answer.status = g2n_observe(*t_.engine_, o);
    return answer;
  }
  if (binding.role == G2B_ACCEPT) return authorize_accepted(*owner, filter, facts);
  if (binding.role == G2B_PROXY_AUTH) return authorize_relay_leg(*owner, filter, facts);
  return answer;
}

// An accepted connection is observed for the one published scope that listens on its parent.
Authorized StoreAuthorization::authorize_accepted(const StoreFilterOwner& owner,
                                                  std::uint64_t filter,
                                                  const AuthorizeFacts& facts) {
  const NativeTuple& tuple = *facts.tuple;
  const Id16& driver = owner.driver;
  const Id16& service_id = owner.service_id;
  Authorized answer{true, G2_NOT_VERIFIED};
  std::size_t count = 0;
  std::uint64_t accepted_scope = 0;
  {
    std::lock_guard guard(t_.publication_);
    for (const auto& record : t_.published_) {
      if (record.window.listener_endpoint == facts.parent_endpoint) {
        ++count;
        accepted_scope = record.scope;
      }
    }
  }
  if (count == 0) return {false, G2_NOT_FOUND};
  if (count > 1) {
    t_.degrade();
    return answer;
  }
  StoreRead scope_read;
  ReadGuard scope_guard{scope_read};
  if (reads_.read_acquire(accepted_scope, driver, service_id, scope_read) != G2_OK ||
      scope_read.row->body.policy.window.listener_endpoint != facts.parent_endpoint) {
    return answer;
  }
  std::lock_guard guard(t_.ledger_);
  if (!t_.live_locked(*scope_read.row, scope_read.row_id, facts.now)) return answer;
  G2nObservation o;
  o.endpoint = facts.endpoint;
  o.parent = facts.parent_endpoint;
  o.filter = filter;
  o.kind = G2N_ACCEPTED;
  o.live = true;
  o.tuple = tuple;
  answer.status = g2n_observe(*t_.engine_, o);
  return answer;
}

// A relay leg's connect binds to the one bound receipt of its endpoint (or of its local port).
Authorized StoreAuthorization::authorize_relay_leg(const StoreFilterOwner& owner,
                                                   std::uint64_t filter,
                                                   const AuthorizeFacts& facts) {
  const NativeTuple& tuple = *facts.tuple;
  const Id16& driver = owner.driver;
  const Id16& service_id = owner.service_id;
  Authorized answer{true, G2_NOT_VERIFIED};
  std::uint64_t key = 0, receipt_scope = 0;
  {
    std::lock_guard guard(t_.ledger_);
    for (const auto& r : t_.engine_->receipts) {
      if (r.state == ReceiptState::bound && facts.endpoint != 0 &&
          (r.peer_endpoint == facts.endpoint || r.relay_endpoint == facts.endpoint)) {
        key = r.key;
        receipt_scope = r.scope;
      }
    }
    if (key == 0) {
      // The relay leg's connect may name its own endpoint: the outbound socket's local port
      // identifies the one unbound receipt it belongs to.
      for (const auto& r : t_.engine_->receipts) {
        if (r.state != ReceiptState::bound || r.relay_bound) continue;
        for (const auto& o : t_.engine_->observations) {
          if (o.endpoint == r.peer_endpoint && o.kind == G2N_RESOURCE &&
              o.tuple.local_port == tuple.local_port && o.tuple.family == tuple.family) {
            key = r.key;
            receipt_scope = r.scope;
          }
        }
      }
    }
  }
  if (key == 0) return {false, G2_NOT_FOUND};
  StoreRead scope_read;
  ReadGuard scope_guard{scope_read};
  if (reads_.read_acquire(receipt_scope, driver, service_id, scope_read) != G2_OK) return answer;
  std::lock_guard guard(t_.ledger_);
  if (!t_.live_locked(*scope_read.row, scope_read.row_id, facts.now)) return answer;
  const bool still = std::any_of(
      t_.engine_->receipts.begin(), t_.engine_->receipts.end(), [&](const G2nReceipt& r) {
        return r.key == key && r.scope == receipt_scope && r.state == ReceiptState::bound;
      });
  if (!still) return answer;
  answer.status = g2n_bind_relay_leg(*t_.engine_, facts.endpoint, filter, tuple, facts.now);
  return answer;
}

}  // namespace quorvan::driver
