#pragma once

// The route store's tables and its parts, each one concern over them: a row's preparation, its
// publication and retirement, the scope fences and the published records' queries, the reads of
// a live row, and the authorization of a classify. The store owns one of each; they reach one
// another by reference.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "route_store_records.hpp"

namespace quorvan::driver {

namespace store_detail {

template <std::size_t N>
bool zero(const std::array<std::uint8_t, N>& value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}
std::uint16_t u16_at(ByteView b, std::size_t at);
std::uint32_t u32_at(ByteView b, std::size_t at);
bool valid_app(const Bytes& app);
bool game_role(std::uint32_t role);
bool same_binding(const FilterBinding& a, const FilterBinding& b);
bool family_twin(const Epw1& a, const Epw1& b);
bool grant_matches(const G2nPolicy& grant, const StoreRow& row);
bool owns(const StoreRow& row, const Requester& requester);

inline constexpr std::uint64_t kMostGrantAheadMs = 30000;
inline constexpr std::uint64_t kRenewStepMs = 10000;

}  // namespace store_detail

// A retired row, kept until no reader or builder holds it.
struct StoreRetired {
  std::unique_ptr<StoreRow> row;
  std::uint64_t scope = 0;
  std::uint64_t id = 0;
};

// The fields keep the store's member names: each part reaches them as its `t_`.
struct RouteStoreTables {
  explicit RouteStoreTables(RouteStore* self);
  RouteStoreTables(const RouteStoreTables&) = delete;
  RouteStoreTables& operator=(const RouteStoreTables&) = delete;

  bool stopped() const;
  // g2b_degrade.
  void degrade();
  bool live_locked(const StoreRow& row, std::uint64_t row_id, std::uint64_t now) const;
  void withdraw_locked(std::size_t slot);
  void free_idle_retired();

  // The store these tables are, as its reads and proofs name it.
  RouteStore* const self_;
  platform::kernel::RundownProtection references_;
  mutable platform::kernel::SpinLock publication_;
  mutable platform::kernel::SpinLock ledger_;
  platform::kernel::PushLock writer_;
  platform::kernel::PushLock stop_lock_;
  std::unique_ptr<EndpointEngine> engine_;
  std::unique_ptr<StoreService> observer_;
  std::array<std::unique_ptr<StoreRow>, G2N_SCOPES> rows_;
  std::vector<PublishedRecord> published_;
  std::vector<StoreRetired> retired_;
  std::vector<ScopeFence> fences_;
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;
};

class StorePreparation {
 public:
  explicit StorePreparation(RouteStoreTables& tables) : t_(tables) {}
  // G2BStorePrepare: the row handed out, or the status.
  std::uint32_t prepare(const StorePrepare& body, std::uint64_t process, std::uint64_t file,
                        StoreRow*& out);
  // g2b_service_prepare_data.
  std::uint32_t service_prepare_data(const StorePrepare& body, std::uint64_t process,
                                     std::uint64_t file);
  // The enrolled service's observer, built from a service-only body and admitted at once.
  std::uint32_t admit_observer(const StorePrepare& body, std::uint64_t process, std::uint64_t file);

 private:
  RouteStoreTables& t_;
};

class StorePublication {
 public:
  StorePublication(RouteStoreTables& tables, StorePreparation& preparation)
      : t_(tables), preparation_(preparation) {}
  // G2BStorePublishVerified.
  std::uint32_t publish_verified(StoreRow* row, const PublicationProof& proof, std::uint64_t now);
  // G2BRetireScope.
  std::uint32_t retire_scope(std::uint64_t scope);
  void mark_drained(std::uint64_t scope);

 private:
  // What keeps a verified row from publishing beside the published scopes: G2_LIMIT when the
  // table is full; G2_CONFLICT when one holds its scope or listener, holds its application
  // without being a drained scope it succeeds, or binds one of its filters otherwise; G2_OK.
  std::uint32_t publication_clash(const StoreRow& candidate);

