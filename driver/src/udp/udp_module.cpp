// The UDP module's life and its scope table: publication installs and proves a scope's auth and
// release filters in the module's session and takes the store's live grant; a fence is final
// for a scope (and for the module with scope 0); retirement deletes the scope's filters and
// answers done only when none is left and nothing of the scope is busy.

#include "udp_module.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "driver/native_codes.hpp"
#include "endpoint_engine.hpp"
#include "route_store.hpp"

namespace quorvan::driver {

using namespace result;

namespace {

// A fence of a scope, or a teardown stall: sockets still open (1), flows still held (2).
constexpr std::uint16_t kUdpFenceEvent = 26;
constexpr std::uint32_t kStallEndpoints = 1;
constexpr std::uint32_t kStallFlows = 2;
// The first and second injection handle still refused (3, 4).
constexpr std::uint32_t kStallFirstInjectionHandle = 3;
constexpr std::uint32_t STATUS_TIMEOUT = 0x00000102;

// gu_active: at most one module at a time.
std::atomic<const UdpModule*> active_module{nullptr};

bool served(std::uint32_t module_family, std::uint32_t family) {
  return module_family == 0 || module_family == family;
}

// The slot of a scope's filter: the scope family's auth and release, then IPv6's.
std::size_t filter_index(std::uint32_t role, bool other_family) {
  return (other_family ? 2 : 0) + (role == G2U_ROLE_RELEASE ? 1 : 0);
}

}  // namespace

UdpModule::UdpModule(const UdpModuleSetup& setup)
    : setup_(setup),
      engine_(*setup.engine),
      family_(setup.family),
      names_(*setup.engine, setup.family, setup.delay_ms),
      flows_(4096),
      entries_(12416),
      events_(setup.diagnostics, setup.now_ms) {}

std::unique_ptr<UdpModule> UdpModule::create(const UdpModuleSetup& setup) {
  if (platform::kernel::current_irql() != platform::kernel::Irql::passive ||
      setup.engine == nullptr || setup.store == nullptr || !setup.owner_holds || !setup.now_ms ||
      !setup.delay_ms || (setup.family != 0 && setup.family != 4 && setup.family != 6)) {
    return nullptr;
  }
  std::unique_ptr<UdpModule> module(new UdpModule(setup));
  const UdpModule* none = nullptr;
  if (!active_module.compare_exchange_strong(none, module.get())) return nullptr;
  module->active_ = true;
  if (!setup.owner_holds()) return nullptr;
  // The namespace; its notifications for scope filters go to the scope table.
  module->names_.set_scope_notify(
      [m = module.get()](filtering::NotifyType type, const filtering::Filter& filter) {
        return m->scope_notify(type, filter);
      });
  module->names_.set_classify(
      [m = module.get()](const filtering::ClassifyValues& values, const filtering::Filter& filter) {
        return m->gu_classify(values, filter);
      },
      [m = module.get()](filtering::Layer layer, std::uint32_t callout, std::uint64_t context) {
        m->gu_delete(layer, callout, context);
      });
  module->injection_handles_[0] = setup.engine->create_injection_handle();
  if (setup.family == 0) module->injection_handles_[1] = setup.engine->create_injection_handle();
  if (module->names_.gu_register() != 0) return nullptr;  // 8: destroyed
  module->worker_ = std::thread([m = module.get()] { m->worker(); });
  return module;
}

UdpModule::~UdpModule() {
  fence(0);
  // Every flow is detached while the worker still reaps; then the worker stops and every
  // request still held completes as cancelled.
  if (worker_.joinable()) gu_detach_flows();
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    bool held = false;
    {
      std::lock_guard guard(lock_);
      held = requests_[i].used;
      if (held) requests_[i].cancelled = true;
    }
    if (!held) continue;
    if (auto done = gu_finish(i, status::STATUS_CANCELLED, {})) complete(std::move(*done));
  }
  // The namespace's session goes with its objects; unregistering the callouts removes the
  // flows' contexts first.
  names_.set_scope_notify({});
  names_.gu_unregister();
  gu_destroy_injection_handles();
  if (active_) {
    const UdpModule* self = this;
    active_module.compare_exchange_strong(self, nullptr);
  }
}

