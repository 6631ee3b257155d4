// A scope's publication: its auth and release filters installed and proved in the module's
// session, and the store's live grant taken for the copied policy; its status re-proves both.

#include "udp_parts.hpp"

#include <algorithm>
#include <limits>

#include "driver/native_codes.hpp"
#include "endpoint_engine.hpp"
#include "route_store.hpp"

namespace quorvan::driver {

using namespace result;
using namespace status;
using namespace udp_detail;
using filtering::CalloutDecision;
using filtering::ClassifyValues;
using filtering::Layer;

namespace {

bool served(std::uint32_t module_family, std::uint32_t family) {
  return module_family == 0 || module_family == family;
}

}  // namespace

std::array<std::uint64_t, 4> UdpScopePublication::scope_filters(std::uint64_t scope) const {
  std::lock_guard guard(t_.lock_);
  const UdpScopeSlot* s = t_.find(scope);
  return s ? s->filter : std::array<std::uint64_t, 4>{};
}

bool UdpScopePublication::fenced(std::uint64_t scope) const {
  std::lock_guard guard(t_.lock_);
  const UdpScopeSlot* s = t_.find(scope);
  return t_.fenced_.load() || (s != nullptr && s->fenced);
}

std::uint32_t UdpScopePublication::publish(std::uint64_t scope) {
  if (scope == 0 || platform::kernel::current_irql() != platform::kernel::Irql::passive ||
      !t_.setup_.owner_holds()) {
    return G2_NOT_VERIFIED;
  }
  t_.writer_.lock();
  bool took = false;
  std::uint32_t answer = G2_NOT_VERIFIED;
  {
    std::lock_guard guard(t_.lock_);
    if (const UdpScopeSlot* existing = t_.find(scope)) {
      answer = existing->fenced ? G2_NOT_VERIFIED : G2_CONFLICT;
    } else if (!t_.fenced_.load()) {
      for (auto& s : t_.scopes_) {
        if (s.used) continue;
        s = UdpScopeSlot{};
        s.used = true;
        s.id = scope;
        s.publishing = 1;
        took = true;
        break;
      }
    }
  }
  if (took) {
    answer = publish_slot(scope);
    std::lock_guard guard(t_.lock_);
    if (UdpScopeSlot* s = t_.find(scope)) {
      --s->publishing;
      if (answer != G2_OK) s->fenced = true;
    }
  }
  t_.writer_.unlock();
  return answer;
}

std::uint32_t UdpScopePublication::publish_slot(std::uint64_t scope) {
  StoreRead read;
  if (t_.setup_.store->read_acquire(scope, t_.setup_.driver, t_.setup_.service, read) != G2_OK ||
      read.row == nullptr) {
    RouteStore::read_release(read);
    return G2_NOT_VERIFIED;
  }
  struct Release {
    StoreRead& read;
    ~Release() { RouteStore::read_release(read); }
  } release{read};
  const StorePrepare& body = read.row->body;
  const std::uint32_t family = body.policy.window.listening_family;
  if ((family != 4 && family != 6) || !served(t_.family_, family)) return G2_NOT_VERIFIED;
  // The policy copy.
  {
    std::lock_guard guard(t_.lock_);
    UdpScopeSlot* s = t_.find(scope);
    if (s == nullptr) return G2_NOT_VERIFIED;
    s->family = family;
    s->app = body.game_app;
    s->sd = body.game_sd;
    s->policy = body.policy.window.policy;
  }
  const auto refuse = [&] {
    ending_.fence(scope);
    return G2_NOT_VERIFIED;
  };
  // Auth and release filters of the scope family (and of IPv6 for an IPv4 scope on a
  // module of both families), in one transaction of the module's session.
  const auto session = t_.names_.session();
  if (!session || t_.engine_.begin(*session) != filtering::error::kSuccess) return refuse();
  std::vector<std::uint32_t> families{family};
  if (t_.family_ == 0 && family == 4) families.push_back(6);
  for (const std::uint32_t f : families) {
    for (const std::uint32_t role : {G2U_ROLE_AUTH, G2U_ROLE_RELEASE}) {
      std::uint64_t id = 0;
      const std::uint32_t added = t_.engine_.add_filter(
          *session, gu_descriptor(role, f, scope, body.game_app, body.game_sd), &id);
      {
        std::lock_guard guard(t_.lock_);
        if (UdpScopeSlot* s = t_.find(scope)) {
          s->filter[filter_index(role, f != family)] = added == filtering::error::kSuccess ? id : 0;
        }
      }
      if (added != filtering::error::kSuccess) {
        t_.engine_.abort(*session);
        return refuse();
      }
    }
  }
  if (t_.engine_.commit(*session) != filtering::error::kSuccess) return refuse();
  if (!t_.inventory(scope)) return refuse();
  // The store's live grant for the copied policy.
  const std::uint64_t start = t_.setup_.now_ms();
  std::uint64_t token = 0, grant = 0;
  std::uint32_t remaining = 0;
  const std::uint32_t granted =
      t_.setup_.store->read_grant(read, Requester{t_.setup_.owner_process, t_.setup_.owner_file},
                                  start, token, grant, remaining);
  if (granted != G2_OK || remaining == 0 || grant == 0 || token != body.policy.window.policy ||
      !t_.setup_.owner_holds() || start > std::numeric_limits<std::uint64_t>::max() - remaining) {
    return refuse();
  }
  std::lock_guard guard(t_.lock_);
  UdpScopeSlot* s = t_.find(scope);
  if (s == nullptr || t_.fenced_.load() || s->fenced || !t_.names_.datagram_ready(family) ||
      t_.setup_.now_ms() >= start + remaining) {
    return G2_NOT_VERIFIED;
  }
  s->published = true;
  return G2_OK;
}

std::uint32_t UdpScopePublication::status(std::uint64_t scope) {
  if (platform::kernel::current_irql() != platform::kernel::Irql::passive) return G2_NOT_VERIFIED;
  {
    std::lock_guard guard(t_.lock_);
    const UdpScopeSlot* s = t_.find(scope);
    if (s == nullptr || !s->published || s->fenced || t_.fenced_.load()) return G2_NOT_VERIFIED;
  }
  if (!t_.inventory(scope) || !t_.setup_.owner_holds()) {
    ending_.fence(scope);
    return G2_NOT_VERIFIED;
  }
  std::lock_guard guard(t_.lock_);
  const UdpScopeSlot* s = t_.find(scope);
  return s == nullptr || s->fenced || t_.fenced_.load() ? G2_NOT_VERIFIED : G2_OK;
}

bool UdpScopePublication::scope_notify(filtering::NotifyType type,
                                       const filtering::Filter& filter) {
  // A scope's own filter is accepted on add; its deletion fences it.
  std::uint64_t fenced_scope = 0;
  bool matched = false;
  {
    std::lock_guard guard(t_.lock_);
    for (const auto& s : t_.scopes_) {
      if (!s.used || s.id == 0) continue;
      const std::uint32_t family = t_.scope_family(s);
      std::vector<std::uint32_t> families{family};
      if (t_.family_ == 0 && family == 4) families.push_back(6);
      for (const std::uint32_t f : families) {
        for (const std::uint32_t role : {G2U_ROLE_AUTH, G2U_ROLE_RELEASE}) {
          if (t_.names_.callout_id(role, f) == 0 ||
              filter.callout != gu_key(role, f, 0, UdpKeyKind::callout)) {
            continue;
          }
          if (type == filtering::NotifyType::add_filter &&
              filter.key == gu_key(role, f, s.id, UdpKeyKind::filter)) {
            matched = true;
          } else if (type == filtering::NotifyType::delete_filter && filter.filter_id != 0 &&
                     filter.filter_id == s.filter[filter_index(role, f != family)]) {
            matched = true;
            fenced_scope = s.id;
          }
          if (matched) break;
        }
        if (matched) break;
      }
      if (matched) break;
    }
  }
  if (fenced_scope != 0) ending_.fence(fenced_scope);
  return matched;
}

}  // namespace quorvan::driver
