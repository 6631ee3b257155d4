// The coordinator's TCP classify: one function for every callout of its twelve roles. It diverts a
// game's public connect to the scope's loopback listener with a fresh receipt, lets the service's
// proxy and accepted connections through only where the store's proofs hold, and keeps the
// endpoint journal and listener observations the listener claim and drain rely on. It never
// makes routing authority of its own: a contradiction fences the scope or degrades the store.

#include <algorithm>
#include <chrono>

#include "admission_coordinator.hpp"
#include "endpoint_engine.hpp"
#include "route_coordinator.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;
using namespace result;
using filtering::CalloutDecision;
using filtering::ClassifyValues;
using filtering::Layer;

namespace {

bool close_role(std::uint32_t role) {
  return role == G2B_GAME_CLOSE || role == G2B_SERVICE_CLOSE || role == G2B_GAME_RELEASE ||
         role == G2B_SERVICE_RELEASE;
}
bool flow_role(std::uint32_t role) {
  return role == G2B_GAME_FLOW || role == G2B_SERVICE_FLOW;
}

bool mapped_v4(const Address& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

Address unmapped(const Address& a) {
  Address out{};
  std::copy(a.begin() + 12, a.end(), out.begin());
  return out;
}

// g2n_mapped_ipv4.
bool g2n_mapped_ipv4(const ClassifyValues& v) {
  return (v.layer == Layer::auth_connect_v6 || v.layer == Layer::flow_established_v6 ||
          v.layer == Layer::connect_redirect_v6) &&
         mapped_v4(v.remote);
}

// g2n_unmap_ipv4: a family-6 tuple with a mapped remote (and original destination when asked)
// and a zero or mapped local becomes family 4.
bool g2n_unmap_ipv4(NativeTuple& t, std::optional<Address>* original) {
  const Address zero{};
  if (t.family != 6 || !mapped_v4(t.remote) || (t.local != zero && !mapped_v4(t.local))) {
    return false;
  }
  if (original != nullptr && (!original->has_value() || !mapped_v4(**original))) return false;
  t.remote = unmapped(t.remote);
  t.local = t.local == zero ? zero : unmapped(t.local);
  t.family = 4;
  if (original != nullptr) **original = unmapped(**original);
  return true;
}

struct ReadTuple {
  NativeTuple tuple;
  std::optional<Address> original;
};

// g2n_tuple: the values read for a role, none when the layer or a value does not check.
std::optional<ReadTuple> g2n_tuple(const ClassifyValues& v, std::uint32_t role,
                                   bool proxy_reading) {
  const auto l4 = gc_layer(role, 4);
  const auto l6 = gc_layer(role, 6);
  if (!l4 || !l6 || (v.layer != *l4 && v.layer != *l6)) return std::nullopt;
  if (v.app_id.empty() || v.app_id.size() > 65536 || v.endpoint_id == 0) return std::nullopt;
  if (role != G2B_LISTENER && v.protocol != 6) return std::nullopt;
  if (role == G2B_ACCEPT && v.parent_endpoint == 0) return std::nullopt;
  ReadTuple out;
  out.tuple.family = v.layer == *l6 ? 6 : 4;
  out.tuple.local = v.local;
  out.tuple.local_port = v.local_port;
  out.tuple.compartment = v.compartment;
  const bool remote_read = role != G2B_RESOURCE && role != G2B_LISTENER;
  if (remote_read) {
    out.tuple.remote = v.remote;
    out.tuple.remote_port = v.remote_port;
  }
  if (role == G2B_ORIGINAL_AUTH && !proxy_reading) {
    // Only a redirected connect carries what the redirect recorded.
    if ((v.flags & filtering::kConditionFlagIsConnectionRedirected) == 0 || v.redirect_pid == 0 ||
        !v.original_remote) {
      return std::nullopt;
    }
    out.original = *v.original_remote;
  }
  return out;
}

}  // namespace

// ---- Journal, fences, flow slots ------------------------------------------------------------

std::uint32_t RouteCoordinator::gc_endpoint_record(std::uint64_t endpoint, std::uint32_t stage) {
  return classify_.journal().record(endpoint, stage, kernel_.interrupt_time_ms());
}

void RouteCoordinator::gc_note_fence(std::uint64_t scope, std::uint32_t status,
                                     std::uint32_t reason) {
  constexpr std::uint16_t kFenceEvent = 14;
  const std::uint64_t now = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
  {
    std::lock_guard guard(lock_);
    if (!fences_.note_first(scope, reason, now)) return;
  }
  if (ring_) {
    DiagnosticEvent event;
    event.kind = kFenceEvent;
    event.native_ms = now;
    event.scope = scope;
    event.status = status;
    event.detail = reason;
    ring_->record(event);
  }
}

std::uint32_t RouteCoordinator::nonces_ready() const {
  return classify_.nonces().ready();
}

RouteCoordinator::TablesInUse RouteCoordinator::tables_in_use() const {
  TablesInUse in_use;
  {
    std::lock_guard guard(lock_);
    for (const auto& r : classify_.journal().records())
      in_use.open_journal_records += r.endpoint != 0 && !r.closed;
    for (const auto& f : leases_.flows()) in_use.flow_slots += f.used;
    for (const auto& s : leases_.streams()) in_use.live_stream_slots += s.used && s.state != 3;
  }
  store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& r : engine.receipts) {
      in_use.open_receipts += r.state != ReceiptState::free && r.state != ReceiptState::closed;
    }
  });
  return in_use;
}

