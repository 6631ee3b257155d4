// A scope's publication: on the listener its scope claimed, the coordinator installs the
// scope's game filters, proves every filter the row names, and hands the row to the store with
// the publication path's seal. Every refusal leaves no filter of the scope installed and no row
// prepared.

#include <algorithm>
#include <limits>

#include "admission_coordinator.hpp"
#include "admission_requests.hpp"
#include "base/little_endian.hpp"
#include "coordinator_listeners.hpp"
#include "endpoint_engine.hpp"
#include "route_coordinator.hpp"
#include "route_publication_seal.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;
using namespace result;

namespace {

constexpr std::uint32_t kGameRoles[] = {G2B_ORIGINAL_AUTH, G2B_REDIRECT, G2B_GAME_CLOSE,
                                        G2B_GAME_FLOW, G2B_GAME_RELEASE};

// The policy names its proxy, its first grant and the filters the authorizing roles match.
void name_policy_filters(StorePrepare& body, kernel::ProcessId proxy, std::uint64_t until) {
  G2nPolicy& p = body.policy;
  p.proxy_pid = proxy;
  p.grant_sequence = 1;
  p.until = until;
  for (const auto& b : body.filters) {
    if (b.role == G2B_ORIGINAL_AUTH) {
      (b.mapped ? p.mapped_auth_filter : p.original_auth_filter) = b.native_filter_id;
    } else if (b.role == G2B_ACCEPT) {
      p.accept_filter = b.native_filter_id;
    } else if (b.role == G2B_RESOURCE) {
      p.resource_filter = b.native_filter_id;
    } else if (b.role == G2B_PROXY_AUTH) {
      p.proxy_filter = b.native_filter_id;
    }
  }
}

}  // namespace

std::uint32_t ScopePublication::gc_remove_scope(std::uint64_t scope) {
  if (!c_.filtering_.session_ || !c_.filtering_.filters_) return G2_NOT_VERIFIED;
  std::vector<std::size_t> entries;
  for (std::size_t i = 0; i < c_.filtering_.filters_->count(); ++i) {
    const auto e = c_.filtering_.filters_->entry(i);
    if (e && e->scope == scope && e->installed) entries.push_back(i);
  }
  const bool dead = c_.filtering_.management_dead_.load();
  if (c_.engine_.begin(*c_.filtering_.session_) != filtering::error::kSuccess) {
    if (!dead) return G2_NOT_VERIFIED;
    for (const std::size_t i : entries) c_.filtering_.filters_->mark_removed(i);
    return G2_OK;
  }
  for (const std::size_t i : entries) {
    const std::uint32_t deleted = c_.engine_.delete_filter_by_id(
        *c_.filtering_.session_, c_.filtering_.filters_->entry(i)->binding.native_filter_id);
    if (deleted != filtering::error::kSuccess && deleted != filtering::error::kFilterNotFound) {
      c_.engine_.abort(*c_.filtering_.session_);
      if (!c_.filtering_.management_dead_.load()) return G2_NOT_VERIFIED;
      for (const std::size_t j : entries) c_.filtering_.filters_->mark_removed(j);
      return G2_OK;
    }
  }
  if (c_.engine_.commit(*c_.filtering_.session_) != filtering::error::kSuccess &&
      !c_.filtering_.management_dead_.load()) {
    return G2_NOT_VERIFIED;
  }
  for (const std::size_t i : entries) {
    if (c_.engine_.filter_by_id(c_.filtering_.filters_->entry(i)->binding.native_filter_id))
      return G2_NOT_VERIFIED;
    c_.filtering_.filters_->mark_removed(i);
  }
  return G2_OK;
}

