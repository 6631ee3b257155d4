#include "route_store.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/crypto.hpp"
#include "route_publication_seal.hpp"

namespace quorvan::driver {
namespace {

using namespace result;
using platform::kernel::Irql;

constexpr PublicationSeal kVerifiedSeal{};
constexpr std::uint64_t kMostGrantAheadMs = 30000;
constexpr std::uint64_t kRenewStepMs = 10000;

template <std::size_t N>
bool zero(const std::array<std::uint8_t, N>& value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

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
         a.account_session == b.account_session && a.driver == b.driver &&
         a.service == b.service && a.policy == b.policy && a.policy_value_2 == b.policy_value_2 &&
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

}  // namespace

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
      if (e.native_filter_id == b.native_filter_id ||
          (e.role == b.role && e.family == b.family)) {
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

RouteStore::RouteStore() : engine_(std::make_unique<EndpointEngine>()) {
  published_.reserve(G2N_SCOPES);
  retired_.reserve(G2N_SCOPES);
  fences_.reserve(G2N_SCOPES);
}

std::unique_ptr<RouteStore> RouteStore::create() {
  return std::unique_ptr<RouteStore>(new RouteStore());
}

RouteStore::~RouteStore() {
  stop();
}

void RouteStore::stop() {
  std::lock_guard first(stop_lock_);
  std::lock_guard writer(writer_);
  {
    std::lock_guard guard(publication_);
    stopped_ = true;
    if (observer_) observer_->admitted = false;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i]) withdraw_locked(i);
    }
  }
  {
    std::lock_guard guard(ledger_);
    g2n_degrade(*engine_);
  }
  for (auto& r : retired_) {
    r.row->readers.wait_for_release();
    r.row->builders.wait_for_release();
  }
  retired_.clear();
  references_.wait_for_release();
}

bool RouteStore::stopped() const {
  std::lock_guard guard(publication_);
  return stopped_;
}

void RouteStore::withdraw_locked(std::size_t slot) {
  std::unique_ptr<StoreRow> row = std::move(rows_[slot]);
  row->admitted = false;
  const std::uint64_t scope = row->body.policy.window.scope;
  const std::uint64_t id = row->id;
  retired_.push_back(Retired{std::move(row), scope, id});
}