void RouteCoordinator::gc_close_scope(std::uint64_t scope, std::uint32_t reason) {
  // The selection's route and the datagram side go first, so nothing keeps routing the scope.
  if (setup_.admission != nullptr) setup_.admission->revoke_scope(scope);
  if (udp_) udp_->fence(scope);
  store_->native_fence(scope, 0);
  store_->with_engine([&](EndpointEngine& engine) { g2n_revoke_scope(engine, scope); });
  // A route published in between is withdrawn again.
  if (setup_.admission != nullptr) setup_.admission->revoke_scope(scope);
  gc_note_fence(scope, 0, reason);
}

// ---- Classify ---------------------------------------------------------------------------------

// One classify under way: what it was asked, what the filter entry says, and what the steps
// found so far. The store read it takes is released when the classify ends.
struct CoordinatorClassify::ClassifyCase {
  ClassifyCase(const ClassifyValues& values, const filtering::Filter& f, const FilterEntry& e)
      : v(values),
        filter(f),
        entry(e),
        b(e.binding),
        role(e.binding.role),
        observes(gc_observation_role(e.binding.role)),
        mapped_entry(e.binding.mapped != 0),
        scope(e.scope) {}
  ClassifyCase(const ClassifyCase&) = delete;
  ClassifyCase& operator=(const ClassifyCase&) = delete;
  ~ClassifyCase() { RouteStore::read_release(read); }

  CalloutDecision block() {
    decision.kind = CalloutDecision::Kind::block;
    decision.redirect.reset();
    return decision;
  }
  // Not over a block, and only with the write right.
  CalloutDecision permit() {
    const bool writable =
        (v.rights & filtering::kRightActionWrite) != 0 && v.action != filtering::kActionBlock;
    if (writable && decision.kind != CalloutDecision::Kind::block) {
      decision.kind = CalloutDecision::Kind::permit;
    }
    return decision;
  }
  // An observing role never refuses what it only watches.
  CalloutDecision tail() { return observes ? decision : block(); }

  const ClassifyValues& v;
  const filtering::Filter& filter;
  const FilterEntry& entry;
  const FilterBinding& b;
  const std::uint32_t role;
  const bool observes;
  const bool mapped_entry;
  std::uint64_t scope;
  bool service_side = false;
  std::uint32_t close_callout = 0;
  bool associated = false;  // this classify tied the flow to `scope`
  StoreRead read;
  Id16 service{};
  Bytes expected;  // the application the role expects
  std::uint64_t now = 0;
  bool receipt_seen = false;
  std::optional<ReadTuple> read_tuple;
  CalloutDecision decision;  // continue, unless a step decides otherwise
};

void CoordinatorClassify::Redirects::gc_redirect_close(std::uint64_t scope,
                                                       std::uint64_t endpoint) {
  c_.store_->with_engine([&](EndpointEngine& engine) {
    for (auto& r : engine.receipts) {
      if (r.state != ReceiptState::free && r.scope == scope &&
          (r.game_endpoint == endpoint || r.proxy_endpoint == endpoint ||
           r.peer_endpoint == endpoint || r.relay_endpoint == endpoint)) {
        r.state = ReceiptState::closed;
      }
    }
  });
}

std::uint64_t CoordinatorClassify::Redirects::gc_endpoint_scope(std::uint64_t endpoint) {
  std::uint64_t found = 0;
  std::size_t scopes = 0;
  c_.store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& r : engine.receipts) {
      if (r.state == ReceiptState::free) continue;
      if (r.game_endpoint == endpoint || r.proxy_endpoint == endpoint ||
          r.peer_endpoint == endpoint || r.relay_endpoint == endpoint) {
        if (scopes == 0 || r.scope != found) ++scopes;
        found = r.scope;
      }
    }
  });
  if (scopes != 0) return scopes == 1 ? found : 0;
  // An accepted connection not yet named by a receipt belongs to its listener's scope.
  const std::uint64_t parent = c_.store_->with_engine([&](const EndpointEngine& engine) {
    for (const auto& o : engine.observations) {
      if (o.live && o.kind == G2N_ACCEPTED && o.endpoint == endpoint) return o.parent;
    }
    return std::uint64_t{0};
  });
  if (parent == 0) return 0;
  std::lock_guard guard(c_.lock_);
  for (const auto& slot : c_.listeners_.slots()) {
    if (slot.used && slot.endpoint == parent) return slot.scope;
  }
  return 0;
}

