#pragma once

// The route store: one row per routing scope, built from the service's policy record and the
// filters the coordinator installed for it. A row is prepared (copied, checked, hashed) without
// authority and admitted only by a publication that presents the publication path's seal; wire
// data alone can never admit one. Readers reach a row through a reservation that holds it
// against freeing and is checked live against the endpoint engine's grant at each use. Anything
// that contradicts the proofs fences a scope or degrades the whole store; nothing is repaired in
// place.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "coordinator_filters.hpp"
#include "endpoint_engine.hpp"
#include "platform/kernel_model.hpp"

namespace quorvan::driver {

inline constexpr std::size_t G2B_FILTERS = 24;
inline constexpr std::size_t G2B_BLOB_BYTES = 4096;
inline constexpr std::uint32_t G2B_VERSION = 1;
inline constexpr std::uint32_t G2B_PREPARE_BYTES = 22072;
inline constexpr std::uint32_t G2B_APP_ACCOUNT_ENDPOINT = 2;

// g2n_sha256: 0, 1 for a length outside 1 to 4096, 7 above passive level; the output is zeroed
// first and again on failure.
std::uint32_t g2n_sha256(ByteView data, Bytes32& out);

// g2b_sd: a self-relative descriptor of one allow entry for one SID.
bool g2b_sd(ByteView descriptor);

// G2B_PREPARE: what the coordinator hands the store for one scope.
struct StorePrepare {
  std::uint32_t version = G2B_VERSION;
  std::uint32_t size = G2B_PREPARE_BYTES;
  std::uint32_t authority = G2B_APP_ACCOUNT_ENDPOINT;
  std::vector<FilterBinding> filters;  // 1 to 24
  Bytes game_app;
  Bytes game_sd;
  Bytes service_app;
  Bytes service_sd;
  G2nPolicy policy;
};
bool g2b_valid_prepare(const StorePrepare& body);

struct StoreRow {
  platform::kernel::RundownProtection readers;
  platform::kernel::RundownProtection builders;
  StorePrepare body;
  std::uint64_t owner_process = 0;
  std::uint64_t owner_file = 0;
  std::uint64_t id = 0;
  bool admitted = false;
  std::uint32_t status = 1;  // 1 while the digests are computed, then their result
};

// G2B_SCOPE_FENCE.
struct ScopeFence {
  std::uint64_t scope = 0;
  std::uint64_t endpoint = 0;  // the listener endpoint the scope was claimed for
  std::uint64_t generation = 1;
  std::uint64_t listener = 0;
  std::uint64_t resource_sequence = 0;
  bool revoked = false;
  bool bound = false;
};

// G2B_SERVICE: the enrolled service as the publications proved it.
struct StoreService {
  std::uint64_t owner_process = 0;
  std::uint64_t owner_file = 0;
  Id16 driver{};
  Id16 service{};
  Bytes app;
  Bytes sd;
  std::vector<FilterBinding> bindings;  // application role 2, at most 24
  bool admitted = false;
};

// What a published scope keeps for the classify and read sides.
struct PublishedRecord {
  std::uint64_t scope = 0;
  std::vector<FilterBinding> filters;
  Epw1 window;  // identities, policy words, listener endpoint, listening family
  Bytes32 policy_digest{};
  Bytes game_app;
  bool drained = false;
};

// The publication path's seal. Only that path makes one (route_publication_seal.hpp); the store
// checks a proof's seal by its address.
struct PublicationSeal;

struct PublicationProof {
  const PublicationSeal* seal = nullptr;
  const void* store = nullptr;
  const StoreRow* row = nullptr;
  std::uint64_t row_id = 0;
  std::uint64_t fence_generation = 0;
  std::uint64_t resource_sequence = 0;
};

class RouteStore;

// G2B_READ: a reservation on the reader's stack.
struct StoreRead {
  RouteStore* store = nullptr;
  StoreRow* row = nullptr;
  std::uint64_t row_id = 0;
};

// What a classify callout hands the store's authorization.
struct AuthorizeFacts {
  std::uint32_t layer = 0;
  std::uint32_t callout_id = 0;
  std::uint32_t role = 0;
  std::optional<NativeTuple> tuple;  // none when the values do not read for the role
  Bytes app_id;
  std::uint64_t endpoint = 0;  // 0 when the metadata carries no endpoint handle
  std::uint64_t parent_endpoint = 0;
  Address original_destination{};
  std::uint16_t original_port = 0;
  std::uint64_t redirect_pid = 0;
  std::uint64_t now = 0;
};
struct Authorized {
  bool matched = false;
  std::uint32_t status = result::G2_NOT_FOUND;
};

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
  bool stopped() const;

  // G2BStorePrepare: the row handed out, or the status.
  std::uint32_t prepare(const StorePrepare& body, std::uint64_t process, std::uint64_t file,
                        StoreRow*& out);
  // G2BStorePublishVerified.
  std::uint32_t publish_verified(StoreRow* row, const PublicationProof& proof, std::uint64_t now);
  // G2BRetireScope.
  std::uint32_t retire_scope(std::uint64_t scope);
  // g2b_native_fence.
  void native_fence(std::uint64_t scope, std::uint64_t endpoint);
  // The store's side of the listener claim: the scope's fence bound to the listener endpoint,
  // its generation and the resource observation's sequence. 9 when the scope's fence is bound
  // to another listener or revoked, 8 when 64 fences exist.
  std::uint32_t bind_fence(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t listener,
                           std::uint64_t resource_sequence);
  std::optional<ScopeFence> fence(std::uint64_t scope) const;
  // g2b_degrade.
  void degrade();
  // g2b_service_prepare_data.
  std::uint32_t service_prepare_data(const StorePrepare& body, std::uint64_t process,
                                     std::uint64_t file);

