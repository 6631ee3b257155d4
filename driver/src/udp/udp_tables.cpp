// The reads of the UDP module's tables every part makes: a scope by id, the scope's filters
// re-proved, its grant's deadline, a socket's route target and a request's return binding.

#include "udp_tables.hpp"

#include <algorithm>

#include "driver/native_codes.hpp"
#include "endpoint_engine.hpp"
#include "route_store.hpp"

namespace quorvan::driver {

using namespace result;
using namespace udp_detail;

namespace {

UdpScopePolicy policy_of(const StorePrepare& body) {
  const Epw1& w = body.policy.window;
  UdpScopePolicy p;
  p.family = w.listening_family;
  p.scope = w.scope;
  p.policy = w.policy;
  p.values = {w.policy_value_2, w.policy_value_4, w.policy_value_5, w.session_value, w.listener};
  p.driver = w.driver;
  p.service = w.service;
  p.application = w.app;
  p.default_exit = w.target_key;
  for (std::uint32_t i = 0; i < body.policy.target_count && i < kUdpTargets; ++i) {
    p.target_exits.push_back(body.policy.targets[i].key);
  }
  return p;
}

}  // namespace

UdpTables::UdpTables(const UdpModuleSetup& setup)
    : setup_(setup),
      engine_(*setup.engine),
      family_(setup.family),
      names_(*setup.engine, setup.family, setup.delay_ms),
      flows_(kFlows),
      entries_(kEntries),
      events_(setup.diagnostics, setup.now_ms) {}

UdpScopeSlot* UdpTables::find(std::uint64_t scope) {
  for (auto& s : scopes_) {
    if (s.used && s.id == scope) return &s;
  }
  return nullptr;
}

const UdpScopeSlot* UdpTables::find(std::uint64_t scope) const {
  for (const auto& s : scopes_) {
    if (s.used && s.id == scope) return &s;
  }
  return nullptr;
}

bool UdpTables::inventory(std::uint64_t scope) const {
  UdpScopeSlot copy;
  {
    std::lock_guard guard(lock_);
    const UdpScopeSlot* s = find(scope);
    if (s == nullptr) return false;
    copy = *s;
  }
  const std::uint32_t family = scope_family(copy);
  std::vector<std::uint32_t> families{family};
  if (family_ == 0 && family == 4) families.push_back(6);
  if (!names_.observer_verified(family)) return false;
  for (const std::uint32_t role : {G2U_ROLE_AUTH, G2U_ROLE_RELEASE}) {
    for (const std::uint32_t f : families) {
      if (!names_.scope_filter_verified(role, f, scope, copy.app, copy.sd,
                                        copy.filter[filter_index(role, f != family)])) {
        return false;
      }
    }
  }
  return true;
}

bool UdpTables::gu_unrouted(std::size_t slot) const {
  std::lock_guard guard(lock_);
  return fenced_.load() || slot >= kUdpScopes || !scopes_[slot].used || scopes_[slot].fenced;
}

std::uint32_t UdpTables::gu_deadline(std::size_t slot, std::uint64_t& deadline,
                                     UdpScopePolicy* policy) {
  const std::uint64_t start = setup_.now_ms();
  deadline = 0;
  std::uint64_t scope = 0;
  {
    std::lock_guard guard(lock_);
    if (fenced_.load() || slot >= kUdpScopes || !scopes_[slot].used || !scopes_[slot].published ||
        scopes_[slot].fenced) {
      return 1;
    }
    scope = scopes_[slot].id;
  }
  StoreRead read;
  struct Release {
    StoreRead& read;
    ~Release() { RouteStore::read_release(read); }
  } release{read};
  if (setup_.store->read_acquire(scope, setup_.driver, setup_.service, read) != G2_OK ||
      read.row == nullptr) {
    return 2;
  }
  std::uint64_t token = 0, grant = 0;
  std::uint32_t remaining = 0;
  if (setup_.store->read_grant(read, Requester{setup_.owner_process, setup_.owner_file}, start,
                               token, grant, remaining) != G2_OK) {
    return 3;
  }
  if (token != read.row->body.policy.window.policy || grant == 0) return 4;
  deadline = start + std::min<std::uint64_t>(remaining, kMostDeadlineMs);
  if (policy != nullptr) *policy = policy_of(read.row->body);
  return setup_.now_ms() >= deadline ? 6 : 0;
}

void UdpTables::gu_bind_target(const UdpScopeSlot& scope, UdpHeader& h,
                               const UdpScopePolicy& p) const {
  if (p.target_exits.empty()) return;
  h.target_flags = kUdpTargetsUnbound;
  h.target_index = 0;
  h.physical_exit = p.default_exit;
  for (const auto& e : scope.endpoints) {
    if (e.key == h.endpoint && e.sequence == h.endpoint_sequence && !e.closed && e.bound &&
        e.target < p.target_exits.size()) {
      h.target_flags = kUdpTargetBound;
      h.target_index = e.target;
      h.physical_exit = p.target_exits[e.target];
    }
  }
}

bool UdpTables::binding_holds(const UdpRequestRecord& r, const UdpHeader& header,
                              bool selection) const {
  if (!r.entry) return false;
  const UdpEntry& e = entries_[*r.entry];
  const UdpFlowRecord& f = flows_[e.flow];
  const bool equal =
      selection ? udp_selection_unchanged(e.header, header) : udp_unchanged(e.header, header);
  return e.used && e.state == 4 && e.deadline > setup_.now_ms() && equal &&
         !scopes_[e.scope].fenced && f.used && f.state == 2 && !f.closed &&
         f.context == e.flow_context;
}

void UdpTables::signal() {
  {
    std::lock_guard guard(lock_);
    wake_pending_ = true;
  }
  wake_.notify_all();
}

}  // namespace quorvan::driver