bool CoordinatorClassify::Redirects::gc_endpoint_query(std::uint64_t endpoint,
                                                       const NativeTuple& tuple) {
  const auto seen = c_.engine_.endpoint_by_id(endpoint);
  if (!seen) return false;
  Bytes app;
  kernel::ProcessId owner = 0;
  {
    std::lock_guard guard(c_.lock_);
    app = c_.app_;
    owner = c_.owner_process_;
  }
  // The owner's process stands for its token's modified id in this model.
  if (seen->id != endpoint || seen->protocol != 6 || seen->local_port != tuple.local_port ||
      seen->app_id != app || seen->family != tuple.family || seen->local != tuple.local ||
      seen->process_id == 0 || seen->process_id != owner) {
    return false;
  }
  return c_.gc_endpoint_record(endpoint, 1) == 1;
}

bool CoordinatorClassify::Redirects::gc_redirect_ready(const ClassifyValues& v,
                                                       bool mapped_allowed) {
  if (v.layer != Layer::connect_redirect_v4 && v.layer != Layer::connect_redirect_v6) return false;
  if (v.protocol != 6 || v.remote_port == 0 ||
      (v.flags & filtering::kConditionFlagIsConnectionRedirected) != 0) {
    return false;
  }
  std::uint32_t family = v.layer == Layer::connect_redirect_v6 ? 6 : 4;
  Address remote = v.remote;
  if (family == 6 && mapped_allowed && mapped_v4(remote)) {
    remote = unmapped(remote);
    family = 4;
  }
  if (g2n_public(family, remote)) return false;
  if (v.redirected_by != ClassifyValues::RedirectedBy::none) return false;
  if (v.endpoint_id == 0) return true;
  return c_.store_->with_engine([&](const EndpointEngine& engine) {
    return std::none_of(engine.receipts.begin(), engine.receipts.end(), [&](const auto& r) {
      return r.state != ReceiptState::free && r.game_endpoint == v.endpoint_id;
    });
  });
}

CoordinatorClassify::RedirectOutcome CoordinatorClassify::Redirects::gc_redirect(
    const StoreRead& read, NativeTuple tuple, const ClassifyValues& v) {
  using Kind = RedirectOutcome::Kind;
  RedirectOutcome out;
  const bool mapped = tuple.family == 4 && v.layer == Layer::connect_redirect_v6;
  const std::uint64_t now = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  // A connect another callout blocked, or whose write right it took, is not this one's to
  // redirect: it stays blocked.
  if (read.row == nullptr) return out;
  if ((v.rights & filtering::kRightActionWrite) == 0 || v.action == filtering::kActionBlock) {
    return out;
  }
  const G2nPolicy& policy = read.row->body.policy;
  const std::uint64_t scope = policy.window.scope;
  // Redirected before: by another driver never; by this one only while its receipt lives.
  if (v.redirected_by == ClassifyValues::RedirectedBy::other) return out;
  if (v.redirected_by == ClassifyValues::RedirectedBy::self) {
    const bool alive =
        c_.store_->live(read, now) && c_.store_->with_engine([&](const EndpointEngine& engine) {
          return std::any_of(engine.receipts.begin(), engine.receipts.end(), [&](const auto& r) {
            return r.game_endpoint == v.endpoint_id && r.scope == scope &&
                   (r.state == ReceiptState::redirected || r.state == ReceiptState::bound) &&
                   r.deadline > now;
          });
        });
    if (alive) out.kind = Kind::continued;
    return out;
  }
  if (!g2n_public(tuple.family, tuple.remote)) return out;
  // Only a socket bound to the wildcard or a loopback address may be redirected.
  const Address zero{};
  bool local_ok = false;
  if (mapped) {
    local_ok = v.local == zero ||
               (mapped_v4(v.local) && (unmapped(v.local) == zero || v.local[12] == 127));
  } else if (tuple.family == 4) {
    local_ok = v.local == zero || v.local[0] == 127;
  } else {
    Address one{};
    one[15] = 1;
    local_ok = v.local == zero || v.local == one;
  }
  if (!local_ok) return out;
  tuple.local = mapped ? (v.local == zero ? zero : unmapped(v.local)) : v.local;
  // One nonce of the ring.
  Id16 nonce{};
  if (c_.stopped_.load() || !nonces_.take(nonce))
    out.code = c_.stopped_.load() ? kExpired : G2_LIMIT;
  std::array<std::uint8_t, kEpc1Bytes> context{};
  std::uint64_t key = 0;
  if (out.code == 0) {
    const std::uint32_t issued =
        c_.store_->issue_redirect(read, v.endpoint_id, tuple, nonce, mapped, now, context, key);
    if (issued == G2_LIMIT || issued == kExpired) {
      out.code = issued;
    } else if (issued != G2_OK) {
      return out;
    }
  }
  std::fill(nonce.begin(), nonce.end(), 0);
  // Without a nonce, room for a receipt or a live row the game connects directly.
  if (out.code != 0) {
    out.kind = Kind::continued;
    return out;
  }
  // To the scope's listener, for the service's process.
  const Epw1& w = policy.window;
  if (mapped) {
    out.redirect.address = Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::copy(w.listening_local.begin(), w.listening_local.begin() + 4,
              out.redirect.address.begin() + 12);
  } else {
    out.redirect.address = w.listening_local;
  }
  out.redirect.port = w.listening_local_port;
  out.redirect.context.assign(context.begin(), context.end());
  out.redirect.target_pid = static_cast<std::uint32_t>(policy.proxy_pid);
  out.receipt = key;
  out.tuple = tuple;
  out.kind = Kind::redirected;
  return out;
}