  // G2BReadAcquire / G2BReadRelease.
  std::uint32_t read_acquire(std::uint64_t scope, const Id16& driver, const Id16& service,
                             StoreRead& read);
  static void read_release(StoreRead& read);
  // g2b_live.
  bool live(const StoreRead& read, std::uint64_t now);
  // G2BReadGrant: the grant's two reference words and the remaining ms.
  std::uint32_t read_grant(const StoreRead& read, const Requester& requester, std::uint64_t now,
                           std::uint64_t& word_1, std::uint64_t& word_2,
                           std::uint32_t& remaining_ms);
  // G2BReadContext.
  std::uint32_t read_context(const StoreRead& read, ByteView key, std::uint64_t now,
                             std::array<std::uint8_t, kEpc1Bytes>& out);
  // G2BReadLease (EQL1), G2BReadRedeem (ERQ1), G2BReadRenew (ERN1): the 512-byte ERA1 reply.
  std::uint32_t read_lease(const StoreRead& read, ByteView request, const Requester& requester,
                           std::uint64_t now, std::array<std::uint8_t, kEra1Bytes>& reply);
  std::uint32_t read_redeem(const StoreRead& read, ByteView request, const Requester& requester,
                            std::uint64_t now, std::uint64_t lease_ms,
                            std::array<std::uint8_t, kEra1Bytes>& reply);
  std::uint32_t read_renew(const StoreRead& read, ByteView request, const Requester& requester,
                           std::uint64_t now, std::array<std::uint8_t, kEra1Bytes>& reply);

  // The grant refresh under the ledger lock: the read row live now and the ceiling ahead, then
  // g2n_refresh_grant; the new grant sequence and the ms to the ceiling.
  std::uint32_t refresh_grant(const StoreRead& read, std::uint64_t previous,
                              const Requester& requester, std::uint64_t now, std::uint64_t ceiling,
                              std::uint64_t& sequence, std::uint32_t& remaining_ms);

  // G2BAuthorize, for roles 1 to 4.
  Authorized authorize(std::uint64_t filter, const AuthorizeFacts& facts);

  // The engine, under the ledger lock, for the callouts that work on it directly.
  template <typename F>
  auto with_engine(F&& f) {
    std::lock_guard guard(ledger_);
    return f(*engine_);
  }
  // The enrolled service's observer, built from a service-only body and admitted at once:
  // G2_CONFLICT when the store is stopped or already has one.
  std::uint32_t admit_observer(const StorePrepare& body, std::uint64_t process,
                               std::uint64_t file);
  // The game application id of a scope's published record, kept after its row was withdrawn.
  std::optional<Bytes> published_game_app(std::uint64_t scope) const;
  // A redirect's receipt, issued under the ledger lock while the read row is live: kExpired when
  // it no longer is, else the engine's answer. `key` is the new receipt's.
  std::uint32_t issue_redirect(const StoreRead& read, std::uint64_t endpoint,
                               const NativeTuple& tuple, const Id16& nonce, bool mapped,
                               std::uint64_t now, std::array<std::uint8_t, kEpc1Bytes>& context,
                               std::uint64_t& key);
  std::uint32_t published_count() const;
  // The highest generation the store knows: the published records' policy and fifth policy
  // value, the fences' generations, the live grants' policy, fourth and fifth values; the u64
  // maximum when a table holds more than it ever may.
  std::uint64_t sequence_floor() const;
  void mark_drained(std::uint64_t scope);
  // The policy generation of the scope's published record (0: none).
  std::uint64_t published_policy(std::uint64_t scope) const;
  // g2b_scope_unused: no row, retired row or engine grant or receipt names the scope.
  bool scope_unused(std::uint64_t scope);

 private:
  RouteStore();
  bool live_locked(const StoreRow& row, std::uint64_t row_id, std::uint64_t now) const;
  // Whose filter an authorization names: the service's observer's, or a published game scope's.
  struct FilterOwner {
    FilterBinding binding;
    bool service = false;
    std::uint64_t scope = 0;
    Id16 driver{};
    Id16 service_id{};
    Bytes expected_app;
  };
  std::optional<FilterOwner> filter_owner(std::uint64_t filter) const;
  Authorized authorize_accepted(const FilterOwner& owner, std::uint64_t filter,
                                const AuthorizeFacts& facts);
  Authorized authorize_relay_leg(const FilterOwner& owner, std::uint64_t filter,
                                 const AuthorizeFacts& facts);
  void withdraw_locked(std::size_t slot);
  // What keeps a verified row from publishing beside the published scopes: G2_LIMIT when the
  // table is full; G2_CONFLICT when one holds its scope or listener, holds its application
  // without being a drained scope it succeeds, or binds one of its filters otherwise; G2_OK.
  std::uint32_t publication_clash(const StoreRow& candidate);
  void free_idle_retired();
  std::uint32_t lease_gate(const StoreRead& read, const LeaseRecord& request,
                           const Requester& requester, std::uint64_t now);

  platform::kernel::RundownProtection references_;
  mutable platform::kernel::SpinLock publication_;
  mutable platform::kernel::SpinLock ledger_;
  platform::kernel::PushLock writer_;
  platform::kernel::PushLock stop_lock_;
  std::unique_ptr<EndpointEngine> engine_;
  std::unique_ptr<StoreService> observer_;
  std::array<std::unique_ptr<StoreRow>, G2N_SCOPES> rows_;
  std::vector<PublishedRecord> published_;
  struct Retired {
    std::unique_ptr<StoreRow> row;
    std::uint64_t scope = 0;
    std::uint64_t id = 0;
  };
  std::vector<Retired> retired_;
  std::vector<ScopeFence> fences_;
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;
};

}  // namespace quorvan::driver
