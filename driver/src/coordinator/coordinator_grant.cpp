// The published scope's grant renewal and status (see coordinator_grant.hpp).

#include "coordinator_grant.hpp"

#include "admission_coordinator.hpp"
#include "route_coordinator.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

using namespace result;

std::uint32_t ScopeGrant::gc_refresh(const Egr1& request, const Work& work,
                                     std::uint64_t& generation, std::uint64_t& sequence,
                                     std::uint32_t& remaining) {
  generation = sequence = 0;
  remaining = 0;
  if (!c_.stream_guard_.gs_inventory() || !c_.udp_ || c_.udp_->status(request.scope) != G2_OK)
    return G2_NOT_VERIFIED;
  StoreRead read;
  if (c_.store_->read_acquire(request.scope, c_.setup_.driver_instance, c_.service_, read) !=
      G2_OK) {
    return G2_NOT_VERIFIED;
  }
  struct Release {
    StoreRead& read;
    ~Release() { RouteStore::read_release(read); }
  } release{read};
  const std::uint64_t ceiling = work.grant_until;
  const std::uint32_t refreshed =
      c_.store_->refresh_grant(read, request.previous, Requester{work.process, work.file},
                               c_.kernel_.interrupt_time_ms(), ceiling, sequence, remaining);
  if (refreshed != G2_OK) {
    sequence = 0;
    remaining = 0;
    return refreshed;
  }
  // The routed selection follows the grant.
  const Epw1& w = read.row->body.policy.window;
  const std::uint32_t routed =
      c_.setup_.admission == nullptr
          ? G2_NOT_VERIFIED
          : c_.setup_.admission->route_published(request.scope, w.app, w.descriptor, w.account,
                                                 w.policy, ceiling, w.listening_family,
                                                 c_.kernel_.interrupt_time_ms());
  if (routed != G2_OK) {
    sequence = 0;
    remaining = 0;
    return routed;
  }
  // A fence that came meanwhile must not leave the scope routed.
  if (!c_.store_->live(read, c_.kernel_.interrupt_time_ms())) {
    if (c_.setup_.admission != nullptr) c_.setup_.admission->revoke_scope(request.scope);
    sequence = 0;
    remaining = 0;
    return G2_NOT_VERIFIED;
  }
  generation = w.policy;
  return G2_OK;
}

std::uint32_t ScopeGrant::gc_status(const Work& work, std::uint64_t& word_1, std::uint64_t& word_2,
                                    std::uint32_t& remaining) {
  word_1 = word_2 = 0;
  remaining = 0;
  if (c_.gc_owner(work.process, work.file) != G2_OK) return G2_NOT_VERIFIED;
  StoreRead read;
  if (c_.store_->read_acquire(work.scope, c_.setup_.driver_instance, c_.service_, read) != G2_OK) {
    return G2_NOT_VERIFIED;
  }
  struct Release {
    StoreRead& read;
    ~Release() { RouteStore::read_release(read); }
  } release{read};
  if (c_.setup_.admission == nullptr ||
      c_.setup_.admission->ready(work.scope, c_.kernel_.interrupt_time_ms()) != G2_OK ||
      !c_.filtering_.namespace_inventory() || !c_.stream_guard_.gs_inventory() || !c_.udp_ ||
      c_.udp_->status(work.scope) != G2_OK) {
    return G2_NOT_VERIFIED;
  }
  // Every filter the row names, as installed for the scope or for the service.
  const StorePrepare& body = read.row->body;
  for (const auto& b : body.filters) {
    const auto e = c_.filtering_.filters_ ? c_.filtering_.filters_->by_filter_id(b.native_filter_id)
                                          : std::nullopt;
    if (!e || !e->second.installed) return G2_NOT_VERIFIED;
    const bool own = e->second.scope == work.scope;
    if (!own && e->second.scope != 0) return G2_NOT_VERIFIED;
    if (!c_.filtering_.filters_->gc_inventory(c_.engine_, e->first,
                                              own ? body.game_app : body.service_app,
                                              own ? body.game_sd : body.service_sd)) {
      return G2_NOT_VERIFIED;
    }
  }
  if (c_.gc_owner(work.process, work.file) != G2_OK) return G2_NOT_VERIFIED;
  return c_.store_->read_grant(read, Requester{work.process, work.file},
                               c_.kernel_.interrupt_time_ms(), word_1, word_2, remaining);
}
}  // namespace quorvan::driver