std::uint32_t CoordinatorClassify::Redirects::gc_admission_query(std::uint64_t scope,
                                                                 const ClassifyValues& v) {
  if (scope == 0 || c_.stopped_.load()) return G2_NOT_VERIFIED;
  // Datagram flows are the UDP module's to answer, from its flows and decline records.
  if (v.protocol == 17) return c_.udp_ ? c_.udp_->admission(scope, v) : G2_NOT_VERIFIED;
  if (v.protocol != 6) return G2_NOT_VERIFIED;
  // Only a connect this driver redirected, with the receipt of its redirect still live.
  const bool redirected = (v.flags & filtering::kConditionFlagIsConnectionRedirected) != 0 &&
                          v.redirected_by == ClassifyValues::RedirectedBy::self;
  if (!redirected || v.endpoint_id == 0) return G2_NOT_VERIFIED;
  const bool held = c_.store_->with_engine([&](const EndpointEngine& engine) {
    return std::any_of(engine.receipts.begin(), engine.receipts.end(), [&](const auto& r) {
      return r.state != ReceiptState::free && r.game_endpoint == v.endpoint_id && r.scope == scope;
    });
  });
  return held ? G2_OK : G2_NOT_VERIFIED;
}

void CoordinatorClassify::Redirects::gc_diag_redirect(std::uint64_t scope, const ClassifyValues& v,
                                                      const filtering::Filter& filter,
                                                      const CalloutDecision& decision,
                                                      const RedirectOutcome& outcome) {
  if (!c_.ring_) return;
  constexpr std::uint16_t kRedirected = 28;
  DiagnosticEvent event;
  event.kind = kRedirected;
  event.native_ms = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  event.scope = scope;
  event.endpoint = v.endpoint_id;
  event.candidate = outcome.receipt;
  event.flow = v.flow_handle;
  event.filter = filter.filter_id;
  event.role = G2B_REDIRECT;
  event.layer = static_cast<std::uint16_t>(v.layer);
  event.status = status::STATUS_SUCCESS;
  record_classify_actions(event, v, decision);
  const NativeTuple& t = outcome.tuple;
  if (c_.filtering_.filters_) {
    if (const auto found = c_.filtering_.filters_->by_filter_id(filter.filter_id)) {
      event.callout =
          c_.filtering_.filters_->callout_id(G2B_REDIRECT, found->second.binding.family);
    }
  }
  event.local = t.local;
  event.remote = t.remote;
  event.local_port = t.local_port;
  event.remote_port = t.remote_port;
  event.compartment = t.compartment;
  event.family = t.family;
  event.redirect_remote = outcome.redirect.address;
  event.redirect_port = outcome.redirect.port;
  c_.ring_->record(event);
}

CalloutDecision CoordinatorClassify::gc_classify(const ClassifyValues& v,
                                                 const filtering::Filter& filter) {
  CalloutDecision decision = gc_classify_decide(v, filter);
  gc_diag_callback(v, filter, decision);
  return decision;
}