  RouteStoreTables& t_;
  StorePreparation& preparation_;
};

class StoreFences {
 public:
  explicit StoreFences(RouteStoreTables& tables) : t_(tables) {}
  // g2b_native_fence.
  void native_fence(std::uint64_t scope, std::uint64_t endpoint);
  // The store's side of the listener claim (see RouteStore::bind_fence).
  std::uint32_t bind_fence(std::uint64_t scope, std::uint64_t endpoint, std::uint64_t listener,
                           std::uint64_t resource_sequence);
  std::optional<ScopeFence> fence(std::uint64_t scope) const;
  // The highest generation the store knows (see RouteStore::sequence_floor).
  std::uint64_t sequence_floor() const;
  std::uint32_t published_count() const;
  std::optional<Bytes> published_game_app(std::uint64_t scope) const;
  std::uint64_t published_policy(std::uint64_t scope) const;
  // g2b_scope_unused: no row, retired row or engine grant or receipt names the scope.
  bool scope_unused(std::uint64_t scope);

 private:
  RouteStoreTables& t_;
};

class StoreReads {
 public:
  explicit StoreReads(RouteStoreTables& tables) : t_(tables) {}
  // G2BReadAcquire.
  std::uint32_t read_acquire(std::uint64_t scope, const Id16& driver, const Id16& service,
                             StoreRead& read);
  // g2b_live.
  bool live(const StoreRead& read, std::uint64_t now);
  std::uint32_t read_grant(const StoreRead& read, const Requester& requester, std::uint64_t now,
                           std::uint64_t& word_1, std::uint64_t& word_2,
                           std::uint32_t& remaining_ms);
  std::uint32_t read_context(const StoreRead& read, ByteView key, std::uint64_t now,
                             std::array<std::uint8_t, kEpc1Bytes>& out);
  std::uint32_t read_lease(const StoreRead& read, ByteView request, const Requester& requester,
                           std::uint64_t now, std::array<std::uint8_t, kEra1Bytes>& reply);
  std::uint32_t read_redeem(const StoreRead& read, ByteView request, const Requester& requester,
                            std::uint64_t now, std::uint64_t lease_ms,
                            std::array<std::uint8_t, kEra1Bytes>& reply);
  std::uint32_t read_renew(const StoreRead& read, ByteView request, const Requester& requester,
                           std::uint64_t now, std::array<std::uint8_t, kEra1Bytes>& reply);
  std::uint32_t refresh_grant(const StoreRead& read, std::uint64_t previous,
                              const Requester& requester, std::uint64_t now, std::uint64_t ceiling,
                              std::uint64_t& sequence, std::uint32_t& remaining_ms);
  std::uint32_t issue_redirect(const StoreRead& read, std::uint64_t endpoint,
                               const NativeTuple& tuple, const Id16& nonce, bool mapped,
                               std::uint64_t now, std::array<std::uint8_t, kEpc1Bytes>& context,
                               std::uint64_t& key);

 private:
  std::uint32_t lease_gate(const StoreRead& read, const LeaseRecord& request,
                           const Requester& requester, std::uint64_t now);

  RouteStoreTables& t_;
};

// Whose filter an authorization names: the service's observer's, or a published game scope's.
struct StoreFilterOwner {
  FilterBinding binding;
  bool service = false;
  std::uint64_t scope = 0;
  Id16 driver{};
  Id16 service_id{};
  Bytes expected_app;
};

class StoreAuthorization {
 public:
  StoreAuthorization(RouteStoreTables& tables, StoreReads& reads) : t_(tables), reads_(reads) {}
  // G2BAuthorize, for roles 1 to 4.
  Authorized authorize(std::uint64_t filter, const AuthorizeFacts& facts);

 private:
  std::optional<StoreFilterOwner> filter_owner(std::uint64_t filter) const;
  Authorized authorize_accepted(const StoreFilterOwner& owner, std::uint64_t filter,
                                const AuthorizeFacts& facts);
  Authorized authorize_relay_leg(const StoreFilterOwner& owner, std::uint64_t filter,
                                 const AuthorizeFacts& facts);

  RouteStoreTables& t_;
  StoreReads& reads_;
};

}  // namespace quorvan::driver