// Rows are freed only once no reader or builder holds them.
void RouteStore::free_idle_retired() {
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

// ---- Preparation and publication -------------------------------------------------------------

std::uint32_t RouteStore::prepare(const StorePrepare& body, std::uint64_t process,
                                  std::uint64_t file, StoreRow*& out) {
  out = nullptr;
  if (process == 0 || file == 0) return kInvalid;
  if (!references_.acquire()) return kExpired;
  struct Reference {
    platform::kernel::RundownProtection& r;
    ~Reference() { r.release(); }
  } reference{references_};
  free_idle_retired();
  std::unique_lock writer(writer_);
  const Epw1& w = body.policy.window;
  StoreRow* row = nullptr;
  {
    std::lock_guard guard(publication_);
    if (stopped_ || next_id_ == std::numeric_limits<std::uint64_t>::max()) return kExpired;
    std::size_t used = 0;
    for (const auto& held : rows_) {
      if (!held) continue;
      ++used;
      const Epw1& h = held->body.policy.window;
      if (h.scope == w.scope) return G2_CONFLICT;
      if (h.app == w.app || held->body.game_app == body.game_app) {
        if (!family_twin(h, w) || held->owner_process != process || held->owner_file != file) {
          return G2_CONFLICT;
        }
      }
    }
    for (const auto& record : published_) {
      if (record.scope == w.scope) return G2_CONFLICT;
      if (!record.drained && (record.window.app == w.app || record.game_app == body.game_app) &&
          !family_twin(record.window, w)) {
        return G2_CONFLICT;
      }
    }
    if (used + retired_.size() >= G2N_SCOPES) return G2_LIMIT;
  }
  if (!g2b_valid_prepare(body)) return kInvalid;
  auto made = std::make_unique<StoreRow>();
  made->body = body;
  made->owner_process = process;
  made->owner_file = file;
  made->body.policy.owner_process = process;
  made->body.policy.owner_file = file;
  made->status = 1;
  made->builders.acquire();
  {
    std::lock_guard guard(publication_);
    const auto fenced = std::find_if(fences_.begin(), fences_.end(), [&](const ScopeFence& f) {
      return f.scope == w.scope && f.revoked;
    });
    const auto slot = std::find(rows_.begin(), rows_.end(), nullptr);
    if (stopped_ || fenced != fences_.end()) return kExpired;
    if (slot == rows_.end()) return G2_LIMIT;
    made->id = ++next_id_;
    row = made.get();
    *slot = std::move(made);
  }
  writer.unlock();
  // The digests, outside every lock.
  Bytes32 app{};
  Bytes32 descriptor{};
  Bytes32 digest{};
  std::uint32_t status = g2n_sha256(body.game_app, app);
  if (status == G2_OK) status = g2n_sha256(body.game_sd, descriptor);
  G2nPolicy canonical = body.policy;
  canonical.window.app = app;
  canonical.window.descriptor = descriptor;
  if (status == G2_OK) status = g2n_sha256(g2n_policy_bytes(canonical), digest);
  writer.lock();
  std::lock_guard guard(publication_);
  const auto slot = std::find_if(rows_.begin(), rows_.end(),
                                 [&](const auto& held) { return held.get() == row; });
  if (slot == rows_.end()) {
    row->builders.release();
    return kExpired;
  }
  if (status != G2_OK || stopped_) {
    row->builders.release();
    withdraw_locked(static_cast<std::size_t>(slot - rows_.begin()));
    return stopped_ ? kExpired : status;
  }
  row->body.policy.policy_digest = digest;
  row->body.policy.window.app = app;
  row->body.policy.window.descriptor = descriptor;
  row->status = G2_OK;
  row->builders.release();
  out = row;
  return G2_OK;
}

std::uint32_t RouteStore::service_prepare_data(const StorePrepare& body, std::uint64_t process,
                                               std::uint64_t file) {
  std::lock_guard guard(publication_);
  std::vector<FilterBinding> service;
  for (const auto& b : body.filters) {
    if (b.application_role == G2B_SERVICE_ROLE) service.push_back(b);
  }
  const Epw1& w = body.policy.window;
  if (!observer_) {
    if (service.size() > G2B_FILTERS) return G2_CONFLICT;
    auto made = std::make_unique<StoreService>();
    made->owner_process = process;
    made->owner_file = file;
    made->driver = w.driver;
    made->service = w.service;
    made->app = body.service_app;
    made->sd = body.service_sd;
    made->bindings = std::move(service);
    observer_ = std::move(made);
    return G2_OK;
  }
  const StoreService& o = *observer_;
  if (o.owner_process != process || o.owner_file != file || o.driver != w.driver ||
      o.service != w.service || o.app != body.service_app || o.sd != body.service_sd) {
    return G2_CONFLICT;
  }
  std::vector<FilterBinding> added;
  for (const auto& b : service) {
    const auto known = std::find_if(o.bindings.begin(), o.bindings.end(), [&](const auto& k) {
      return k.native_filter_id == b.native_filter_id;
    });
    if (known == o.bindings.end()) {
      added.push_back(b);
    } else if (!same_binding(*known, b)) {
      return G2_CONFLICT;
    }
  }
  if (o.bindings.size() + added.size() > G2B_FILTERS) return G2_CONFLICT;
  observer_->bindings.insert(observer_->bindings.end(), added.begin(), added.end());
  return G2_OK;
}

std::uint32_t RouteStore::publication_clash(const StoreRow& candidate) {
  const Epw1& w = candidate.body.policy.window;
  std::uint32_t clash = G2_OK;
  std::lock_guard guard(publication_);
  if (published_.size() >= G2N_SCOPES) clash = G2_LIMIT;
  for (const auto& record : published_) {
    if (clash != G2_OK) break;
    if (record.scope == w.scope || record.window.listener_endpoint == w.listener_endpoint) {
      clash = G2_CONFLICT;
    } else if (record.window.app == w.app && !family_twin(record.window, w)) {
      const bool successor = record.drained && record.window.descriptor == w.descriptor &&
                             record.window.account == w.account &&
                             w.policy > record.window.policy &&
                             w.policy_value_5 > record.window.policy_value_5;
      if (!successor) clash = G2_CONFLICT;
    }
    for (const auto& held : record.filters) {
      if (held.application_role != G2B_SERVICE_ROLE) continue;
      for (const auto& mine : candidate.body.filters) {
        if (mine.native_filter_id == held.native_filter_id && !same_binding(mine, held)) {
          clash = G2_CONFLICT;
        }
      }
    }
  }
  return clash;
}

std::uint32_t RouteStore::publish_verified(StoreRow* row, const PublicationProof& proof,
                                           std::uint64_t now) {
  if (!references_.acquire()) return kExpired;
  struct Reference {
    platform::kernel::RundownProtection& r;
    ~Reference() { r.release(); }
  } reference{references_};
  std::lock_guard writer(writer_);
  std::size_t slot = rows_.size();
  {
    std::lock_guard guard(publication_);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (row != nullptr && rows_[i].get() == row) slot = i;
    }
  }
  if (slot == rows_.size()) return G2_NOT_FOUND;
  if ((proof.row == row && proof.row_id < row->id) || row->admitted || row->status != G2_OK) {
    return G2_CONFLICT;
  }
  const Epw1& w = row->body.policy.window;
  const auto fail = [&](std::uint32_t status) {
    {
      std::lock_guard guard(ledger_);
      g2n_revoke_scope(*engine_, w.scope);
    }
    std::lock_guard guard(publication_);
    const auto at = std::find_if(rows_.begin(), rows_.end(),
                                 [&](const auto& held) { return held.get() == row; });
    if (at != rows_.end()) withdraw_locked(static_cast<std::size_t>(at - rows_.begin()));
    return status;
  };
  if (stopped() || proof.seal != &kVerifiedSeal || proof.store != this || proof.row != row ||
      proof.row_id != row->id) {
    return fail(G2_NOT_VERIFIED);
  }
  const std::uint32_t clash = publication_clash(*row);
  if (clash != G2_OK) return fail(clash);
  bool had_observer = false;
  {
    std::lock_guard guard(publication_);
    had_observer = observer_ != nullptr;
  }
  if (service_prepare_data(row->body, row->owner_process, row->owner_file) != G2_OK) {
    return fail(G2_CONFLICT);
  }
  // A publication that fails takes back the observer it built.
  const auto drop_new_observer = [&] {
    std::lock_guard guard(publication_);
    if (!had_observer) observer_.reset();
  };
  std::uint32_t granted = G2_NOT_VERIFIED;
  {
    std::lock_guard guard(ledger_);
    const G2nObservation* resource = nullptr;
    for (const auto& o : engine_->observations) {
      if (o.endpoint != 0 && o.endpoint == w.listener_endpoint) resource = &o;
    }
    if (resource != nullptr && resource->kind == G2N_RESOURCE &&
        resource->sequence == proof.resource_sequence) {
      granted = g2n_publish(*engine_, row->body.policy, now);
    }
  }
  if (granted != G2_OK) {
    drop_new_observer();
    return fail(granted);
  }
  PublishedRecord record;
  record.scope = w.scope;
  record.filters = row->body.filters;
  record.window = w;
  record.policy_digest = row->body.policy.policy_digest;
  record.game_app = row->body.game_app;
  {
    std::lock_guard guard(publication_);
    const auto fence = std::find_if(fences_.begin(), fences_.end(),
                                    [&](const ScopeFence& f) { return f.scope == w.scope; });
    const bool fence_ok = fence != fences_.end() && fence->bound && !fence->revoked &&
                          fence->generation == proof.fence_generation &&
                          fence->listener == w.listener && fence->endpoint == w.listener_endpoint &&
                          fence->resource_sequence == proof.resource_sequence;
    if (fence_ok && !stopped_) {
      published_.push_back(std::move(record));
      observer_->admitted = true;
      row->admitted = true;
      return G2_OK;
    }
  }
  drop_new_observer();
  return fail(kExpired);
}