void CoordinatorClassify::gc_diag_callback(const ClassifyValues& v, const filtering::Filter& filter,
                                           const CalloutDecision& decision) {
  if (!c_.ring_ || !c_.filtering_.filters_) return;
  const auto found = c_.filtering_.filters_->by_filter_id(filter.filter_id);
  if (!found) return;
  const std::uint32_t role = found->second.binding.role;
  if (role < 1 || role > G2C_ROLES) return;
  const bool refused = decision.kind == CalloutDecision::Kind::block;
  const std::uint32_t bit = 1u << (role * 2 + (refused ? 1 : 0) - 2);
  {
    // Only an outcome not seen before for this endpoint (or, without one, this filter).
    std::lock_guard guard(c_.lock_);
    if (!journal_.first_outcome(v.endpoint_id, found->first, bit)) return;
  }
  DiagnosticEvent event;
  event.kind = role == G2B_GAME_FLOW || role == G2B_SERVICE_FLOW         ? 6
               : role == G2B_GAME_CLOSE || role == G2B_SERVICE_CLOSE     ? 11
               : role == G2B_SERVICE_RELEASE || role == G2B_GAME_RELEASE ? 12
                                                                         : 5;
  event.native_ms = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  event.scope = found->second.scope;
  event.endpoint = v.endpoint_id;
  event.flow = v.flow_handle;
  event.filter = filter.filter_id;
  event.role = role;
  event.callout = c_.filtering_.filters_->callout_id(role, found->second.binding.family);
  event.layer = static_cast<std::uint16_t>(v.layer);
  record_classify_actions(event, v, decision);
  event.status = refused ? status::STATUS_ACCESS_DENIED : status::STATUS_SUCCESS;
  // The engine receipt of the endpoint, when exactly one holds it.
  c_.store_->with_engine([&](const EndpointEngine& engine) {
    std::uint32_t matches = 0;
    for (const auto& r : engine.receipts) {
      if (r.state == ReceiptState::free || r.game_endpoint != v.endpoint_id) continue;
      ++matches;
      event.candidate = r.key;
    }
    if (matches != 1) event.candidate = 0;
    return true;
  });
  c_.ring_->record(event);
}

CalloutDecision CoordinatorClassify::gc_classify_decide(const ClassifyValues& v,
                                                        const filtering::Filter& filter) {
  const CalloutDecision decision;  // continue
  // Only a filter of ours is classified.
  if (!c_.filtering_.filters_) return decision;
  const auto found = c_.filtering_.filters_->by_filter_id(filter.filter_id);
  if (!found) return decision;
  const FilterEntry& entry = found->second;
  const FilterBinding& b = entry.binding;
  const std::uint32_t role = b.role;
  const bool mapped_entry = b.mapped != 0;
  if (mapped_entry && !close_role(role) && !g2n_mapped_ipv4(v)) return decision;
  // A private or loopback destination is left alone.
  if (role == G2B_REDIRECT && static_cast<std::uint32_t>(v.layer) == b.runtime_layer &&
      filter.action == filtering::ActionType::callout_unknown && filter.callout == b.callout_key &&
      redirects_.gc_redirect_ready(v, mapped_entry)) {
    return decision;
  }
  if (c_.stopped_.load() && !flow_role(role) && !close_role(role)) return decision;
  if (!entry.installed) return decision;
  ClassifyCase c(v, filter, entry);
  const auto wanted_action = c.observes ? filtering::ActionType::callout_inspection
                                        : filtering::ActionType::callout_unknown;
  if (static_cast<std::uint32_t>(v.layer) != b.runtime_layer || filter.action != wanted_action ||
      filter.callout != b.callout_key) {
    if (c.scope != 0) {
      c_.gc_close_scope(c.scope, kFenceEntryMismatch);
    } else {
      c_.store_->degrade();
    }
    return c.tail();
  }
  if (!entry_steps_.gc_classify_associate_flow(c)) return c.decision;
  if (const auto decided = entry_steps_.gc_classify_expected_app(c)) return *decided;
  c.now = std::max<std::uint64_t>(c_.kernel_.interrupt_time_ms(), 1);
  if (close_role(role)) return entry_steps_.gc_classify_closing(c);
  if (const auto decided = entry_steps_.gc_classify_read_tuple(c)) return *decided;
  if (role == G2B_REDIRECT) return route_steps_.gc_classify_redirect(c);
  if (role == G2B_LISTENER) return route_steps_.gc_classify_listener(c);
  if (flow_role(role)) return route_steps_.gc_classify_flow(c);
  if (const auto decided = route_steps_.gc_classify_service_scope(c)) return *decided;
  return route_steps_.gc_classify_authorize(c);
}

// A flow of an endpoint with one reservation on this side belongs to that scope. False when
// the association failed (the scope is fenced and the flow closed).
bool CoordinatorClassify::EntrySteps::gc_classify_associate_flow(ClassifyCase& c) {
  const ClassifyValues& v = c.v;
  c.service_side = c.role == G2B_SERVICE_FLOW;
  c.close_callout = c_.filtering_.filters_->callout_id(
      c.service_side ? G2B_SERVICE_CLOSE : G2B_GAME_CLOSE, c.b.family);
  if (flow_role(c.role) && v.endpoint_id != 0 && v.flow_handle != 0) {
    const std::uint64_t reserved =
        c_.leases_.gc_flow_unique(v.endpoint_id, c.service_side, c.b.family);
    if (reserved != 0 && (c.scope == 0 || c.scope == reserved)) {
      c.scope = reserved;
      if (c_.leases_.gc_flow_associate(c.scope, v.endpoint_id, v.flow_handle, c.service_side,
                                       c.b.family) != G2_OK) {
        c_.gc_close_scope(c.scope, kFenceFlowAssociation);
        c_.leases_.gc_close_flow(c.scope, v.endpoint_id, v.flow_handle, c.close_callout);
        return false;
      }
      c.associated = true;
    }
  }
  return true;
}

