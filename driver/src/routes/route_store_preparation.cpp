// A row's preparation: the service's body copied and checked, its digests computed without
// authority, and the service's own observer admitted from a service-only body.

#include "route_store.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/security/crypto.hpp"

namespace quorvan::driver {

using namespace result;
using namespace store_detail;
using platform::kernel::Irql;

std::uint32_t StorePreparation::prepare(const StorePrepare& body, std::uint64_t process,
                                        std::uint64_t file, StoreRow*& out) {
  out = nullptr;
  if (process == 0 || file == 0) return kInvalid;
  if (!t_.references_.acquire()) return kExpired;
  struct Reference {
    platform::kernel::RundownProtection& r;
    ~Reference() { r.release(); }
  } reference{t_.references_};
  t_.free_idle_retired();
  std::unique_lock writer(t_.writer_);
  const Epw1& w = body.policy.window;
  StoreRow* row = nullptr;
  {
    std::lock_guard guard(t_.publication_);
    if (t_.stopped_ || t_.next_id_ == std::numeric_limits<std::uint64_t>::max()) return kExpired;
    std::size_t used = 0;
    for (const auto& held : t_.rows_) {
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
    for (const auto& record : t_.published_) {
      if (record.scope == w.scope) return G2_CONFLICT;
      if (!record.drained && (record.window.app == w.app || record.game_app == body.game_app) &&
          !family_twin(record.window, w)) {
        return G2_CONFLICT;
      }
    }
    if (used + t_.retired_.size() >= G2N_SCOPES) return G2_LIMIT;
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
    std::lock_guard guard(t_.publication_);
    const auto fenced =
        std::find_if(t_.fences_.begin(), t_.fences_.end(),
                     [&](const ScopeFence& f) { return f.scope == w.scope && f.revoked; });
    const auto slot = std::find(t_.rows_.begin(), t_.rows_.end(), nullptr);
    if (t_.stopped_ || fenced != t_.fences_.end()) return kExpired;
    if (slot == t_.rows_.end()) return G2_LIMIT;
    made->id = ++t_.next_id_;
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
  std::lock_guard guard(t_.publication_);
  const auto slot = std::find_if(t_.rows_.begin(), t_.rows_.end(),
                                 [&](const auto& held) { return held.get() == row; });
  if (slot == t_.rows_.end()) {
    row->builders.release();
    return kExpired;
  }
  if (status != G2_OK || t_.stopped_) {
    row->builders.release();
    t_.withdraw_locked(static_cast<std::size_t>(slot - t_.rows_.begin()));
    return t_.stopped_ ? kExpired : status;
  }
  row->body.policy.policy_digest = digest;
  row->body.policy.window.app = app;
  row->body.policy.window.descriptor = descriptor;
  row->status = G2_OK;
  row->builders.release();
  out = row;
  return G2_OK;
}

std::uint32_t StorePreparation::service_prepare_data(const StorePrepare& body,
                                                     std::uint64_t process, std::uint64_t file) {
  std::lock_guard guard(t_.publication_);
  std::vector<FilterBinding> service;
  for (const auto& b : body.filters) {
    if (b.application_role == G2B_SERVICE_ROLE) service.push_back(b);
  }
  const Epw1& w = body.policy.window;
  if (!t_.observer_) {
    if (service.size() > G2B_FILTERS) return G2_CONFLICT;
    auto made = std::make_unique<StoreService>();
    made->owner_process = process;
    made->owner_file = file;
    made->driver = w.driver;
    made->service = w.service;
    made->app = body.service_app;
    made->sd = body.service_sd;
    made->bindings = std::move(service);
    t_.observer_ = std::move(made);
    return G2_OK;
  }
  const StoreService& o = *t_.observer_;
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
  t_.observer_->bindings.insert(t_.observer_->bindings.end(), added.begin(), added.end());
  return G2_OK;
}

std::uint32_t StorePreparation::admit_observer(const StorePrepare& body, std::uint64_t process,
                                               std::uint64_t file) {
  {
    std::lock_guard guard(t_.publication_);
    if (t_.stopped_ || t_.observer_) return G2_CONFLICT;
  }
  const std::uint32_t built = service_prepare_data(body, process, file);
  if (built != G2_OK) return built;
  std::lock_guard guard(t_.publication_);
  if (t_.stopped_) {
    t_.observer_.reset();
    return G2_CONFLICT;
  }
  t_.observer_->admitted = true;
  return G2_OK;
}

}  // namespace quorvan::driver
