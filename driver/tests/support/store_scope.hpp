#pragma once

// One routing scope as the store's tests and the coordinator's tests build it: its policy, its
// four filter bindings and the descriptors they carry.

#include <string_view>

#include "platform/security/crypto.hpp"
#include "route_publication_seal.hpp"
#include "route_store.hpp"
#include "testing/ids.hpp"

namespace quorvan::driver::store_scope {

using quorvan::testing::id16;
inline Bytes32 b32(std::uint8_t seed) {
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}
inline Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Address{a, b, c, d};
}

inline Bytes utf16(std::string_view text) {
  Bytes out;
  for (char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// A self-relative descriptor with one allow entry for S-1-5-21-<rid>.
inline Bytes descriptor(std::uint32_t rid) {
  Bytes d(48, 0);
  d[0] = 1;
  d[2] = 0x04;
  d[3] = 0x80;
  d[16] = 20;
  d[20] = 2;
  d[22] = 28;
  d[24] = 1;
  d[30] = 20;
  d[32] = 1;
  d[36] = 1;
  d[37] = 1;
  d[43] = 5;
  for (int i = 0; i < 4; ++i) d[44 + i] = static_cast<std::uint8_t>(rid >> (8 * i));
  return d;
}

inline constexpr std::uint16_t kListenerPort = 40000;
inline const Address kLoopback = v4(127, 0, 0, 1);

inline NativeTuple tuple(Address local, std::uint16_t local_port, Address remote,
                         std::uint16_t remote_port) {
  NativeTuple t;
  t.local = local;
  t.local_port = local_port;
  t.remote = remote;
  t.remote_port = remote_port;
  t.family = 4;
  t.compartment = 1;
  return t;
}

// A scope's body: its policy and the four bindings every row needs. Filter ids: the service's
// own accept, resource and proxy filters are shared by every scope (1002..1004); the game's
// connect authorization is per scope.
inline StorePrepare body(std::uint64_t scope, std::string_view game = "game.exe",
                         std::uint64_t now = 100000, const Id16& driver = id16(1),
                         const Id16& service = id16(2)) {
  StorePrepare b;
  b.game_app = utf16(game);
  b.game_sd = descriptor(1001);
  b.service_app = utf16("route-service");
  b.service_sd = descriptor(1002);
  G2nPolicy& p = b.policy;
  Epw1& w = p.window;
  w.driver = driver;
  w.service = service;
  w.app = platform::sha256(b.game_app);
  w.descriptor = platform::sha256(b.game_sd);
  w.account = id16(5);
  w.account_session = id16(6);
  w.scope = scope;
  w.policy = 12;
  w.policy_value_2 = 13;
  w.listener = 14;
  w.policy_value_4 = 15;
  w.policy_value_5 = 16;
  w.session_value = 25;
  w.target_key = id16(23);
  w.target_address = v4(1, 1, 1, 1);
  w.target_binding = b32(24);
  w.listener_nonce = id16(22);
  w.listener_endpoint = 3000 + scope;
  w.listening_local = kLoopback;
  w.listening_local_port = kListenerPort;
  w.listening_family = 4;
  w.listening_compartment = 1;
  w.ingress_address = v4(8, 8, 4, 4);
  w.ingress_port = 443;
  p.default_target.key = w.target_key;
  p.default_target.address = w.target_address;
  p.default_target.binding = w.target_binding;
  p.default_target.tuple = tuple({}, 0, w.ingress_address, w.ingress_port);
  p.until = now + 20000;
  p.grant_sequence = 1;
  p.original_auth_filter = 2000 + scope;
  p.accept_filter = 1002;
  p.resource_filter = 1003;
  p.proxy_filter = 1004;
  p.proxy_pid = 900;
  for (std::uint32_t role = 1; role <= 4; ++role) {
    FilterBinding f;
    f.native_filter_id = role == 1 ? p.original_auth_filter : 1000 + role;
    f.role = role;
    f.application_role = role == 1 ? G2B_GAME_ROLE : G2B_SERVICE_ROLE;
    f.family = 4;
    f.runtime_layer = 100 + role;
    f.callout_id = 200 + role;
    f.filter_key = gc_key(role, 4, role == 1 ? scope : 0, KeyKind::filter);
    f.provider_key = G2C_PROVIDER_INIT;
    f.sublayer_key = G2C_SUBLAYER_INIT;
    f.callout_key = gc_key(role, 4, 0, KeyKind::callout);
    f.condition_digest = gc_conditions(role == 1 ? b.game_app : b.service_app,
                                       role == 1 ? b.game_sd : b.service_sd);
    b.filters.push_back(f);
  }
  return b;
}

// The listener claim: the listening socket's resource observation and the scope's fence bound
// to it. The observation's sequence, or 0 when either step was refused.
inline std::uint64_t claim_listener(RouteStore& store, const StorePrepare& b) {
  G2nObservation listening;
  listening.endpoint = b.policy.window.listener_endpoint;
  listening.filter = b.policy.resource_filter;
  listening.kind = G2N_RESOURCE;
  listening.live = true;
  listening.tuple = tuple(kLoopback, kListenerPort, {}, 0);
  const std::uint64_t sequence = store.with_engine([&](EndpointEngine& engine) {
    if (g2n_observe(engine, listening) != result::G2_OK) return std::uint64_t{0};
    for (const auto& o : engine.observations) {
      if (o.endpoint == listening.endpoint) return o.sequence;
    }
    return std::uint64_t{0};
  });
  if (sequence == 0) return 0;
  return store.bind_fence(b.policy.window.scope, listening.endpoint, b.policy.window.listener,
                          sequence) == result::G2_OK
             ? sequence
             : 0;
}

// Prepared, claimed and published through the sealed path.
inline std::uint32_t publish_scope(RouteStore& store, const StorePrepare& b,
                                   std::uint64_t process, std::uint64_t file, std::uint64_t now) {
  StoreRow* row = nullptr;
  const std::uint32_t prepared = store.prepare(b, process, file, row);
  if (prepared != result::G2_OK) return prepared;
  const std::uint64_t sequence = claim_listener(store, b);
  return store.publish_verified(
      row, PublicationProof{g2b_verified_seal(), &store, row, row->id, 1, sequence}, now);
}

// A game connection of the body's scope (endpoint 50, to 8.8.8.8:27015) redirected to the
// listener from 127.0.0.1:50001: its candidate issued into `candidate` and its leg recorded; the
// first failure's code, else 0.
inline std::uint32_t redirect_game_leg(EndpointEngine& engine, const StorePrepare& b,
                                       std::uint64_t now,
                                       std::array<std::uint8_t, kEpc1Bytes>& candidate) {
  const NativeTuple connect = tuple({}, 0, v4(8, 8, 8, 8), 27015);
  std::uint32_t r =
      g2n_issue_candidate(engine, b.policy.window.scope, 50, connect, Id16{9}, now, candidate);
  GameLeg leg;
  leg.game_endpoint = 50;
  leg.filter = b.policy.original_auth_filter;
  leg.tuple = tuple(kLoopback, 50001, kLoopback, kListenerPort);
  leg.original_destination = connect.remote;
  leg.original_port = connect.remote_port;
  leg.redirecting_pid = b.policy.proxy_pid;
  leg.redirected = true;
  if (r == 0) r = g2n_record_game_leg(engine, leg, now);
  return r;
}

}  // namespace quorvan::driver::store_scope