void CoordinatorClassify::EntrySteps::gc_classify_undo_association(const ClassifyCase& c) {
  if (c.associated)
    c_.leases_.gc_close_flow(c.scope, c.v.endpoint_id, c.v.flow_handle, c.close_callout);
}

// Whose application is expected: the scope's game, or the service's own.
std::optional<CalloutDecision> CoordinatorClassify::EntrySteps::gc_classify_expected_app(
    ClassifyCase& c) {
  const std::uint32_t role = c.role;
  kernel::ProcessId owner = 0;
  {
    std::lock_guard guard(c_.lock_);
    c.service = c_.service_;
    owner = c_.owner_process_;
  }
  if (gc_game(role)) {
    if (c_.store_->read_acquire(c.scope, c_.setup_.driver_instance, c.service, c.read) == G2_OK) {
      c.expected = c.read.row->body.game_app;
    } else if (role == G2B_GAME_CLOSE || role == G2B_GAME_RELEASE) {
      auto published = c_.store_->published_game_app(c.scope);
      if (!published) return c.decision;
      c.expected = std::move(*published);
    } else {
      return c.decision;
    }
  } else {
    {
      std::lock_guard guard(c_.lock_);
      c.expected = c_.app_;
    }
    if (c.v.process_id != owner && role != G2B_SERVICE_CLOSE && role != G2B_SERVICE_RELEASE &&
        role != G2B_SERVICE_FLOW) {
      // Another process matched a service filter.
      c_.store_->degrade();
      return c.tail();
    }
  }
  return std::nullopt;
}

// A close or release of the expected application forgets the endpoint; any other values at
// those layers fence the scope.
CalloutDecision CoordinatorClassify::EntrySteps::gc_classify_closing(ClassifyCase& c) {
  const ClassifyValues& v = c.v;
  const bool closure = c.role == G2B_GAME_CLOSE || c.role == G2B_SERVICE_CLOSE;
  const auto layer =
      closure ? gc_layer(G2B_GAME_CLOSE, c.b.family) : gc_layer(G2B_GAME_RELEASE, c.b.family);
  if (v.endpoint_id != 0 && layer && v.layer == *layer && v.app_id == c.expected &&
      v.protocol == 6) {
    const bool existed = c_.gc_endpoint_record(v.endpoint_id, 2) == 1;
    if (existed) c_.closure_.gc_flow_forget(v.endpoint_id);
    return c.decision;
  }
  if (!c.mapped_entry ||
      (v.endpoint_id != 0 && redirects_.gc_endpoint_scope(v.endpoint_id) == c.scope)) {
    if (c.scope != 0) {
      c_.gc_close_scope(c.scope, kFenceClosureValues);
    } else {
      c_.store_->degrade();
    }
  }
  return c.decision;
}

// The connection's tuple for the role, from the expected application and with a live journal
// record; a mismatch fences the scope or degrades the store.
std::optional<CalloutDecision> CoordinatorClassify::EntrySteps::gc_classify_read_tuple(
    ClassifyCase& c) {
  const ClassifyValues& v = c.v;
  const std::uint32_t role = c.role;
  const bool redirected = (v.flags & filtering::kConditionFlagIsConnectionRedirected) != 0;
  if (role == G2B_ORIGINAL_AUTH && !redirected) {
    const bool held = c_.store_->with_engine([&](const EndpointEngine& engine) {
      return std::any_of(engine.receipts.begin(), engine.receipts.end(), [&](const auto& r) {
        return r.state != ReceiptState::free && r.game_endpoint == v.endpoint_id;
      });
    });
    // A connect no receipt holds is left to the other filters and to the redirect role.
    if (!held && v.app_id == c.expected) return c.decision;
    c.receipt_seen = held;
  }
  c.read_tuple = g2n_tuple(v, role, role == G2B_ORIGINAL_AUTH && !redirected);
  auto& read_tuple = c.read_tuple;
  bool matching = read_tuple && read_tuple->tuple.family == c.b.family && v.app_id == c.expected;
  if (matching && c.mapped_entry) {
    matching = g2n_unmap_ipv4(read_tuple->tuple, role == G2B_ORIGINAL_AUTH && read_tuple->original
                                                     ? &read_tuple->original
                                                     : nullptr);
  }
  if (!matching) {
    gc_classify_undo_association(c);
    if (c.scope == 0) {
      const bool unknown_flow = role == G2B_SERVICE_FLOW && v.app_id == c.expected &&
                                c_.leases_.gc_flow_unique(v.endpoint_id, true, c.b.family) == 0 &&
                                redirects_.gc_endpoint_scope(v.endpoint_id) == 0;
      if (!unknown_flow) c_.store_->degrade();
    } else if (v.app_id != c.expected || c.receipt_seen) {
      c_.gc_close_scope(c.scope, c.receipt_seen ? kFenceAfterReceipt : kFenceTupleCheck);
    } else {
      redirects_.gc_redirect_close(c.scope, v.endpoint_id);
    }
    return c.tail();
  }
  if (role == G2B_ORIGINAL_AUTH || role == G2B_RESOURCE || role == G2B_REDIRECT ||
      role == G2B_LISTENER) {
    if (c_.gc_endpoint_record(v.endpoint_id, 0) == 0) {
      if (role == G2B_ORIGINAL_AUTH) {
        redirects_.gc_redirect_close(c.scope, v.endpoint_id);
        return c.block();
      }
      return c.decision;
    }
  }
  return std::nullopt;
}