void UdpModule::gu_detach_flows() {
  constexpr std::uint64_t kForceAfterMs = 1000;
  constexpr std::uint64_t kStallMs = 30000;
  const std::uint64_t start = setup_.now_ms();
  bool forced = false;
  bool flows_noted = false;
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    std::uint32_t count = 0;
    bool open = false;
    {
      std::lock_guard guard(lock_);
      for (const auto& f : flows_) count += f.used ? 1 : 0;
      for (const auto& s : scopes_) {
        if (!s.used) continue;
        count += s.capture_busy ? 1 : 0;
        for (const auto& e : s.endpoints) open = open || (e.key != 0 && !e.closed);
      }
    }
    const std::uint64_t waited = setup_.now_ms() - start;
    if (count != 0) {
      // Flows whose context the reaping has not removed yet lose it here, once.
      if (!forced && waited >= kForceAfterMs) {
        forced = true;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> detach;
        {
          std::lock_guard guard(lock_);
          for (auto& f : flows_) {
            if (!f.used || f.state != 2) continue;
            f.closed = true;
            detach.emplace_back(f.flow, f.tuple.family);
          }
        }
        for (const auto& [flow, family] : detach) {
          engine_.flow_remove_context(flow, *gu_layer(G2U_ROLE_DATAGRAM, family),
                                      names_.callout_id(G2U_ROLE_DATAGRAM, family));
        }
      }
      // Flows are never given up on; the stall is reported once.
      if (!flows_noted && waited >= kStallMs) {
        flows_noted = true;
        DiagnosticEvent event;
        event.kind = kUdpFenceEvent;
        event.status = STATUS_TIMEOUT;
        event.detail = kStallFlows;
        event.flows = count;
        events_.record(event);
      }
    } else if (!open) {
      return;
    } else if (waited >= kStallMs) {
      // Sockets the game keeps open are given up on after 30 s.
      events_.datagram(kUdpFenceEvent, 0, nullptr, STATUS_TIMEOUT, kStallEndpoints);
      return;
    }
    signal();
    {
      std::unique_lock guard(lock_);
      detached_.wait_for(guard, pause);
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

void UdpModule::gu_destroy_injection_handles() {
  constexpr std::uint64_t kStallMs = 30000;
  for (std::size_t i = 0; i < injection_handles_.size(); ++i) {
    if (injection_handles_[i] == 0) continue;
    const std::uint64_t start = setup_.now_ms();
    bool noted = false;
    std::uint32_t pause_ms = 10;
    // Injections the stack still holds would complete into a freed module: never given up on.
    // Nothing here hears of their end, so the release is tried again after the kernel's delay.
    while (engine_.destroy_injection_handle(injection_handles_[i]) == filtering::error::kInUse) {
      if (!noted && setup_.now_ms() - start >= kStallMs) {
        noted = true;
        events_.datagram(kUdpFenceEvent, 0, nullptr, STATUS_TIMEOUT,
                kStallFirstInjectionHandle + static_cast<std::uint32_t>(i));
      }
      setup_.delay_ms(pause_ms);
      pause_ms = std::min<std::uint32_t>(pause_ms * 2, 1000);
    }
    injection_handles_[i] = 0;
  }
}

UdpModule::Scope* UdpModule::find(std::uint64_t scope) {
  for (auto& s : scopes_) {
    if (s.used && s.id == scope) return &s;
  }
  return nullptr;
}

const UdpModule::Scope* UdpModule::find(std::uint64_t scope) const {
  for (const auto& s : scopes_) {
    if (s.used && s.id == scope) return &s;
  }
  return nullptr;
}

std::array<std::uint64_t, 4> UdpModule::scope_filters(std::uint64_t scope) const {
  std::lock_guard guard(lock_);
  const Scope* s = find(scope);
  return s ? s->filter : std::array<std::uint64_t, 4>{};
}

bool UdpModule::fenced(std::uint64_t scope) const {
  std::lock_guard guard(lock_);
  const Scope* s = find(scope);
  return fenced_.load() || (s != nullptr && s->fenced);
}

std::uint32_t UdpModule::publish(std::uint64_t scope) {
  if (scope == 0 || platform::kernel::current_irql() != platform::kernel::Irql::passive ||
      !setup_.owner_holds()) {
    return G2_NOT_VERIFIED;
  }
  writer_.lock();
  bool took = false;
  std::uint32_t answer = G2_NOT_VERIFIED;
  {
    std::lock_guard guard(lock_);
    if (const Scope* existing = find(scope)) {
      answer = existing->fenced ? G2_NOT_VERIFIED : G2_CONFLICT;
    } else if (!fenced_.load()) {
      for (auto& s : scopes_) {
        if (s.used) continue;
        s = Scope{};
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
    std::lock_guard guard(lock_);
    if (Scope* s = find(scope)) {
      --s->publishing;
      if (answer != G2_OK) s->fenced = true;
    }
  }
  writer_.unlock();
  return answer;
}

std::uint32_t UdpModule::publish_slot(std::uint64_t scope) {
  StoreRead read;
  if (setup_.store->read_acquire(scope, setup_.driver, setup_.service, read) != G2_OK ||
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
  if ((family != 4 && family != 6) || !served(family_, family)) return G2_NOT_VERIFIED;
  // The policy copy.
  {
    std::lock_guard guard(lock_);
    Scope* s = find(scope);
    if (s == nullptr) return G2_NOT_VERIFIED;
    s->family = family;
    s->app = body.game_app;
    s->sd = body.game_sd;
    s->policy = body.policy.window.policy;
  }
  const auto refuse = [&] {
    fence(scope);
    return G2_NOT_VERIFIED;
  };
  // Auth and release filters of the scope family (and of IPv6 for an IPv4 scope on a
  // module of both families), in one transaction of the module's session.
  const auto session = names_.session();
  if (!session || engine_.begin(*session) != filtering::error::kSuccess) return refuse();
  std::vector<std::uint32_t> families{family};
  if (family_ == 0 && family == 4) families.push_back(6);
  for (const std::uint32_t f : families) {
    for (const std::uint32_t role : {G2U_ROLE_AUTH, G2U_ROLE_RELEASE}) {
      std::uint64_t id = 0;
      const std::uint32_t added =
          engine_.add_filter(*session, gu_descriptor(role, f, scope, body.game_app, body.game_sd),
                             &id);
      {
        std::lock_guard guard(lock_);
        if (Scope* s = find(scope)) {
          s->filter[filter_index(role, f != family)] =
              added == filtering::error::kSuccess ? id : 0;
        }
      }
      if (added != filtering::error::kSuccess) {
        engine_.abort(*session);
        return refuse();
      }
    }
  }
  if (engine_.commit(*session) != filtering::error::kSuccess) return refuse();
  if (!inventory(scope)) return refuse();
  // The store's live grant for the copied policy.
  const std::uint64_t start = setup_.now_ms();
  std::uint64_t token = 0, grant = 0;
  std::uint32_t remaining = 0;
  const std::uint32_t granted = setup_.store->read_grant(
      read, Requester{setup_.owner_process, setup_.owner_file}, start, token, grant, remaining);
  if (granted != G2_OK || remaining == 0 || grant == 0 || token != body.policy.window.policy ||
      !setup_.owner_holds() ||
      start > std::numeric_limits<std::uint64_t>::max() - remaining) {
    return refuse();
  }
  std::lock_guard guard(lock_);
  Scope* s = find(scope);
  if (s == nullptr || fenced_.load() || s->fenced || !names_.datagram_ready(family) ||
      setup_.now_ms() >= start + remaining) {
    return G2_NOT_VERIFIED;
  }
  s->published = true;
  return G2_OK;
}

bool UdpModule::inventory(std::uint64_t scope) const {
  Scope copy;
  {
    std::lock_guard guard(lock_);
    const Scope* s = find(scope);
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

std::uint32_t UdpModule::status(std::uint64_t scope) {
  if (platform::kernel::current_irql() != platform::kernel::Irql::passive) return G2_NOT_VERIFIED;
  {
    std::lock_guard guard(lock_);
    const Scope* s = find(scope);
    if (s == nullptr || !s->published || s->fenced || fenced_.load()) return G2_NOT_VERIFIED;
  }
  if (!inventory(scope) || !setup_.owner_holds()) {
    fence(scope);
    return G2_NOT_VERIFIED;
  }
  std::lock_guard guard(lock_);
  const Scope* s = find(scope);
  return s == nullptr || s->fenced || fenced_.load() ? G2_NOT_VERIFIED : G2_OK;
}

void UdpModule::fence(std::uint64_t scope) {
  if (scope == 0) fenced_.store(true);
  std::array<std::uint64_t, kUdpScopes> newly{};
  std::size_t count = 0;
  {
    std::lock_guard guard(lock_);
    // An id never published is kept as a tombstone, so it can never be published later.
    if (scope != 0 && find(scope) == nullptr) {
      for (auto& s : scopes_) {
        if (s.used) continue;
        s = Scope{};
        s.used = true;
        s.id = scope;
        s.fenced = true;
        return;
      }
      return;
    }
    // A fenced scope's flows are closed: their datagrams go direct from now on.
    for (std::size_t i = 0; i < scopes_.size(); ++i) {
      Scope& s = scopes_[i];
      if (!s.used || (scope != 0 && s.id != scope)) continue;
      if (!s.fenced) newly[count++] = s.id;
      s.fenced = true;
      for (auto& f : flows_) {
        if (f.used && f.scope == i) f.closed = true;
      }
    }
    wake_pending_ = true;
  }
  // Outside the lock: each newly fenced scope's event, then the worker's wake.
  for (std::size_t i = 0; i < count; ++i)
    events_.datagram(kUdpFenceEvent, newly[i], nullptr, status::STATUS_SUCCESS, 0);
  wake_.notify_all();
}

std::uint32_t UdpModule::retire(std::uint64_t scope) {
  const auto session = names_.session();
  if (!session || platform::kernel::current_irql() != platform::kernel::Irql::passive) {
    return G2_NOT_VERIFIED;
  }
  fence(scope);
  std::array<std::uint64_t, 4> ids{};
  {
    std::lock_guard guard(lock_);
    const Scope* s = find(scope);
    if (s == nullptr) return G2_NOT_VERIFIED;
    ids = s->filter;
  }
  // A filter already gone, or any failure once the session is known dead, counts as removed.
  bool removed = true;
  writer_.lock();
  for (std::size_t i = 0; i < ids.size() && removed; ++i) {
    if (ids[i] == 0) continue;
    const bool dead = management_dead_.load();
    const std::uint32_t deleted = engine_.delete_filter_by_id(*session, ids[i]);
    if (deleted != filtering::error::kSuccess && deleted != filtering::error::kFilterNotFound &&
        !dead) {
      removed = false;
      break;
    }
    if (engine_.filter_by_id(ids[i]).has_value() && !management_dead_.load()) removed = false;
  }
  writer_.unlock();
  // Done only when no endpoint, flow, queued datagram or request of the scope is held.
  {
    std::lock_guard guard(lock_);
    Scope* s = find(scope);
    if (s == nullptr) return G2_NOT_VERIFIED;
    if (removed) {
      s->filters_removed = true;
      s->filter = {};
    }
  }
  signal();
  const UdpDrainState held = drain_state(scope);
  std::lock_guard guard(lock_);
  Scope* s = find(scope);
  if (s == nullptr) return G2_NOT_VERIFIED;
  if (removed && held.endpoints == 0 && held.flows == 0 && held.io == 0) {
    s->retired = true;
    return G2_OK;
  }
  return G2B_DRAIN_PENDING;
}

UdpDrainState UdpModule::drain_state(std::uint64_t scope) const {
  UdpDrainState out;
  std::lock_guard guard(lock_);
  const Scope* s = find(scope);
  if (s == nullptr) return out;
  const auto slot = static_cast<std::size_t>(s - scopes_.data());
  for (const auto& e : s->endpoints) {
    if (e.key == 0) continue;
    if (out.endpoints++ == 0) out.endpoint = e.key;
  }
  out.flows = s->flow_count;
  out.io = s->publishing + s->queued + s->pending_reads + s->pending_requests +
           (s->capture_busy ? 1 : 0);
  for (const auto& e : entries_) {
    if (e.used && e.scope == slot && e.state == 4) ++out.io;
  }
  return out;
}

bool UdpModule::scope_notify(filtering::NotifyType type, const filtering::Filter& filter) {
  // A scope's own filter is accepted on add; its deletion fences it.
  std::uint64_t fenced_scope = 0;
  bool matched = false;
  {
    std::lock_guard guard(lock_);
    for (const auto& s : scopes_) {
      if (!s.used || s.id == 0) continue;
      const std::uint32_t family = scope_family(s);
      std::vector<std::uint32_t> families{family};
      if (family_ == 0 && family == 4) families.push_back(6);
      for (const std::uint32_t f : families) {
        for (const std::uint32_t role : {G2U_ROLE_AUTH, G2U_ROLE_RELEASE}) {
          if (names_.callout_id(role, f) == 0 ||
              filter.callout != gu_key(role, f, 0, UdpKeyKind::callout)) {
            continue;
          }
          if (type == filtering::NotifyType::add_filter &&
              filter.key == gu_key(role, f, s.id, UdpKeyKind::filter)) {
            matched = true;
          } else if (type == filtering::NotifyType::delete_filter &&
                     filter.filter_id != 0 &&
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
  if (fenced_scope != 0) fence(fenced_scope);
  return matched;
}

}  // namespace quorvan::driver