std::uint32_t RouteStore::retire_scope(std::uint64_t scope) {
  if (!references_.acquire()) return kExpired;
  struct Reference {
    platform::kernel::RundownProtection& r;
    ~Reference() { r.release(); }
  } reference{references_};
  free_idle_retired();
  {
    std::lock_guard writer(writer_);
    {
      std::lock_guard guard(publication_);
      for (const auto& r : retired_) {
        if (r.scope == scope) return G2B_DRAIN_PENDING;
      }
      for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i] && rows_[i]->body.policy.window.scope == scope) withdraw_locked(i);
      }
    }
    std::lock_guard guard(ledger_);
    g2n_revoke_scope(*engine_, scope);
  }
  free_idle_retired();
  return G2_OK;
}

void RouteStore::native_fence(std::uint64_t scope, std::uint64_t endpoint) {
  std::lock_guard guard(publication_);
  const bool has = std::any_of(fences_.begin(), fences_.end(),
                               [&](const ScopeFence& f) { return f.scope == scope; });
  if (!has && scope != 0 && fences_.size() < G2N_SCOPES) {
    ScopeFence f;
    f.scope = scope;
    fences_.push_back(f);
  }
  for (auto& f : fences_) {
    if (f.scope == scope || (endpoint != 0 && f.endpoint == endpoint)) f.revoked = true;
  }
  for (auto& row : rows_) {
    if (row && (row->body.policy.window.scope == scope ||
                (endpoint != 0 && row->body.policy.window.listener_endpoint == endpoint))) {
      row->admitted = false;
    }
  }
}