// The game's connect diverted to the scope's listener, continued or refused.
CalloutDecision CoordinatorClassify::RouteSteps::gc_classify_redirect(ClassifyCase& c) {
  const auto outcome = redirects_.gc_redirect(c.read, c.read_tuple->tuple, c.v);
  const bool clear_write_right = (c.filter.flags & filtering::kFilterFlagClearActionRight) != 0;
  switch (outcome.kind) {
    case RedirectOutcome::Kind::redirected:
      c.decision.kind = CalloutDecision::Kind::permit;
      c.decision.redirect = outcome.redirect;
      c.decision.clear_write_right = clear_write_right;
      redirects_.gc_diag_redirect(c.scope, c.v, c.filter, c.decision, outcome);
      break;
    case RedirectOutcome::Kind::continued:
      c.decision.clear_write_right = clear_write_right;
      break;
    case RedirectOutcome::Kind::blocked:
      return c.block();
  }
  if (outcome.code != 0) {
    c_.gc_close_scope(c.scope,
                      outcome.code == G2_LIMIT ? kFenceRedirectLimit : kFenceRedirectRefused);
  }
  return c.decision;
}

// A listen of the expected application takes a free listener slot, once per endpoint.
CalloutDecision CoordinatorClassify::RouteSteps::gc_classify_listener(ClassifyCase& c) {
  const NativeTuple& tuple = c.read_tuple->tuple;
  if (tuple.local_port == 0) return c.decision;
  std::lock_guard guard(c_.lock_);
  for (const auto& slot : c_.listeners_.slots()) {
    if (slot.observed && slot.endpoint == c.v.endpoint_id) return c.decision;
  }
  for (std::size_t i = 0; i < c_.listeners_.slots().size(); ++i) {
    ListenerSlot& slot = c_.listeners_.slots()[i];
    if (!slot.observed) {
      slot = ListenerSlot{};
      slot.observed = true;
      slot.live = true;
      slot.endpoint = c.v.endpoint_id;
      slot.tuple = tuple;
      c_.listeners_.note_used(i);
      break;
    }
  }
  return c.decision;
}

// The flow path: the flow slot and the leg's stream lease; a flow of a closing scope marks the
// scope's flows closing.
CalloutDecision CoordinatorClassify::RouteSteps::gc_classify_flow(ClassifyCase& c) {
  const ClassifyValues& v = c.v;
  if (c.role == G2B_GAME_FLOW && redirects_.gc_endpoint_scope(v.endpoint_id) != c.entry.scope) {
    entry_steps_.gc_classify_undo_association(c);
    return c.decision;
  }
  if (c.scope == 0) c.scope = redirects_.gc_endpoint_scope(v.endpoint_id);
  if (c.scope == 0) return c.decision;
  const std::uint64_t scope = c.scope;
  if (v.flow_handle == 0 ||
      c_.leases_.gc_flow_associate(scope, v.endpoint_id, v.flow_handle, c.service_side,
                                   c.b.family) != G2_OK ||
      c_.leases_.gc_stream_admit(scope, v.endpoint_id, v.flow_handle, c.service_side,
                                 c.read_tuple->tuple) != G2_OK) {
    c_.gc_close_scope(scope, kFenceFlowAssociation);
    entry_steps_.gc_classify_undo_association(c);
    return c.decision;
  }
  bool closing = c_.stopped_.load();
  {
    std::lock_guard guard(c_.lock_);
    for (const auto& note : c_.fences_.notes())
      closing = closing || (note.scope == scope && note.closing);
  }
  if (closing) {
    {
      std::lock_guard guard(c_.lock_);
      for (auto& f : c_.leases_.flows()) {
        if (f.used && f.scope == scope) f.closing = true;
      }
    }
    // The next expiry pass closes the marked flows.
    c_.gc_close_scope(scope, kFenceClosingFlow);
  }
  return c.decision;
}

