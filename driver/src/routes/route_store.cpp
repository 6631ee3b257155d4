#include "route_store.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/security/crypto.hpp"
#include "route_publication_seal.hpp"

namespace quorvan::driver {
namespace {

using namespace result;
using platform::kernel::Irql;

constexpr PublicationSeal kVerifiedSeal{};

}  // namespace

namespace store_detail {

std::uint16_t u16_at(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(b, at)) |
         (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}

bool valid_app(const Bytes& app) {
  return app.size() >= 4 && app.size() <= G2B_BLOB_BYTES && app.size() % 2 == 0 &&
         app[app.size() - 1] == 0 && app[app.size() - 2] == 0;
}

bool game_role(std::uint32_t role) {
  return role == G2B_ORIGINAL_AUTH || role == G2B_REDIRECT || role == G2B_GAME_CLOSE ||
         role == G2B_GAME_FLOW || role == G2B_GAME_RELEASE;
}

bool same_binding(const FilterBinding& a, const FilterBinding& b) {
  return a.native_filter_id == b.native_filter_id && a.generation == b.generation &&
         a.role == b.role && a.application_role == b.application_role && a.family == b.family &&
         a.protocol == b.protocol && a.runtime_layer == b.runtime_layer &&
         a.callout_id == b.callout_id && a.mapped == b.mapped && a.filter_key == b.filter_key &&
         a.provider_key == b.provider_key && a.sublayer_key == b.sublayer_key &&
         a.callout_key == b.callout_key && a.condition_digest == b.condition_digest;
}

// The other listening family with the same identities and policy words: one application routed
// once per family.
bool family_twin(const Epw1& a, const Epw1& b) {
  const bool other = (a.listening_family == 4 && b.listening_family == 6) ||
                     (a.listening_family == 6 && b.listening_family == 4);
  return other && a.app == b.app && a.descriptor == b.descriptor && a.account == b.account &&
         a.account_session == b.account_session && a.driver == b.driver && a.service == b.service &&
         a.policy == b.policy && a.policy_value_2 == b.policy_value_2 &&
         a.policy_value_4 == b.policy_value_4 && a.policy_value_5 == b.policy_value_5 &&
         a.session_value == b.session_value;
}

// The words and identities a live read compares with the engine's grant.
bool grant_matches(const G2nPolicy& grant, const StoreRow& row) {
  const Epw1& g = grant.window;
  const Epw1& r = row.body.policy.window;
  return g.driver == r.driver && g.service == r.service &&
         grant.policy_digest == row.body.policy.policy_digest && g.policy == r.policy &&
         g.policy_value_2 == r.policy_value_2 && g.listener == r.listener &&
         g.policy_value_4 == r.policy_value_4 && g.policy_value_5 == r.policy_value_5 &&
         g.session_value == r.session_value && grant.owner_process == row.owner_process &&
         grant.owner_file == row.owner_file;
}

bool owns(const StoreRow& row, const Requester& requester) {
  return row.owner_process == requester.process && row.owner_file == requester.file;
}

}  // namespace store_detail

using namespace store_detail;

const PublicationSeal* g2b_verified_seal() {
  return &kVerifiedSeal;
}

std::uint32_t g2n_sha256(ByteView data, Bytes32& out) {
  out = {};
  if (data.empty() || data.size() > G2B_BLOB_BYTES) return kInvalid;
  if (platform::kernel::current_irql() != Irql::passive) return G2_NOT_VERIFIED;
  out = platform::sha256(data);
  return G2_OK;
}

bool g2b_sd(ByteView d) {
  if (d.size() < 48 || d.size() > G2B_BLOB_BYTES) return false;
  if (d[0] != 1 || d[1] != 0 || u16_at(d, 2) != 0x8004) return false;
  if (u32_at(d, 4) != 0 || u32_at(d, 8) != 0 || u32_at(d, 12) != 0 || u32_at(d, 16) != 20) {
    return false;
  }
  if (d[20] != 2 || d[21] != 0 || u16_at(d, 22) + 20u != d.size() || u16_at(d, 24) != 1 ||
      u16_at(d, 26) != 0) {
    return false;
  }
  if (d[28] != 0 || d[29] != 0 || u16_at(d, 30) + 28u != d.size() || u32_at(d, 32) != 1) {
    return false;
  }
  const std::uint8_t sub_authorities = d[37];
  return d[36] == 1 && sub_authorities >= 1 && sub_authorities <= 15 &&
         d.size() == 44u + 4u * sub_authorities;
}

bool g2b_valid_prepare(const StorePrepare& body) {
  if (body.version != G2B_VERSION || body.size != G2B_PREPARE_BYTES ||
      body.authority != G2B_APP_ACCOUNT_ENDPOINT || body.filters.empty() ||
      body.filters.size() > G2B_FILTERS) {
    return false;
  }
  if (!valid_app(body.game_app) || !valid_app(body.service_app) || !g2b_sd(body.game_sd) ||
      !g2b_sd(body.service_sd)) {
    return false;
  }
  const G2nPolicy& p = body.policy;
  const std::uint32_t family = p.window.listening_family;
  if (family != 4 && family != 6) return false;
  std::array<bool, 5> present{};
  for (std::size_t i = 0; i < body.filters.size(); ++i) {
    const FilterBinding& b = body.filters[i];
    if (b.native_filter_id == 0 || b.generation == 0 || b.callout_id == 0 || b.role < 1 ||
        b.role > G2C_ROLES || b.protocol != 6 || b.runtime_layer == 0 ||
        b.filter_key == filtering::Guid{} || b.provider_key == filtering::Guid{} ||
        b.sublayer_key == filtering::Guid{} || b.callout_key == filtering::Guid{} ||
        zero(b.condition_digest)) {
      return false;
    }
    if (b.application_role != (game_role(b.role) ? G2B_GAME_ROLE : G2B_SERVICE_ROLE)) {
      return false;
    }
    if (b.mapped != 0) {
      if (b.mapped != 1 || b.application_role != G2B_GAME_ROLE || b.family != 6 || family != 4) {
        return false;
      }
    } else if (b.family != family) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      const FilterBinding& e = body.filters[j];
      if (e.native_filter_id == b.native_filter_id || (e.role == b.role && e.family == b.family)) {
        return false;
      }
    }
    if (b.mapped == 0 && b.role <= 4) {
      const std::uint64_t expected[] = {0, p.original_auth_filter, p.accept_filter,
                                        p.resource_filter, p.proxy_filter};
      if (b.native_filter_id != expected[b.role]) return false;
      present[b.role] = true;
    }
    if (b.mapped == 1 && b.role == G2B_ORIGINAL_AUTH &&
        b.native_filter_id != p.mapped_auth_filter) {
      return false;
    }
  }
  return present[1] && present[2] && present[3] && present[4];
}