std::uint32_t RouteStore::bind_fence(std::uint64_t scope, std::uint64_t endpoint,
                                     std::uint64_t listener, std::uint64_t resource_sequence) {
  if (scope == 0 || endpoint == 0 || listener == 0 || resource_sequence == 0) return kInvalid;
  std::lock_guard guard(publication_);
  if (stopped_) return kExpired;
  for (auto& f : fences_) {
    if (f.scope != scope) continue;
    if (f.revoked || (f.bound && (f.endpoint != endpoint || f.listener != listener ||
                                  f.resource_sequence != resource_sequence))) {
      return G2_CONFLICT;
    }
    f.endpoint = endpoint;
    f.listener = listener;
    f.resource_sequence = resource_sequence;
    f.bound = true;
    return G2_OK;
  }
  if (fences_.size() >= G2N_SCOPES) return G2_LIMIT;
  ScopeFence f;
  f.scope = scope;
  f.endpoint = endpoint;
  f.listener = listener;
  f.resource_sequence = resource_sequence;
  f.bound = true;
  fences_.push_back(f);
  return G2_OK;
}

std::optional<ScopeFence> RouteStore::fence(std::uint64_t scope) const {
  std::lock_guard guard(publication_);
  for (const auto& f : fences_) {
    if (f.scope == scope) return f;
  }
  return std::nullopt;
}