std::uint32_t ScopePublication::gc_publish(const Epp1& request, const Work& work,
                                           std::uint64_t& generation) {
  // The game's descriptor names one individual account.
  if (!g2b_sd(request.sd) || !admission::individual_sd(request.sd)) return G2_NOT_VERIFIED;
  auto parsed = g2c_policy_data(encode(request.policy));
  if (!parsed) return G2_NOT_VERIFIED;
  StorePrepare body;
  body.policy = std::move(parsed).value();
  body.game_app = request.app;
  body.game_sd = request.sd;
  {
    std::lock_guard guard(c_.lock_);
    body.service_app = c_.app_;
    body.service_sd = c_.sd_;
  }
  const Epw1& w = body.policy.window;
  if (w.driver != c_.setup_.driver_instance || w.service != c_.service_) return G2_NOT_VERIFIED;
  const Bytes policy_bytes = encode(request.policy);
  const Bytes32 digest = gc_conditions(body.game_app, body.game_sd);
  const NativeTuple listening = listening_tuple(w);

  c_.filtering_.writer_.lock();
  ListenerSlot copy;
  if (!gc_publish_claim_listener(request, body, copy)) {
    c_.filtering_.writer_.unlock();
    return G2_NOT_VERIFIED;
  }
  if (work.cancelled.load() || c_.gc_owner(work.process, work.file) != G2_OK ||
      w.listener != copy.generation || w.listener_endpoint != copy.endpoint ||
      w.listener_nonce != copy.nonce || !same_tuple(listening, copy.tuple) ||
      !c_.classify_.gc_endpoint_query(copy.endpoint, copy.tuple)) {
    return gc_publish_undo(nullptr, w.scope);
  }
  const std::size_t game_filters = c_.family_ == 0 && w.listening_family == 4 ? 10 : 5;
  if (!gc_publish_game_filters(body, digest, game_filters) ||
      !gc_publish_row_filters(body, game_filters)) {
    return gc_publish_undo(nullptr, w.scope);
  }
  name_policy_filters(body, work.process, work.grant_until);
  // The digests are computed without the writer lock.
  c_.filtering_.writer_.unlock();
  StoreRow* row = nullptr;
  const std::uint32_t prepared = c_.store_->prepare(body, work.process, work.file, row);
  c_.filtering_.writer_.lock();
  if (prepared != G2_OK || row == nullptr) return gc_publish_undo(nullptr, w.scope);
  // The proof.
  PublicationProof proof;
  proof.seal = g2b_verified_seal();
  proof.store = c_.store_.get();
  proof.row = row;
  proof.row_id = row->id;
  if (const auto fence = c_.store_->fence(w.scope); fence && fence->bound && !fence->revoked) {
    proof.fence_generation = fence->generation;
    proof.resource_sequence = fence->resource_sequence;
  }
  if (!gc_publish_still_holds(body, *row, policy_bytes, work, copy)) {
    return gc_publish_undo(row, w.scope);
  }
  c_.filtering_.writer_.unlock();
  if (!c_.stream_guard_.gs_inventory()) c_.store_->degrade();
  const std::uint64_t now = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  // The store decides: a refused row is withdrawn.
  if (c_.store_->publish_verified(row, proof, now) != G2_OK) {
    c_.filtering_.writer_.lock();
    return gc_publish_undo(nullptr, w.scope);
  }
  return gc_publish_route(w, work, generation);
}

// The scope's listener slot, checked against the policy, is marked publishing; `copy` is what
// it held.
bool ScopePublication::gc_publish_claim_listener(const Epp1& request, StorePrepare& body,
                                                 ListenerSlot& copy) {
  std::lock_guard guard(c_.lock_);
  ListenerSlot* slot = c_.listeners_.of_scope(body.policy.window.scope);
  if (slot == nullptr || !slot->live || slot->revoked || slot->published || slot->publishing) {
    return false;
  }
  // Installed targets bind the publication to the exact policy they were installed for.
  if (slot->target_count != 0) {
    if (slot->canonical != encode(request.policy)) return false;
    body.policy.target_count = slot->target_count;
    body.policy.targets = slot->targets;
  }
  copy = *slot;
  slot->publishing = true;
  return true;
}

// A refused publication: a prepared `row` handed back without the seal is withdrawn, the slot
// is no longer publishing and the scope's filters go. Called with the writer lock held.
std::uint32_t ScopePublication::gc_publish_undo(StoreRow* row, std::uint64_t scope) {
  if (row != nullptr) {
    PublicationProof none;
    none.store = c_.store_.get();
    none.row = row;
    none.row_id = row->id;
    c_.store_->publish_verified(row, none, c_.kernel_.interrupt_time_ms());
  }
  {
    std::lock_guard guard(c_.lock_);
    if (ListenerSlot* slot = c_.listeners_.of_scope(scope)) slot->publishing = false;
  }
  gc_remove_scope(scope);
  c_.filtering_.writer_.unlock();
  return G2_NOT_VERIFIED;
}

// The scope's game filters in one transaction; on a refusal none of them stays.
bool ScopePublication::gc_publish_game_filters(const StorePrepare& body, const Bytes32& digest,
                                               std::size_t game_filters) {
  const Epw1& w = body.policy.window;
  if (!c_.filtering_.session_ ||
      c_.engine_.begin(*c_.filtering_.session_) != filtering::error::kSuccess)
    return false;
  std::vector<std::size_t> added;
  for (std::size_t j = 0; j < game_filters; ++j) {
    const std::uint32_t family = j < 5 ? w.listening_family : 6;
    auto got = c_.filtering_.filters_->gc_add_filter(
        c_.engine_, *c_.filtering_.session_, kGameRoles[j % 5], family, w.scope, body.game_app,
        body.game_sd, digest, j >= 5 ? 1 : 0);
    if (got.entry) added.push_back(*got.entry);
    if (got.status != filtering::error::kSuccess) {
      c_.engine_.abort(*c_.filtering_.session_);
      for (const std::size_t i : added) c_.filtering_.filters_->mark_removed(i);
      return false;
    }
  }
  return c_.engine_.commit(*c_.filtering_.session_) == filtering::error::kSuccess;
}