// ---- Lifecycle -------------------------------------------------------------------------------

RouteStoreTables::RouteStoreTables(RouteStore* self)
    : self_(self), engine_(std::make_unique<EndpointEngine>()) {
  published_.reserve(G2N_SCOPES);
  retired_.reserve(G2N_SCOPES);
  fences_.reserve(G2N_SCOPES);
}

bool RouteStoreTables::stopped() const {
  std::lock_guard guard(publication_);
  return stopped_;
}

void RouteStoreTables::withdraw_locked(std::size_t slot) {
  std::unique_ptr<StoreRow> row = std::move(rows_[slot]);
  row->admitted = false;
  const std::uint64_t scope = row->body.policy.window.scope;
  const std::uint64_t id = row->id;
  retired_.push_back(StoreRetired{std::move(row), scope, id});
}

// Rows are freed only once no reader or builder holds them.
void RouteStoreTables::free_idle_retired() {
  std::vector<std::unique_ptr<StoreRow>> idle;
  {
    std::lock_guard guard(publication_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->row->readers.try_run_down() && it->row->builders.try_run_down()) {
        idle.push_back(std::move(it->row));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void RouteStoreTables::degrade() {
  {
    std::lock_guard guard(publication_);
    stopped_ = true;
    if (observer_) observer_->admitted = false;
    for (auto& row : rows_) {
      if (row) row->admitted = false;
    }
  }
  std::lock_guard guard(ledger_);
  g2n_degrade(*engine_);
}

bool RouteStoreTables::live_locked(const StoreRow& row, std::uint64_t row_id,
                                   std::uint64_t now) const {
  if (engine_->degraded || row.id != row_id) return false;
  const G2nPolicy* grant = g2n_live_grant(*engine_, row.body.policy.window.scope, now);
  return grant != nullptr && grant_matches(*grant, row);
}

RouteStore::RouteStore() = default;

std::unique_ptr<RouteStore> RouteStore::create() {
  return std::unique_ptr<RouteStore>(new RouteStore());
}

RouteStore::~RouteStore() {
  stop();
}

void RouteStore::stop() {
  std::lock_guard first(t_.stop_lock_);
  std::lock_guard writer(t_.writer_);
  {
    std::lock_guard guard(t_.publication_);
    t_.stopped_ = true;
    if (t_.observer_) t_.observer_->admitted = false;
    for (std::size_t i = 0; i < t_.rows_.size(); ++i) {
      if (t_.rows_[i]) t_.withdraw_locked(i);
    }
  }
  {
    std::lock_guard guard(t_.ledger_);
    g2n_degrade(*t_.engine_);
  }
  for (auto& r : t_.retired_) {
    r.row->readers.wait_for_release();
    r.row->builders.wait_for_release();
  }
  t_.retired_.clear();
  t_.references_.wait_for_release();
}

void RouteStore::read_release(StoreRead& read) {
  if (read.store == nullptr) return;
  read.row->readers.release();
  read.store->t_.references_.release();
  read = StoreRead{};
}

}  // namespace quorvan::driver