void RouteStore::degrade() {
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

std::uint64_t RouteStore::sequence_floor() const {
  constexpr std::uint64_t kOutOfRange = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t floor = 0;
  {
    std::lock_guard guard(publication_);
    if (published_.size() > G2N_SCOPES || fences_.size() > G2N_SCOPES) return kOutOfRange;
    for (const auto& p : published_) {
      floor = std::max({floor, p.window.policy, p.window.policy_value_5});
    }
    for (const auto& f : fences_) floor = std::max(floor, f.generation);
  }
  std::lock_guard guard(ledger_);
  for (const auto& g : engine_->grants) {
    if (g.window.scope == 0) continue;
    floor = std::max({floor, g.window.policy, g.window.policy_value_4, g.window.policy_value_5});
  }
  return floor;
}

std::uint32_t RouteStore::published_count() const {
  std::lock_guard guard(publication_);
  return static_cast<std::uint32_t>(published_.size());
}

void RouteStore::mark_drained(std::uint64_t scope) {
  std::lock_guard guard(publication_);
  for (auto& record : published_) {
    if (record.scope == scope) record.drained = true;
  }
}

// ---- Reads -----------------------------------------------------------------------------------

std::uint32_t RouteStore::read_acquire(std::uint64_t scope, const Id16& driver,
                                       const Id16& service, StoreRead& read) {
  read = StoreRead{};
  std::lock_guard guard(publication_);
  if (!stopped_ && references_.acquire()) {
    for (auto& row : rows_) {
      if (!row || !row->admitted) continue;
      const Epw1& w = row->body.policy.window;
      if (w.scope != scope || w.driver != driver || w.service != service) continue;
      if (!row->readers.acquire()) break;
      read.store = this;
      read.row = row.get();
      read.row_id = row->id;
      return G2_OK;
    }
    references_.release();
  }
  const bool was_published = std::any_of(published_.begin(), published_.end(),
                                         [&](const auto& r) { return r.scope == scope; });
  return was_published ? G2_NOT_VERIFIED : G2_NOT_FOUND;
}

void RouteStore::read_release(StoreRead& read) {
  if (read.store == nullptr) return;
  read.row->readers.release();
  read.store->references_.release();
  read = StoreRead{};
}

bool RouteStore::live_locked(const StoreRow& row, std::uint64_t row_id, std::uint64_t now) const {
  if (engine_->degraded || row.id != row_id) return false;
  const G2nPolicy* grant = g2n_live_grant(*engine_, row.body.policy.window.scope, now);
  return grant != nullptr && grant_matches(*grant, row);
}

bool RouteStore::live(const StoreRead& read, std::uint64_t now) {
  if (read.store != this || read.row == nullptr) return false;
  std::lock_guard guard(ledger_);
  return live_locked(*read.row, read.row_id, now);
}

std::uint32_t RouteStore::refresh_grant(const StoreRead& read, std::uint64_t previous,
                                        const Requester& requester, std::uint64_t now,
                                        std::uint64_t ceiling, std::uint64_t& sequence,
                                        std::uint32_t& remaining_ms) {
  sequence = 0;
  remaining_ms = 0;
  if (read.store != this || read.row == nullptr) return G2_NOT_VERIFIED;
  std::lock_guard guard(ledger_);
  if (!live_locked(*read.row, read.row_id, now) || ceiling <= now ||
      g2n_refresh_grant(*engine_, read.row->body.policy.window.scope, previous,
                        requester.process, requester.file, now, ceiling) != G2_OK) {
    return G2_NOT_VERIFIED;
  }
  sequence = previous + 1;
  remaining_ms = static_cast<std::uint32_t>(ceiling - now);
  return G2_OK;
}

std::uint32_t RouteStore::read_grant(const StoreRead& read, const Requester& requester,
                                     std::uint64_t now, std::uint64_t& word_1,
                                     std::uint64_t& word_2, std::uint32_t& remaining_ms) {
  word_1 = word_2 = 0;
  remaining_ms = 0;
  if (read.store != this || read.row == nullptr || !owns(*read.row, requester)) {
    return G2_NOT_VERIFIED;
  }
  std::uint64_t a = 0, b = 0, until = 0;
  {
    std::lock_guard guard(ledger_);
    if (!live_locked(*read.row, read.row_id, now)) return G2_NOT_VERIFIED;
    const G2nPolicy* grant = g2n_live_grant(*engine_, read.row->body.policy.window.scope, now);
    a = grant->window.policy;
    b = grant->grant_sequence;
    until = grant->until;
  }
  if (a == 0 || b == 0 || until - now > kMostGrantAheadMs) return G2_NOT_VERIFIED;
  std::lock_guard guard(publication_);
  if (stopped_ || !read.row->admitted || read.row->id != read.row_id) return G2_NOT_VERIFIED;
  word_1 = a;
  word_2 = b;
  remaining_ms = static_cast<std::uint32_t>(until - now);
  return G2_OK;
}

std::uint32_t RouteStore::read_context(const StoreRead& read, ByteView key, std::uint64_t now,
                                       std::array<std::uint8_t, kEpc1Bytes>& out) {
  out = {};
  if (read.store != this || read.row == nullptr || key.size() != kEpc1Bytes) {
    return G2_NOT_VERIFIED;
  }
  std::lock_guard guard(ledger_);
  if (!live_locked(*read.row, read.row_id, now)) return G2_NOT_VERIFIED;
  for (const auto& r : engine_->receipts) {
    if (r.state == ReceiptState::redirected && r.scope == read.row->body.policy.window.scope &&
        r.deadline > now && std::equal(key.begin(), key.end(), r.candidate.begin())) {
      out = r.candidate;
      return G2_OK;
    }
  }
  return G2_NOT_VERIFIED;
}

// The receipt a lease request names must be the row's scope's, with the same endpoints.
std::uint32_t RouteStore::lease_gate(const StoreRead& read, const LeaseRecord& request,
                                     const Requester& requester, std::uint64_t now) {
  if (read.store != this || read.row == nullptr || !owns(*read.row, requester)) {
    return G2_NOT_VERIFIED;
  }
  if (!live_locked(*read.row, read.row_id, now)) return G2_NOT_VERIFIED;
  for (const auto& r : engine_->receipts) {
    if (r.state != ReceiptState::free && r.key == request.receipt &&
        r.scope == read.row->body.policy.window.scope &&
        r.proxy_endpoint == request.proxy_endpoint && r.peer_endpoint == request.peer_endpoint &&
        r.renewal == request.renewal) {
      return G2_OK;
    }
  }
  return G2_NOT_VERIFIED;
}

std::uint32_t RouteStore::read_lease(const StoreRead& read, ByteView request,
                                     const Requester& requester, std::uint64_t now,
                                     std::array<std::uint8_t, kEra1Bytes>& reply) {
  reply = {};
  if (read.row == nullptr || !owns(*read.row, requester)) return G2_NOT_VERIFIED;
  const auto query = decode_lease_record(LeaseRecordKind::query, request);
  if (!query) return kInvalid;
  std::lock_guard guard(ledger_);
  std::uint32_t status = lease_gate(read, *query, requester, now);
  if (status == G2_OK) {
    status =
        g2n_lease_answer(*engine_, query->receipt, requester, query->request_id, now, reply);
  }
  if (status != G2_OK) reply = {};
  return status;
}

std::uint32_t RouteStore::read_redeem(const StoreRead& read, ByteView request,
                                      const Requester& requester, std::uint64_t now,
                                      std::uint64_t lease_ms,
                                      std::array<std::uint8_t, kEra1Bytes>& reply) {
  reply = {};
  if (read.row == nullptr || !owns(*read.row, requester)) return G2_NOT_VERIFIED;
  const auto redemption = decode_erq1(request);
  if (!redemption) return kInvalid;
  if (redemption->redemption_value_c != read.row->body.policy.window.listener_nonce) {
    return G2_NOT_VERIFIED;
  }
  std::array<std::uint8_t, kEpc1Bytes> context{};
  std::uint32_t status = read_context(read, redemption->candidate, now, context);
  if (status != G2_OK) return status;
  Bytes32 digest{};
  status = g2n_sha256(context, digest);
  if (status != G2_OK) return status;
  std::lock_guard guard(ledger_);
  if (!live_locked(*read.row, read.row_id, now)) return G2_NOT_VERIFIED;
  std::array<std::uint8_t, kEpb1Bytes> record{};
  status = g2n_redeem(*engine_, *redemption, digest, requester, now, lease_ms, record);
  if (status == G2_OK) {
    const auto issued = validate_candidate(context);
    status = issued ? g2n_lease_answer(*engine_, issued->receipt, requester,
                                       redemption->request_id, now, reply)
                    : G2_NOT_VERIFIED;
  }
  if (status != G2_OK) reply = {};
  return status;
}

std::uint32_t RouteStore::read_renew(const StoreRead& read, ByteView request,
                                     const Requester& requester, std::uint64_t now,
                                     std::array<std::uint8_t, kEra1Bytes>& reply) {
  reply = {};
  if (read.row == nullptr || !owns(*read.row, requester)) return G2_NOT_VERIFIED;
  if (platform::kernel::current_irql() != Irql::passive) return G2_NOT_VERIFIED;
  const auto renewal = decode_lease_record(LeaseRecordKind::renewal, request);
  if (!renewal) return kInvalid;
  std::lock_guard guard(ledger_);
  std::uint32_t status = lease_gate(read, *renewal, requester, now);
  std::array<std::uint8_t, kEpb1Bytes> record{};
  if (status == G2_OK) {
    status = g2n_renew(*engine_, renewal->receipt, renewal->renewal, requester, now,
                       kRenewStepMs, record);
  }
  if (status == G2_OK) {
    status = g2n_lease_answer(*engine_, renewal->receipt, requester, renewal->request_id, now,
                              reply);
  }
  if (status != G2_OK) reply = {};
  return status;
}

// ---- Classify --------------------------------------------------------------------------------

std::uint32_t RouteStore::admit_observer(const StorePrepare& body, std::uint64_t process,
                                         std::uint64_t file) {
  {
    std::lock_guard guard(publication_);
    if (stopped_ || observer_) return G2_CONFLICT;
  }
  const std::uint32_t built = service_prepare_data(body, process, file);
  if (built != G2_OK) return built;
  std::lock_guard guard(publication_);
  if (stopped_) {
    observer_.reset();
    return G2_CONFLICT;
  }
  observer_->admitted = true;
  return G2_OK;
}

std::optional<Bytes> RouteStore::published_game_app(std::uint64_t scope) const {
  std::lock_guard guard(publication_);
  for (const auto& record : published_) {
    if (record.scope == scope) return record.game_app;
  }
  return std::nullopt;
}

std::uint64_t RouteStore::published_policy(std::uint64_t scope) const {
  std::lock_guard guard(publication_);
  for (const auto& record : published_) {
    if (record.scope == scope) return record.window.policy;
  }
  return 0;
}

bool RouteStore::scope_unused(std::uint64_t scope) {
  {
    std::lock_guard guard(publication_);
    for (const auto& row : rows_) {
      if (row && row->body.policy.window.scope == scope) return false;
    }
    for (const auto& r : retired_) {
      if (r.scope == scope) return false;
    }
  }
  std::lock_guard guard(ledger_);
  for (const auto& grant : engine_->grants) {
    if (grant.window.scope == scope && grant.until != 0) return false;
  }
  for (const auto& r : engine_->receipts) {
    if (r.state != ReceiptState::free && r.scope == scope) return false;
  }
  return true;
}

std::uint32_t RouteStore::issue_redirect(const StoreRead& read, std::uint64_t endpoint,
                                         const NativeTuple& tuple, const Id16& nonce, bool mapped,
                                         std::uint64_t now,
                                         std::array<std::uint8_t, kEpc1Bytes>& context,
                                         std::uint64_t& key) {
  if (read.row == nullptr) return kExpired;
  std::lock_guard guard(ledger_);
  if (!live_locked(*read.row, read.row_id, now)) return kExpired;
  const std::uint64_t scope = read.row->body.policy.window.scope;
  const std::uint32_t issued =
      g2n_issue_candidate(*engine_, scope, endpoint, tuple, nonce, now, context);
  if (issued != G2_OK) return issued;
  for (auto& receipt : engine_->receipts) {
    if (receipt.state != ReceiptState::free && receipt.game_endpoint == endpoint &&
        receipt.scope == scope && receipt.key == engine_->receipt_count) {
      receipt.mapped = mapped;
      key = receipt.key;
    }
  }
  return G2_OK;
}

namespace {

// Releases a store read as the scope that took it ends.
struct ReadGuard {
  StoreRead& read;
  ~ReadGuard() { RouteStore::read_release(read); }
};

}  // namespace

std::optional<RouteStore::FilterOwner> RouteStore::filter_owner(std::uint64_t filter) const {
  std::optional<FilterOwner> owner;
  std::lock_guard guard(publication_);
  if (observer_) {
    for (const auto& b : observer_->bindings) {
      if (b.native_filter_id == filter) {
        owner = FilterOwner{b, true, 0, observer_->driver, observer_->service, observer_->app};
      }
    }
  }
  for (const auto& record : published_) {
    if (owner) break;
    for (const auto& b : record.filters) {
      if (b.native_filter_id == filter && b.application_role == G2B_GAME_ROLE) {
        owner = FilterOwner{b, false, record.scope, record.window.driver, record.window.service,
                            record.game_app};
      }
    }
  }
  return owner;
}

Authorized RouteStore::authorize(std::uint64_t filter, const AuthorizeFacts& facts) {
  const bool referenced = references_.acquire();
  struct Reference {
    platform::kernel::RundownProtection& r;
    bool held;
    ~Reference() {
      if (held) r.release();
    }
  } reference{references_, referenced};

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
    if (read_acquire(scope, owner->driver, owner->service_id, read) != G2_OK) return answer;
    owner->expected_app = read.row->body.game_app;
  } else {
    std::lock_guard guard(publication_);
    if (!observer_ || !observer_->admitted || stopped_) return answer;
  }

  const bool shape_ok = facts.layer == binding.runtime_layer &&
                        facts.callout_id == binding.callout_id && facts.role >= 1 &&
                        facts.role <= 4 && facts.role == binding.role && facts.tuple &&
                        facts.tuple->family == (binding.mapped ? 4u : binding.family) &&
                        facts.app_id == owner->expected_app;
  if (!shape_ok) {
    if (service) {
      degrade();
    } else if (facts.endpoint != 0) {
      std::lock_guard guard(ledger_);
      g2n_close_endpoint(*engine_, facts.endpoint);
    } else {
      {
        std::lock_guard guard(publication_);
        read.row->admitted = false;
      }
      std::lock_guard guard(ledger_);
      g2n_revoke_scope(*engine_, scope);
    }
    return answer;
  }
  const NativeTuple& tuple = *facts.tuple;

  if (!service) {
    std::lock_guard guard(ledger_);
    if (!live_locked(*read.row, read.row_id, facts.now)) return answer;
    GameLeg leg;
    leg.game_endpoint = facts.endpoint;
    leg.filter = filter;
    leg.tuple = tuple;
    leg.original_destination = facts.original_destination;
    leg.original_port = facts.original_port;
    leg.redirecting_pid = facts.redirect_pid;
    leg.redirected = true;
    answer.status = g2n_record_game_leg(*engine_, leg, facts.now);
    return answer;
  }

  if (binding.role == G2B_RESOURCE) {
    G2nObservation o;
    o.endpoint = facts.endpoint;
    o.filter = filter;
    o.kind = G2N_RESOURCE;
    o.live = true;
    o.tuple = tuple;
    std::lock_guard guard(ledger_);
    answer.status = g2n_observe(*engine_, o);
    return answer;
  }
  if (binding.role == G2B_ACCEPT) return authorize_accepted(*owner, filter, facts);
  if (binding.role == G2B_PROXY_AUTH) return authorize_relay_leg(*owner, filter, facts);
  return answer;
}