// Every filter the row will name, proven as installed: the scope's own and the service's of
// the listening family.
bool ScopePublication::gc_publish_row_filters(StorePrepare& body, std::size_t game_filters) {
  const Epw1& w = body.policy.window;
  for (std::size_t i = 0; i < c_.filtering_.filters_->count(); ++i) {
    const auto e = c_.filtering_.filters_->entry(i);
    if (!e || !e->installed) continue;
    const bool own = e->scope == w.scope;
    const bool service = e->scope == 0 && e->binding.family == w.listening_family;
    if (!own && !service) continue;
    const bool proven =
        own ? c_.filtering_.filters_->gc_inventory(c_.engine_, i, body.game_app, body.game_sd)
            : c_.filtering_.filters_->gc_inventory(c_.engine_, i, body.service_app,
                                                   body.service_sd);
    if (!proven || body.filters.size() >= G2B_FILTERS) return false;
    body.filters.push_back(e->binding);
  }
  return body.filters.size() == 7 + game_filters;
}

// After the row was prepared without the writer lock: the same policy, the request not
// cancelled, its owner, slot and listener still there, and every named filter still installed.
bool ScopePublication::gc_publish_still_holds(const StorePrepare& body, const StoreRow& row,
                                              const Bytes& policy_bytes, const Work& work,
                                              const ListenerSlot& copy) {
  const std::uint64_t scope = body.policy.window.scope;
  bool slot_ok = false;
  {
    std::lock_guard guard(c_.lock_);
    const ListenerSlot* slot = c_.listeners_.of_scope(scope);
    slot_ok = slot != nullptr && slot->live && !slot->revoked;
  }
  if (g2n_policy_bytes(row.body.policy) != policy_bytes || work.cancelled.load() || !slot_ok ||
      c_.gc_owner(work.process, work.file) != G2_OK ||
      !c_.classify_.gc_endpoint_query(copy.endpoint, copy.tuple)) {
    return false;
  }
  for (const auto& b : body.filters) {
    const auto e = c_.filtering_.filters_->by_filter_id(b.native_filter_id);
    const bool own = e && e->second.scope == scope;
    if (!e || !e->second.installed ||
        !c_.filtering_.filters_->gc_inventory(c_.engine_, e->first,
                                              own ? body.game_app : body.service_app,
                                              own ? body.game_sd : body.service_sd)) {
      return false;
    }
  }
  return true;
}

// The UDP module takes the published scope, then the admission coordinator routes its
// selection; a refusal fences the scope.
std::uint32_t ScopePublication::gc_publish_route(const Epw1& w, const Work& work,
                                                 std::uint64_t& generation) {
  std::uint32_t routed = c_.udp_ ? c_.udp_->publish(w.scope) : G2_NOT_VERIFIED;
  if (routed == G2_OK) {
    routed = c_.setup_.admission == nullptr
                 ? G2_NOT_VERIFIED
                 : c_.setup_.admission->route_published(
                       w.scope, w.app, w.descriptor, w.account, w.policy, work.grant_until,
                       w.listening_family, c_.kernel_.interrupt_time_ms());
  }
  if (routed != G2_OK) {
    if (c_.udp_) c_.udp_->fence(w.scope);
    if (c_.setup_.admission != nullptr) c_.setup_.admission->revoke_scope(w.scope);
    c_.store_->native_fence(w.scope, 0);
    c_.gc_note_fence(w.scope, routed, kFencePublishFailed);
    std::lock_guard guard(c_.lock_);
    if (ListenerSlot* slot = c_.listeners_.of_scope(w.scope)) slot->publishing = false;
    return routed;
  }
  {
    std::lock_guard guard(c_.lock_);
    if (ListenerSlot* slot = c_.listeners_.of_scope(w.scope)) {
      slot->publishing = false;
      slot->published = true;
    }
  }
  StoreRead completion;
  const std::uint32_t read =
      c_.store_->read_acquire(w.scope, c_.setup_.driver_instance, c_.service_, completion);
  RouteStore::read_release(completion);
  if (read != G2_OK) {
    // The row was fenced meanwhile: the selection is routed no more.
    if (c_.setup_.admission != nullptr) c_.setup_.admission->revoke_scope(w.scope);
    return read;
  }
  generation = w.policy;
  return G2_OK;
}

}  // namespace quorvan::driver
