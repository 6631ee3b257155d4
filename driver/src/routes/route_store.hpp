#pragma once

// The route store: one row per routing scope, built from the service's policy record and the
// filters the coordinator installed for it. A row is prepared (copied, checked, hashed) without
// authority and admitted only by a publication that presents the publication path's seal; wire
// data alone can never admit one. Readers reach a row through a reservation that holds it
// against freeing and is checked live against the endpoint engine's grant at each use. Anything
// that contradicts the proofs fences a scope or degrades the whole store; nothing is repaired in
// place. Each concern is a part of its own (route_store_parts.hpp) over the store's tables.

#include <memory>
#include <mutex>
#include <optional>

#include "route_store_parts.hpp"
#include "route_store_records.hpp"

namespace quorvan::driver {

class RouteStore {
 public:
  // G2BStoreCreate.
  static std::unique_ptr<RouteStore> create();
  // G2BStoreDestroy: stops the store and frees it.
  ~RouteStore();
  RouteStore(const RouteStore&) = delete;
  RouteStore& operator=(const RouteStore&) = delete;

  // G2BStoreStop.
  void stop();
  bool stopped() const { return t_.stopped(); }

  // G2BStorePrepare: the row handed out, or the status.
  std::uint32_t prepare(const StorePrepare& body, std::uint64_t process, std::uint64_t file,
                        StoreRow*& out) {
    return preparation_.prepare(body, process, file, out);
  }
  // G2BStorePublishVerified.
  std::uint32_t publish_verified(StoreRow* row, const PublicationProof& proof, std::uint64_t now) {
    return publication_.publish_verified(row, proof, now);
  }
  // G2BRetireScope.
  std::uint32_t retire_scope(std::uint64_t scope) { return publication_.retire_scope(scope); }
  // g2b_native_fence.
  void native_fence(std::uint64_t scope, std::uint64_t endpoint) {
    fences_.native_fence(scope, endpoint);
  }
  // The store's side of the listener claim: the scope's fence bound to the listener endpoint,
  // its generation and the resource observation's sequence. 9 when the scope's fence is bound
  // to another listener or revoked, 8 when 64 fences exist.
  std::uint32_t bind_fence(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t listener,
                           std::uint64_t resource_sequence) {
    return fences_.bind_fence(scope, endpoint, listener, resource_sequence);
  }
  std::optional<ScopeFence> fence(std::uint64_t scope) const { return fences_.fence(scope); }
  // g2b_degrade.
  void degrade() { t_.degrade(); }
  // g2b_service_prepare_data.
  std::uint32_t service_prepare_data(const StorePrepare& body, std::uint64_t process,
                                     std::uint64_t file) {
    return preparation_.service_prepare_data(body, process, file);
  }

  // G2BReadAcquire / G2BReadRelease.
  std::uint32_t read_acquire(std::uint64_t scope, const Id16& driver, const Id16& service,
                             StoreRead& read) {
    return reads_.read_acquire(scope, driver, service, read);
  }
  static void read_release(StoreRead& read);
  // g2b_live.
  bool live(const StoreRead& read, std::uint64_t now) { return reads_.live(read, now); }
  // G2BReadGrant: the grant's two reference words and the remaining ms.
  std::uint32_t read_grant(const StoreRead& read, const Requester& requester, std::uint64_t now,
                           std::uint64_t& word_1, std::uint64_t& word_2,
                           std::uint32_t& remaining_ms) {
    return reads_.read_grant(read, requester, now, word_1, word_2, remaining_ms);
  }
  // G2BReadContext.
  std::uint32_t read_context(const StoreRead& read, ByteView key, std::uint64_t now,
                             std::array<std::uint8_t, kEpc1Bytes>& out) {
    return reads_.read_context(read, key, now, out);
  }
  // G2BReadLease (EQL1), G2BReadRedeem (ERQ1), G2BReadRenew (ERN1): the 512-byte ERA1 reply.
  std::uint32_t read_lease(const StoreRead& read, ByteView request, const Requester& requester,
                           std::uint64_t now, std::array<std::uint8_t, kEra1Bytes>& reply) {
    return reads_.read_lease(read, request, requester, now, reply);
  }
  std::uint32_t read_redeem(const StoreRead& read, ByteView request, const Requester& requester,
                            std::uint64_t now, std::uint64_t lease_ms,
                            std::array<std::uint8_t, kEra1Bytes>& reply) {
    return reads_.read_redeem(read, request, requester, now, lease_ms, reply);
  }
  std::uint32_t read_renew(const StoreRead& read, ByteView request, const Requester& requester,
                           std::uint64_t now, std::array<std::uint8_t, kEra1Bytes>& reply) {
    return reads_.read_renew(read, request, requester, now, reply);
  }