// An accepted connection is observed for the one published scope that listens on its parent.
Authorized RouteStore::authorize_accepted(const FilterOwner& owner, std::uint64_t filter,
                                          const AuthorizeFacts& facts) {
  const NativeTuple& tuple = *facts.tuple;
  const Id16& driver = owner.driver;
  const Id16& service_id = owner.service_id;
  Authorized answer{true, G2_NOT_VERIFIED};
  std::size_t count = 0;
  std::uint64_t accepted_scope = 0;
  {
    std::lock_guard guard(publication_);
    for (const auto& record : published_) {
      if (record.window.listener_endpoint == facts.parent_endpoint) {
        ++count;
        accepted_scope = record.scope;
      }
    }
  }
  if (count == 0) return {false, G2_NOT_FOUND};
  if (count > 1) {
    degrade();
    return answer;
  }
  StoreRead scope_read;
  ReadGuard scope_guard{scope_read};
  if (read_acquire(accepted_scope, driver, service_id, scope_read) != G2_OK ||
      scope_read.row->body.policy.window.listener_endpoint != facts.parent_endpoint) {
    return answer;
  }
  std::lock_guard guard(ledger_);
  if (!live_locked(*scope_read.row, scope_read.row_id, facts.now)) return answer;
  G2nObservation o;
  o.endpoint = facts.endpoint;
  o.parent = facts.parent_endpoint;
  o.filter = filter;
  o.kind = G2N_ACCEPTED;
  o.live = true;
  o.tuple = tuple;
  answer.status = g2n_observe(*engine_, o);
  return answer;
}

