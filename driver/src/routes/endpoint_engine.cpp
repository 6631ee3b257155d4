#include "endpoint_engine.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <limits>

namespace quorvan::driver {
namespace {

using namespace result;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kCandidateMs = 5000;
constexpr std::uint64_t kMostGrantAheadMs = 30000;
constexpr std::uint64_t kMostAnswerMs = 10000;

template <std::size_t N>
bool zero(const std::array<std::uint8_t, N>& value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

bool v4_shape(const Address& a) {
  return std::all_of(a.begin() + 4, a.end(), [](std::uint8_t b) { return b == 0; });
}

bool in_use(const G2nReceipt& r) {
  return r.state == ReceiptState::redirected || r.state == ReceiptState::bound;
}

void close(G2nReceipt& r) {
  r.state = ReceiptState::closed;
}

G2nPolicy* live_grant(EndpointEngine& engine, std::uint64_t scope, std::uint64_t now) {
  return const_cast<G2nPolicy*>(g2n_live_grant(engine, scope, now));
}

bool owned_by(const G2nPolicy& grant, const Requester& requester) {
  return grant.owner_process == requester.process && grant.owner_file == requester.file;
}

NativeTuple default_tuple(const Epw1& w) {
  NativeTuple t;
  t.remote = w.ingress_address;
  t.remote_port = w.ingress_port;
  t.family = w.listening_family;
  t.compartment = w.listening_compartment;
  return t;
}

bool same_target(const G2nTarget& a, const G2nTarget& b) {
  return a.key == b.key && a.address == b.address && a.binding == b.binding &&
         g2n_tuple_equal(a.tuple, b.tuple);
}

G2nObservation* observation_of(EndpointEngine& engine, std::uint64_t endpoint) {
  for (auto& o : engine.observations) {
    if (o.endpoint != 0 && o.endpoint == endpoint) return &o;
  }
  return nullptr;
}

G2nReceipt* receipt_of_key(EndpointEngine& engine, std::uint64_t key) {
  for (auto& r : engine.receipts) {
    if (r.state != ReceiptState::free && r.key == key) return &r;
  }
  return nullptr;
}

// The proxy leg the service accepted and the outbound socket it bound, as the callouts saw
// them, must be the far ends of the game leg the redirect produced.
bool chain_holds(EndpointEngine& engine, const G2nReceipt& r, const G2nPolicy& grant) {
  const G2nObservation* accepted = observation_of(engine, r.proxy_endpoint);
  const G2nObservation* resource = observation_of(engine, r.peer_endpoint);
  if (accepted == nullptr || resource == nullptr) return false;
  if (accepted->kind != G2N_ACCEPTED || !accepted->live) return false;
  if (resource->kind != G2N_RESOURCE || !resource->live) return false;
  if (accepted->filter != grant.accept_filter || resource->filter != grant.resource_filter) {
    return false;
  }
  if (accepted->parent != grant.window.listener_endpoint || !r.game_tuple_set) return false;
  const NativeTuple& game = r.game_tuple;
  for (const G2nObservation* o : {accepted, resource}) {
    if (o->tuple.family != game.family || o->tuple.compartment != game.compartment) return false;
  }
  return accepted->tuple.local == game.remote && accepted->tuple.local_port == game.remote_port &&
         accepted->tuple.remote == game.local && accepted->tuple.remote_port == game.local_port;
}

Epb1 endpoint_record(const G2nReceipt& r, const G2nPolicy& grant, const Epc1& candidate,
                     const Erq1& request, const Bytes32& candidate_digest, const G2nTarget& target,
                     std::uint64_t lease_end) {
  const Epw1& w = grant.window;
  Epb1 b;
  b.authority = 2;
  b.family = static_cast<std::uint8_t>(r.game_tuple.family);
  b.driver = w.driver;
  b.service = w.service;
  b.app = w.app;
  b.descriptor = w.descriptor;
  b.account = w.account;
  b.account_session = w.account_session;
  b.scope = w.scope;
  b.policy = w.policy;
  b.policy_value_2 = w.policy_value_2;
  b.listener = w.listener;
  b.policy_value_4 = w.policy_value_4;
  b.policy_value_5 = w.policy_value_5;
  b.flow = r.game_endpoint;
  b.receipt = r.key;
  b.source_address = r.game_tuple.local;
  b.destination_address = candidate.destination_address;
  b.source_port = r.game_tuple.local_port;
  b.destination_port = candidate.destination_port;
  b.compartment = r.game_tuple.compartment;
  b.redemption_value_a = request.redemption_value_a;
  b.redemption_value_b = request.redemption_value_b;
  b.redemption_value_c = w.listener_nonce;
  b.candidate_digest = candidate_digest;
  b.target_key = target.key;
  b.target_address = target.address;
  b.target_binding = target.binding;
  b.lease_until = lease_end;
  b.candidate_nonce = candidate.nonce;
  b.session_value = w.session_value;
  return b;
}

template <std::size_t N>
void copy_out(const Bytes& bytes, std::array<std::uint8_t, N>& out) {
  std::copy_n(bytes.begin(), N, out.begin());
}

}  // namespace

// ---- Address rules ---------------------------------------------------------------------------

bool g2n_public(std::uint32_t family, const Address& address) {
  return is_public_address(family, address);
}

bool g2n_unicast(std::uint32_t family, const Address& address) {
  return is_source_address(family, address);
}

bool g2n_loopback(std::uint32_t family, const Address& address) {
  return is_loopback_address(family, address);
}

bool g2n_loopback_any(std::uint32_t family, const Address& address) {
  return is_loopback_address(family == 4 ? 4 : 6, address);
}

bool g2n_tuple_equal(const NativeTuple& a, const NativeTuple& b) {
  return a.family == b.family && a.compartment == b.compartment && a.local_port == b.local_port &&
         a.remote_port == b.remote_port && a.local == b.local && a.remote == b.remote;
}

// ---- Record codec ----------------------------------------------------------------------------

base::Result<G2nPolicy> g2c_policy_data(ByteView window) {
  if (window.size() != kEpw1Bytes) return base::fail("EPW1 length");
  auto decoded = decode_epw1(window);
  QUORVAN_TRY(decoded);
  G2nPolicy policy;
  policy.window = *decoded;
  policy.default_target.key = decoded->target_key;
  policy.default_target.address = decoded->target_address;
  policy.default_target.binding = decoded->target_binding;
  policy.default_target.tuple = default_tuple(*decoded);
  return policy;
}

base::Result<G2nPolicy> g2c_target_data(const Ept1& request) {
  auto policy = g2c_policy_data(encode(request.policy));
  QUORVAN_TRY(policy);
  if (request.targets.empty() || request.targets.size() > G2N_TARGETS) {
    return base::fail("EPT1 target count");
  }
  for (std::size_t i = 0; i < request.targets.size(); ++i) {
    const NativeTarget& item = request.targets[i];
    G2nTarget& target = policy->targets[i];
    target.key = item.key;
    target.address = item.address;
    target.binding = item.binding;
    target.tuple.remote = item.ingress_address;
    target.tuple.remote_port = item.ingress_port;
    target.tuple.family = item.family;
    target.tuple.compartment = item.compartment;
  }
  policy->target_count = static_cast<std::uint32_t>(request.targets.size());
  if (g2n_check_targets(*policy) != G2_OK) return base::fail("EPT1 targets");
  return policy;
}

Bytes g2n_policy_bytes(const G2nPolicy& policy) {
  return encode(policy.window);
}

std::uint32_t g2n_check_targets(const G2nPolicy& policy) {
  if (policy.target_count == 0) return G2_OK;
  if (policy.target_count > G2N_TARGETS) return kInvalid;
  const Epw1& w = policy.window;
  bool has_default = false;
  for (std::uint32_t i = 0; i < policy.target_count; ++i) {
    const G2nTarget& t = policy.targets[i];
    if (zero(t.key) || zero(t.address) || zero(t.binding)) return kInvalid;
    if (t.tuple.family != w.listening_family || t.tuple.compartment != w.listening_compartment) {
      return kInvalid;
    }
    if (t.tuple.family == 4 && !v4_shape(t.address)) return kInvalid;
    if (!zero(t.tuple.local) || t.tuple.local_port != 0 || t.tuple.remote_port == 0 ||
        !g2n_public(t.tuple.family, t.tuple.remote)) {
      return kInvalid;
    }
    for (std::uint32_t j = 0; j < i; ++j) {
      const G2nTarget& earlier = policy.targets[j];
      if (earlier.key == t.key || g2n_tuple_equal(earlier.tuple, t.tuple)) return kInvalid;
    }
    has_default = has_default || same_target(t, policy.default_target);
  }
  return has_default ? G2_OK : G2_NOT_VERIFIED;
}

const G2nTarget* g2n_target(const G2nPolicy& policy, std::uint32_t index) {
  if (policy.target_count > G2N_TARGETS || index >= policy.target_count) return nullptr;
  return &policy.targets[index];
}

// ---- Grants ----------------------------------------------------------------------------------

const G2nPolicy* g2n_live_grant(const EndpointEngine& engine, std::uint64_t scope,
                                std::uint64_t now) {
  if (engine.degraded) return nullptr;
  for (std::uint32_t i = 0; i < engine.grant_count; ++i) {
    const G2nPolicy& g = engine.grants[i];
    if (g.window.scope == scope && g.until > now) return &g;
  }
  return nullptr;
}

std::uint32_t g2n_publish(EndpointEngine& engine, const G2nPolicy& p, std::uint64_t now) {
  const Epw1& w = p.window;
  if (engine.degraded) return kInvalid;
  for (std::uint64_t word :
       {w.scope, w.policy, w.policy_value_2, w.listener, w.policy_value_4, w.policy_value_5,
        w.session_value, p.owner_process, p.owner_file, p.grant_sequence, w.listener_endpoint,
        p.proxy_pid, p.original_auth_filter, p.accept_filter, p.resource_filter, p.proxy_filter}) {
    if (word == 0) return kInvalid;
  }
  if (p.until <= now || p.until - now > kMostGrantAheadMs) return kInvalid;
  if (zero(w.driver) || zero(w.service) || zero(p.policy_digest) || zero(w.app) ||
      zero(w.descriptor) || zero(w.account) || zero(w.account_session) ||
      zero(p.default_target.key) || zero(p.default_target.address) ||
      zero(p.default_target.binding) || zero(w.listener_nonce)) {
    return kInvalid;
  }
  if (w.listening_local_port == 0 || !g2n_loopback(w.listening_family, w.listening_local)) {
    return kInvalid;
  }
  const NativeTuple& d = p.default_target.tuple;
  if (d.family != w.listening_family || d.compartment != w.listening_compartment ||
      d.remote_port == 0 || !g2n_public(d.family, d.remote)) {
    return kInvalid;
  }
  if (g2n_check_targets(p) != G2_OK) return kInvalid;

  for (std::uint32_t i = 0; i < engine.grant_count; ++i) {
    const G2nPolicy& held = engine.grants[i];
    const Epw1& h = held.window;
    if (h.scope == w.scope) return G2_CONFLICT;
    if (held.until == 0 || h.app != w.app) continue;
    // One application may be routed once per address family, by the same owner and identities.
    const bool other_family = (h.listening_family == 4 && w.listening_family == 6) ||
                              (h.listening_family == 6 && w.listening_family == 4);
    const bool same_identities =
        h.descriptor == w.descriptor && h.driver == w.driver && h.service == w.service &&
        h.account == w.account && h.account_session == w.account_session &&
        h.policy == w.policy && h.policy_value_2 == w.policy_value_2 &&
        h.policy_value_4 == w.policy_value_4 && h.policy_value_5 == w.policy_value_5 &&
        h.session_value == w.session_value && held.owner_process == p.owner_process &&
        held.owner_file == p.owner_file;
    if (!other_family || !same_identities) return G2_CONFLICT;
  }
  if (engine.grant_count == G2N_GRANTS) return G2_LIMIT;
  engine.grants[engine.grant_count++] = p;
  return G2_OK;
}

std::uint32_t g2n_refresh_grant(EndpointEngine& engine, std::uint64_t scope,
                                std::uint64_t previous, std::uint64_t process, std::uint64_t file,
                                std::uint64_t now, std::uint64_t ceiling) {
  G2nPolicy* g = live_grant(engine, scope, now);
  if (g == nullptr || previous == 0 || previous != g->grant_sequence || previous == kMax ||
      g->owner_process != process || g->owner_file != file || g->until >= ceiling ||
      now >= ceiling || ceiling - now > kMostGrantAheadMs) {
    return G2_NOT_VERIFIED;
  }
  g->until = ceiling;
  ++g->grant_sequence;
  return G2_OK;
}

void g2n_revoke_scope(EndpointEngine& engine, std::uint64_t scope) {
  for (std::uint32_t i = 0; i < engine.grant_count; ++i) {
    if (engine.grants[i].window.scope == scope) engine.grants[i].until = 0;
  }
  for (auto& r : engine.receipts) {
    if (in_use(r) && r.scope == scope) close(r);
  }
}

// ---- Receipts --------------------------------------------------------------------------------

std::uint32_t g2n_issue_candidate(EndpointEngine& engine, std::uint64_t scope,
                                  std::uint64_t game_endpoint, const NativeTuple& tuple,
                                  const Id16& nonce, std::uint64_t now,
                                  std::array<std::uint8_t, kEpc1Bytes>& out) {
  const G2nPolicy* g = g2n_live_grant(engine, scope, now);
  if (g == nullptr) return kExpired;
  if (game_endpoint == 0 || zero(nonce)) return kInvalid;
  const Epw1& w = g->window;
  if (tuple.family != w.listening_family || tuple.compartment != w.listening_compartment ||
      (tuple.family == 4 && !v4_shape(tuple.local)) || tuple.remote_port == 0 ||
      !g2n_public(tuple.family, tuple.remote)) {
    return kInvalid;
  }
  if (!zero(tuple.local) && !g2n_loopback(tuple.family, tuple.local)) return kRefusedAddress;
  if (game_endpoint == w.listener_endpoint) return G2_CONFLICT;
  G2nReceipt* slot = nullptr;
  for (auto& r : engine.receipts) {
    if (in_use(r) && (r.game_endpoint == game_endpoint ||
                      std::equal(nonce.begin(), nonce.end(), r.candidate.begin() + 128))) {
      return G2_CONFLICT;
    }
    if (slot == nullptr && r.state == ReceiptState::free) slot = &r;
  }
  if (slot == nullptr || engine.receipt_count == kMax) return G2_LIMIT;
  const std::uint64_t deadline = std::min(g->until, now + kCandidateMs);
  if (deadline <= now) return kExpired;

  Epc1 c;
  c.family = static_cast<std::uint8_t>(tuple.family);
  c.driver = w.driver;
  c.service = w.service;
  c.policy_window_digest = g->policy_digest;
  c.scope = w.scope;
  c.policy = w.policy;
  c.listener = w.listener;
  c.flow = game_endpoint;
  c.receipt = engine.receipt_count + 1;
  c.listener_endpoint = w.listener_endpoint;
  c.nonce = nonce;
  c.destination_address = tuple.remote;
  c.destination_port = tuple.remote_port;
  c.listener_port = w.listening_local_port;
  c.compartment = tuple.compartment;
  c.expiry = deadline;
  c.listener_address = w.listening_local;
  c.local_address = tuple.local;
  c.local_port = tuple.local_port;

  *slot = G2nReceipt{};
  slot->scope = scope;
  slot->game_endpoint = game_endpoint;
  slot->state = ReceiptState::redirected;
  slot->key = ++engine.receipt_count;
  slot->deadline = deadline;
  copy_out(encode(c), slot->candidate);
  out = slot->candidate;
  return G2_OK;
}

std::uint32_t g2n_record_game_leg(EndpointEngine& engine, const GameLeg& leg, std::uint64_t now) {
  G2nReceipt* r = nullptr;
  for (auto& candidate : engine.receipts) {
    if (in_use(candidate) && candidate.game_endpoint == leg.game_endpoint) {
      r = &candidate;
      break;
    }
  }
  if (r == nullptr) return G2_NOT_FOUND;
  const G2nPolicy* g = g2n_live_grant(engine, r->scope, now);
  if (r->deadline <= now || g == nullptr) {
    close(*r);
    return G2_NOT_VERIFIED;
  }
  const Epw1& w = g->window;
  const auto issued = validate_candidate(r->candidate);
  const std::uint64_t expected_filter = r->mapped ? g->mapped_auth_filter : g->original_auth_filter;
  const NativeTuple& t = leg.tuple;
  if (!issued || leg.filter == 0 || !leg.redirected || leg.filter != expected_filter ||
      leg.redirecting_pid != g->proxy_pid || t.family != w.listening_family ||
      t.compartment != w.listening_compartment || t.local_port == 0 ||
      !g2n_loopback(t.family, t.local) || t.remote != w.listening_local ||
      t.remote_port != w.listening_local_port ||
      leg.original_destination != issued->destination_address ||
      leg.original_port != issued->destination_port) {
    close(*r);
    return G2_NOT_VERIFIED;
  }
  if ((!zero(issued->local_address) && t.local != issued->local_address) ||
      (issued->local_port != 0 && t.local_port != issued->local_port) ||
      (r->game_tuple_set && !g2n_tuple_equal(r->game_tuple, t))) {
    close(*r);
    return G2_CONFLICT;
  }
  r->game_tuple = t;
  r->game_tuple_set = true;
  return G2_OK;
}

std::uint32_t g2n_observe(EndpointEngine& engine, const G2nObservation& o) {
  const NativeTuple& t = o.tuple;
  const bool family_ok = (t.family == 4 && v4_shape(t.local)) || t.family == 6;
  if (engine.degraded || o.endpoint == 0 || o.filter == 0 || !o.live || t.local_port == 0 ||
      !family_ok || (o.kind != G2N_ACCEPTED && o.kind != G2N_RESOURCE)) {
    return kInvalid;
  }
  if (const G2nObservation* held = observation_of(engine, o.endpoint)) {
    if (!held->live || held->kind != o.kind || held->filter != o.filter ||
        held->parent != o.parent || !g2n_tuple_equal(held->tuple, t)) {
      // One socket seen two ways: nothing that relies on it can be trusted.
      g2n_close_endpoint(engine, o.endpoint);
      return G2_CONFLICT;
    }
    return G2_OK;
  }
  G2nObservation* slot = nullptr;
  for (auto& candidate : engine.observations) {
    if (candidate.endpoint == 0) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr || engine.observation_count == kMax) return G2_LIMIT;
  *slot = o;
  slot->sequence = ++engine.observation_count;
  return G2_OK;
}

std::uint32_t g2n_redeem(EndpointEngine& engine, const Erq1& request,
                         const Bytes32& candidate_digest, const Requester& requester,
                         std::uint64_t now, std::uint64_t lease_ms,
                         std::array<std::uint8_t, kEpb1Bytes>& out) {
  if (zero(candidate_digest) || zero(request.redemption_value_a) ||
      zero(request.redemption_value_b) || request.proxy_endpoint == 0 ||
      request.peer_endpoint == 0 || request.proxy_endpoint == request.peer_endpoint ||
      lease_ms < 1000 || lease_ms > 10000) {
    return kInvalid;
  }
  G2nReceipt* r = nullptr;
  for (auto& candidate : engine.receipts) {
    if (in_use(candidate) && candidate.candidate == request.candidate) {
      r = &candidate;
      break;
    }
  }
  if (r == nullptr || r->state != ReceiptState::redirected || r->deadline <= now) {
    return G2_NOT_VERIFIED;
  }
  const G2nPolicy* g = g2n_live_grant(engine, r->scope, now);
  if (g == nullptr || !owned_by(*g, requester)) return G2_NOT_VERIFIED;
  const Epw1& w = g->window;
  // The third redemption value names the listener the service claimed for the scope.
  if (request.redemption_value_c != w.listener_nonce) return G2_NOT_VERIFIED;
  const auto issued = validate_candidate(r->candidate);
  if (!issued) return G2_NOT_VERIFIED;
  for (std::uint64_t endpoint : {request.proxy_endpoint, request.peer_endpoint}) {
    if (endpoint == r->game_endpoint || endpoint == w.listener_endpoint) return G2_NOT_VERIFIED;
  }
  NativeTuple ingress;
  ingress.remote = request.ingress_remote;
  ingress.remote_port = request.ingress_remote_port;
  ingress.family = request.family;
  ingress.compartment = issued->compartment;
  const G2nTarget* chosen = nullptr;
  if (g->target_count == 0) {
    if (g2n_tuple_equal(g->default_target.tuple, ingress)) chosen = &g->default_target;
  } else {
    for (std::uint32_t i = 0; i < g->target_count && i < G2N_TARGETS; ++i) {
      if (g2n_tuple_equal(g->targets[i].tuple, ingress)) chosen = &g->targets[i];
    }
  }
  if (chosen == nullptr) return G2_NOT_VERIFIED;
  for (const auto& other : engine.receipts) {
    if (&other == r || other.state != ReceiptState::bound) continue;
    if (other.proxy_endpoint == request.proxy_endpoint ||
        other.peer_endpoint == request.peer_endpoint ||
        other.relay_endpoint == request.peer_endpoint) {
      return G2_CONFLICT;
    }
  }
  r->proxy_endpoint = request.proxy_endpoint;
  r->peer_endpoint = request.peer_endpoint;
  NativeTuple proxy;
  proxy.local = request.proxy_local;
  proxy.local_port = request.proxy_local_port;
  proxy.remote = request.proxy_remote;
  proxy.remote_port = request.proxy_remote_port;
  proxy.family = request.family;
  proxy.compartment = issued->compartment;
  const G2nObservation* accepted = observation_of(engine, request.proxy_endpoint);
  if (!chain_holds(engine, *r, *g) || accepted == nullptr ||
      !g2n_tuple_equal(accepted->tuple, proxy)) {
    r->proxy_endpoint = 0;
    r->peer_endpoint = 0;
    return G2_NOT_VERIFIED;
  }
  const std::uint64_t lease_end = std::min(g->until, now + lease_ms);
  if (lease_end <= now) {
    r->proxy_endpoint = 0;
    r->peer_endpoint = 0;
    return kExpired;
  }
  const Bytes record =
      encode(endpoint_record(*r, *g, *issued, request, candidate_digest, *chosen, lease_end));
  if (!validate_epb(record)) {
    close(*r);
    return kInvalid;
  }
  r->state = ReceiptState::bound;
  r->renewal = 1;
  r->deadline = lease_end;
  r->ingress_tuple = ingress;
  copy_out(record, r->endpoint_record);
  out = r->endpoint_record;
  return G2_OK;
}

std::uint32_t g2n_bind_relay_leg(EndpointEngine& engine, std::uint64_t endpoint,
                                 std::uint64_t filter, const NativeTuple& tuple,
                                 std::uint64_t now) {
  const auto leased = [](const G2nReceipt& r) {
    return r.state == ReceiptState::bound || r.state == ReceiptState::closed;
  };
  G2nReceipt* r = nullptr;
  for (auto& candidate : engine.receipts) {
    if (leased(candidate) && endpoint != 0 &&
        (candidate.peer_endpoint == endpoint || candidate.relay_endpoint == endpoint)) {
      r = &candidate;
      break;
    }
  }
  if (r == nullptr) {
    // The relay leg's connect may carry another endpoint id than the bound socket: the one
    // unbound receipt whose outbound socket has this leg's local port is it.
    std::size_t matches = 0;
    for (auto& candidate : engine.receipts) {
      if (!leased(candidate) || candidate.relay_bound) continue;
      const G2nObservation* resource = observation_of(engine, candidate.peer_endpoint);
      if (resource != nullptr && resource->kind == G2N_RESOURCE &&
          resource->tuple.family == tuple.family &&
          resource->tuple.compartment == tuple.compartment &&
          resource->tuple.local_port == tuple.local_port) {
        r = &candidate;
        ++matches;
      }
    }
    if (matches != 1) return G2_NOT_FOUND;
  }
  const G2nPolicy* g = g2n_live_grant(engine, r->scope, now);
  const G2nObservation* resource = observation_of(engine, r->peer_endpoint);
  const bool local_ok = !zero(tuple.local) && (tuple.family != 4 || v4_shape(tuple.local));
  if (r->state != ReceiptState::bound || r->deadline <= now || g == nullptr ||
      !chain_holds(engine, *r, *g) || resource == nullptr || filter != g->proxy_filter ||
      tuple.family != r->ingress_tuple.family ||
      tuple.compartment != r->ingress_tuple.compartment ||
      tuple.remote_port != r->ingress_tuple.remote_port ||
      tuple.remote != r->ingress_tuple.remote || tuple.local_port != resource->tuple.local_port ||
      !local_ok || (!zero(resource->tuple.local) && tuple.local != resource->tuple.local)) {
    close(*r);
    return G2_NOT_VERIFIED;
  }
  if (r->relay_bound) {
    if (r->relay_endpoint != endpoint || !g2n_tuple_equal(r->relay_tuple, tuple)) {
      close(*r);
      return G2_CONFLICT;
    }
    return G2_OK;
  }
  r->relay_tuple = tuple;
  r->relay_endpoint = endpoint;
  r->relay_bound = true;
  return G2_OK;
}

std::uint32_t g2n_renew(EndpointEngine& engine, std::uint64_t key, std::uint64_t renewal,
                        const Requester& requester, std::uint64_t now, std::uint64_t step_ms,
                        std::array<std::uint8_t, kEpb1Bytes>& out) {
  if (key == 0 || renewal == 0 || step_ms < 1000 || step_ms > 10000) return kInvalid;
  G2nReceipt* r = receipt_of_key(engine, key);
  if (r == nullptr) return key <= engine.receipt_count ? G2_NOT_VERIFIED : G2_NOT_FOUND;
  const G2nPolicy* g = g2n_live_grant(engine, r->scope, now);
  if (r->state != ReceiptState::bound || !r->relay_bound || r->deadline <= now || g == nullptr ||
      !owned_by(*g, requester) || !chain_holds(engine, *r, *g) || r->renewal != renewal ||
      r->renewal == kMax) {
    return G2_NOT_VERIFIED;
  }
  const std::uint64_t end = std::min(g->until, now + step_ms);
  if (end <= r->deadline) return kExpired;
  auto record = validate_epb(r->endpoint_record);
  if (!record) return G2_NOT_VERIFIED;
  record->lease_until = end;
  r->deadline = end;
  ++r->renewal;
  copy_out(encode(*record), r->endpoint_record);
  out = r->endpoint_record;
  return G2_OK;
}

std::uint32_t g2n_lease_answer(EndpointEngine& engine, std::uint64_t key,
                               const Requester& requester, std::uint64_t request_id,
                               std::uint64_t now, std::array<std::uint8_t, kEra1Bytes>& out) {
  G2nReceipt* r = receipt_of_key(engine, key);
  if (r == nullptr) return key != 0 && key <= engine.receipt_count ? G2_NOT_VERIFIED : G2_NOT_FOUND;
  const G2nPolicy* g = g2n_live_grant(engine, r->scope, now);
  if (r->state != ReceiptState::bound || r->deadline <= now ||
      r->deadline - now > kMostAnswerMs || g == nullptr || !owned_by(*g, requester) ||
      !chain_holds(engine, *r, *g)) {
    return G2_NOT_VERIFIED;
  }
  Era1 answer;
  answer.request_id = request_id;
  answer.receipt = r->key;
  answer.renewal = r->renewal;
  answer.remaining_ms = static_cast<std::uint32_t>(r->deadline - now);
  answer.proxy_endpoint = r->proxy_endpoint;
  answer.peer_endpoint = r->peer_endpoint;
  answer.endpoint = r->endpoint_record;
  copy_out(encode(answer), out);
  return G2_OK;
}

// ---- Closing ---------------------------------------------------------------------------------

void g2n_close_endpoint(EndpointEngine& engine, std::uint64_t endpoint) {
  if (endpoint == 0) return;
  for (auto& r : engine.receipts) {
    if (in_use(r) && (r.game_endpoint == endpoint || r.proxy_endpoint == endpoint ||
                      r.peer_endpoint == endpoint || r.relay_endpoint == endpoint)) {
      close(r);
    }
  }
  for (auto& o : engine.observations) {
    if (o.endpoint == endpoint) o.live = false;
  }
  for (std::uint32_t i = 0; i < engine.grant_count; ++i) {
    if (engine.grants[i].window.listener_endpoint == endpoint) {
      g2n_revoke_scope(engine, engine.grants[i].window.scope);
    }
  }
}

void g2n_degrade(EndpointEngine& engine) {
  engine.degraded = true;
  for (auto& r : engine.receipts) {
    if (in_use(r)) close(r);
  }
}

std::uint32_t g2n_free_receipt(EndpointEngine& engine, std::uint64_t key) {
  G2nReceipt* r = receipt_of_key(engine, key);
  if (r == nullptr) return G2_NOT_FOUND;
  if (r->state != ReceiptState::closed) return G2_CONFLICT;
  *r = G2nReceipt{};
  return G2_OK;
}

std::uint32_t g2n_free_observations(EndpointEngine& engine, std::uint64_t endpoint) {
  for (const auto& r : engine.receipts) {
    if (in_use(r) && (r.game_endpoint == endpoint || r.proxy_endpoint == endpoint ||
                      r.peer_endpoint == endpoint || r.relay_endpoint == endpoint)) {
      return G2_CONFLICT;
    }
  }
  bool any = false;
  for (const auto& o : engine.observations) {
    if (o.endpoint == endpoint && o.endpoint != 0) {
      if (o.live) return G2_CONFLICT;
      any = true;
    }
  }
  if (!any) return G2_NOT_FOUND;
  for (auto& o : engine.observations) {
    if (o.endpoint == endpoint) o = G2nObservation{};
  }
  return G2_OK;
}

}  // namespace quorvan::driver