// Service entries find their scope: an accept by its listener, a proxy connect by its receipt.
std::optional<CalloutDecision> CoordinatorClassify::RouteSteps::gc_classify_service_scope(
    ClassifyCase& c) {
  if (c.scope != 0) return std::nullopt;
  const ClassifyValues& v = c.v;
  if (c.role == G2B_ACCEPT) {
    std::lock_guard guard(c_.lock_);
    for (const auto& slot : c_.listeners_.slots()) {
      if (slot.used && slot.live && slot.endpoint == v.parent_endpoint) c.scope = slot.scope;
    }
  } else if (c.role == G2B_PROXY_AUTH) {
    c.scope = c_.store_->with_engine([&](const EndpointEngine& engine) {
      for (const auto& r : engine.receipts) {
        if (r.state != ReceiptState::free &&
            (r.peer_endpoint == v.endpoint_id || r.relay_endpoint == v.endpoint_id)) {
          return r.scope;
        }
      }
      return std::uint64_t{0};
    });
  }
  if (c.role != G2B_RESOURCE && c.scope == 0) return c.decision;
  if (c.scope != 0 &&
      c_.store_->read_acquire(c.scope, c_.setup_.driver_instance, c.service, c.read) != G2_OK) {
    return c.block();
  }
  return std::nullopt;
}

// The authorizing roles: an accept only as the far end of a live receipt, a flow reservation,
// then the store's proofs decide.
CalloutDecision CoordinatorClassify::RouteSteps::gc_classify_authorize(ClassifyCase& c) {
  const ClassifyValues& v = c.v;
  const std::uint32_t role = c.role;
  const std::uint64_t scope = c.scope;
  const std::uint64_t now = c.now;
  const NativeTuple& tuple = c.read_tuple->tuple;
  if (role == G2B_ACCEPT) {
    const bool far_end = c_.store_->with_engine([&](const EndpointEngine& engine) {
      return std::any_of(engine.receipts.begin(), engine.receipts.end(), [&](const auto& r) {
        return r.scope == scope &&
               (r.state == ReceiptState::redirected || r.state == ReceiptState::bound) &&
               r.deadline > now && r.game_tuple_set && r.game_tuple.family == tuple.family &&
               r.game_tuple.compartment == tuple.compartment &&
               r.game_tuple.local == tuple.remote && r.game_tuple.local_port == tuple.remote_port &&
               r.game_tuple.remote == tuple.local && r.game_tuple.remote_port == tuple.local_port;
      });
    });
    if (!far_end) return c.block();
  }
  if (role == G2B_ACCEPT || role == G2B_PROXY_AUTH) {
    if (c_.gc_endpoint_record(v.endpoint_id, 0) == 0) {
      if (role == G2B_PROXY_AUTH) redirects_.gc_redirect_close(scope, v.endpoint_id);
      return c.block();
    }
  }
  if (role == G2B_ORIGINAL_AUTH || role == G2B_ACCEPT || role == G2B_PROXY_AUTH) {
    const std::uint32_t reserved =
        c_.leases_.gc_flow_reserve(scope, v.endpoint_id, role != G2B_ORIGINAL_AUTH, tuple.family);
    if (reserved != G2_OK) {
      c_.store_->with_engine(
          [&](EndpointEngine& engine) { g2n_close_endpoint(engine, v.endpoint_id); });
      if (reserved == G2_LIMIT) {
        c_.gc_close_scope(scope, kFenceFlowLimit);
        if (role == G2B_ORIGINAL_AUTH) return c.decision;
      }
      return c.block();
    }
  }
  AuthorizeFacts facts;
  facts.layer = c.b.runtime_layer;
  facts.callout_id = c.b.callout_id;
  facts.role = role;
  facts.tuple = tuple;
  facts.app_id = v.app_id;
  facts.endpoint = v.endpoint_id;
  facts.parent_endpoint = v.parent_endpoint;
  if (c.read_tuple->original) facts.original_destination = *c.read_tuple->original;
  facts.original_port = v.original_port;
  facts.redirect_pid = v.redirect_pid;
  facts.now = now;
  const Authorized verdict = c_.store_->authorize(c.filter.filter_id, facts);
  if (!verdict.matched) return c.decision;
  if (verdict.status == G2_OK || c.observes) {
    if (role != G2B_RESOURCE) c.permit();
    return c.decision;
  }
  return c.block();
}

}  // namespace quorvan::driver