// A relay leg's connect binds to the one bound receipt of its endpoint (or of its local port).
Authorized RouteStore::authorize_relay_leg(const FilterOwner& owner, std::uint64_t filter,
                                           const AuthorizeFacts& facts) {
  const NativeTuple& tuple = *facts.tuple;
  const Id16& driver = owner.driver;
  const Id16& service_id = owner.service_id;
  Authorized answer{true, G2_NOT_VERIFIED};
  std::uint64_t key = 0, receipt_scope = 0;
  {
    std::lock_guard guard(ledger_);
    for (const auto& r : engine_->receipts) {
      if (r.state == ReceiptState::bound && facts.endpoint != 0 &&
          (r.peer_endpoint == facts.endpoint || r.relay_endpoint == facts.endpoint)) {
        key = r.key;
        receipt_scope = r.scope;
      }
    }
    if (key == 0) {
      // The relay leg's connect may name its own endpoint: the outbound socket's local port
      // identifies the one unbound receipt it belongs to.
      for (const auto& r : engine_->receipts) {
        if (r.state != ReceiptState::bound || r.relay_bound) continue;
        for (const auto& o : engine_->observations) {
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
  if (read_acquire(receipt_scope, driver, service_id, scope_read) != G2_OK) return answer;
  std::lock_guard guard(ledger_);
  if (!live_locked(*scope_read.row, scope_read.row_id, facts.now)) return answer;
  const bool still = std::any_of(engine_->receipts.begin(), engine_->receipts.end(),
                                 [&](const G2nReceipt& r) {
                                   return r.key == key && r.scope == receipt_scope &&
                                          r.state == ReceiptState::bound;
                                 });
  if (!still) return answer;
  answer.status = g2n_bind_relay_leg(*engine_, facts.endpoint, filter, tuple, facts.now);
  return answer;
}

}  // namespace quorvan::driver