  // The grant refresh under the ledger lock: the read row live now and the ceiling ahead, then
  // g2n_refresh_grant; the new grant sequence and the ms to the ceiling.
  std::uint32_t refresh_grant(const StoreRead& read, std::uint64_t previous,
                              const Requester& requester, std::uint64_t now, std::uint64_t ceiling,
                              std::uint64_t& sequence, std::uint32_t& remaining_ms) {
    return reads_.refresh_grant(read, previous, requester, now, ceiling, sequence, remaining_ms);
  }

  // G2BAuthorize, for roles 1 to 4.
  Authorized authorize(std::uint64_t filter, const AuthorizeFacts& facts) {
    return authorization_.authorize(filter, facts);
  }

  // The engine, under the ledger lock, for the callouts that work on it directly.
  template <typename F>
  auto with_engine(F&& f) {
    std::lock_guard guard(t_.ledger_);
    return f(*t_.engine_);
  }
  // The enrolled service's observer, built from a service-only body and admitted at once:
  // G2_CONFLICT when the store is stopped or already has one.
  std::uint32_t admit_observer(const StorePrepare& body, std::uint64_t process,
                               std::uint64_t file) {
    return preparation_.admit_observer(body, process, file);
  }
  // The game application id of a scope's published record, kept after its row was withdrawn.
  std::optional<Bytes> published_game_app(std::uint64_t scope) const {
    return fences_.published_game_app(scope);
  }
  // A redirect's receipt, issued under the ledger lock while the read row is live: kExpired when
  // it no longer is, else the engine's answer. `key` is the new receipt's.
  std::uint32_t issue_redirect(const StoreRead& read, std::uint64_t endpoint,
                               const NativeTuple& tuple, const Id16& nonce, bool mapped,
                               std::uint64_t now, std::array<std::uint8_t, kEpc1Bytes>& context,
                               std::uint64_t& key) {
    return reads_.issue_redirect(read, endpoint, tuple, nonce, mapped, now, context, key);
  }
  std::uint32_t published_count() const { return fences_.published_count(); }
  // The highest generation the store knows: the published records' policy and fifth policy
  // value, the fences' generations, the live grants' policy, fourth and fifth values; the u64
  // maximum when a table holds more than it ever may.
  std::uint64_t sequence_floor() const { return fences_.sequence_floor(); }
  void mark_drained(std::uint64_t scope) { publication_.mark_drained(scope); }
  // The policy generation of the scope's published record (0: none).
  std::uint64_t published_policy(std::uint64_t scope) const {
    return fences_.published_policy(scope);
  }
  // g2b_scope_unused: no row, retired row or engine grant or receipt names the scope.
  bool scope_unused(std::uint64_t scope) { return fences_.scope_unused(scope); }

 private:
  RouteStore();

  // Declared in the order each part needs the ones before it.
  RouteStoreTables t_{this};
  StorePreparation preparation_{t_};
  StorePublication publication_{t_, preparation_};
  StoreFences fences_{t_};
  StoreReads reads_{t_};
  StoreAuthorization authorization_{t_, reads_};
};

}  // namespace quorvan::driver
