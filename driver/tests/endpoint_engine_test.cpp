#include "endpoint_engine.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/security/crypto.hpp"
#include "testing/required.hpp"
#include "testing/ids.hpp"

namespace quorvan::driver {
namespace {

using namespace result;

using quorvan::testing::id16;
Bytes32 b32(std::uint8_t seed) {
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}
Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Address{a, b, c, d};
}

constexpr std::uint64_t kNow = 100000;
constexpr std::uint64_t kScope = 11;
constexpr std::uint64_t kListenerEndpoint = 30;
constexpr std::uint64_t kGame = 50;
constexpr std::uint64_t kProxy = 60;
constexpr std::uint64_t kPeer = 61;
constexpr std::uint64_t kRelay = 62;
constexpr std::uint16_t kListenerPort = 40000;
constexpr std::uint16_t kGamePort = 50001;
constexpr std::uint16_t kOutboundPort = 50100;
const Requester kOwner{7001, 7002};

// One scope's policy as the store prepares it: IPv4, listener 127.0.0.1:40000, default target
// 8.8.4.4:443, filters 101..105, owned by the route service process 900.
G2nPolicy scope_policy(std::uint64_t scope = kScope, std::uint64_t until = kNow + 20000) {
  Epw1 w;
  w.driver = id16(1);
  w.service = id16(2);
  w.app = b32(3);
  w.descriptor = b32(4);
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
  w.listener_endpoint = kListenerEndpoint + scope - kScope;
  w.listening_local = v4(127, 0, 0, 1);
  w.listening_local_port = kListenerPort;
  w.listening_family = 4;
  w.listening_compartment = 1;
  w.ingress_address = v4(8, 8, 4, 4);
  w.ingress_port = 443;
  auto policy = g2c_policy_data(encode(w));
  quorvan::testing::required(policy);
  policy->policy_digest = policy_window_digest(w);
  policy->owner_process = kOwner.process;
  policy->owner_file = kOwner.file;
  policy->until = until;
  policy->grant_sequence = 1;
  policy->original_auth_filter = 101;
  policy->accept_filter = 102;
  policy->resource_filter = 103;
  policy->proxy_filter = 104;
  policy->mapped_auth_filter = 105;
  policy->proxy_pid = 900;
  return *policy;
}

// The game's connect as the redirect callout sees it: 0.0.0.0 → 8.8.8.8:27015.
NativeTuple game_connect(Address local = {}) {
  NativeTuple t;
  t.local = local;
  t.remote = v4(8, 8, 8, 8);
  t.remote_port = 27015;
  t.family = 4;
  t.compartment = 1;
  return t;
}

NativeTuple tuple(Address local, std::uint16_t local_port, Address remote,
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

// The walk of one routed connection through the engine, step by step.
struct Road : ::testing::Test {
  std::unique_ptr<EndpointEngine> engine = std::make_unique<EndpointEngine>();
  G2nPolicy policy = scope_policy();
  std::array<std::uint8_t, kEpc1Bytes> candidate{};
  std::array<std::uint8_t, kEpb1Bytes> record{};
  const Address loopback = v4(127, 0, 0, 1);

  std::uint32_t publish() { return g2n_publish(*engine, policy, kNow); }
  std::uint32_t issue(std::uint64_t game = kGame, std::uint8_t nonce = 40,
                      std::uint64_t now = kNow) {
    return g2n_issue_candidate(*engine, kScope, game, game_connect(), id16(nonce), now,
                               candidate);
  }
  GameLeg leg(std::uint64_t game = kGame) const {
    GameLeg l;
    l.game_endpoint = game;
    l.filter = policy.original_auth_filter;
    l.tuple = tuple(loopback, kGamePort, loopback, kListenerPort);
    l.original_destination = v4(8, 8, 8, 8);
    l.original_port = 27015;
    l.redirecting_pid = policy.proxy_pid;
    l.redirected = true;
    return l;
  }
  std::uint32_t observe(std::uint64_t proxy = kProxy, std::uint64_t peer = kPeer,
                        std::uint16_t game_port = kGamePort) {
    G2nObservation accepted;
    accepted.endpoint = proxy;
    accepted.parent = policy.window.listener_endpoint;
    accepted.filter = policy.accept_filter;
    accepted.kind = G2N_ACCEPTED;
    accepted.live = true;
    accepted.tuple = tuple(loopback, kListenerPort, loopback, game_port);
    G2nObservation resource;
    resource.endpoint = peer;
    resource.filter = policy.resource_filter;
    resource.kind = G2N_RESOURCE;
    resource.live = true;
    resource.tuple = tuple({}, kOutboundPort, {}, 0);
    const std::uint32_t a = g2n_observe(*engine, accepted);
    return a != G2_OK ? a : g2n_observe(*engine, resource);
  }
  Erq1 redemption(std::uint64_t proxy = kProxy, std::uint64_t peer = kPeer,
                  std::uint16_t game_port = kGamePort) const {
    Erq1 r;
    r.request_id = 9;
    r.candidate = candidate;
    r.proxy_endpoint = proxy;
    r.peer_endpoint = peer;
    r.redemption_value_a = id16(70);
    r.redemption_value_b = id16(71);
    r.redemption_value_c = policy.window.listener_nonce;
    r.ingress_remote = policy.window.ingress_address;
    r.ingress_remote_port = policy.window.ingress_port;
    r.family = 4;
    r.proxy_local = loopback;
    r.proxy_local_port = kListenerPort;
    r.proxy_remote = loopback;
    r.proxy_remote_port = game_port;
    return r;
  }
  Bytes32 digest() const { return platform::sha256(candidate); }
  std::uint32_t redeem(const Erq1& r, std::uint64_t now = kNow + 10) {
    return g2n_redeem(*engine, r, platform::sha256(r.candidate), kOwner, now, 10000, record);
  }
  NativeTuple relay_tuple() const {
    return tuple(v4(192, 168, 1, 9), kOutboundPort, policy.window.ingress_address, 443);
  }
  // Publish, redirect, record the game leg, observe both service sockets: ready to redeem.
  void redirected() {
    ASSERT_EQ(publish(), G2_OK);
    ASSERT_EQ(issue(), G2_OK);
    ASSERT_EQ(g2n_record_game_leg(*engine, leg(), kNow + 1), G2_OK);
    ASSERT_EQ(observe(), G2_OK);
  }
  std::uint64_t key() const { return validate_candidate(candidate)->receipt; }
};

TEST_F(Road, ARoutedConnectionIsRedirectedRedeemedBoundRenewedAndAnswered) {
  redirected();
  const auto issued = validate_candidate(candidate);
  ASSERT_TRUE(issued.ok()) << issued.error().message;
  EXPECT_EQ(issued->flow, kGame);
  EXPECT_EQ(issued->receipt, 1u);
  EXPECT_EQ(issued->expiry, kNow + 5000);
  EXPECT_EQ(issued->listener_endpoint, kListenerEndpoint);
  EXPECT_EQ(issued->policy_window_digest, policy.policy_digest);

  ASSERT_EQ(redeem(redemption()), G2_OK);
  const auto bound = validate_epb(record);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  EXPECT_EQ(bound->flow, kGame);
  EXPECT_EQ(bound->receipt, 1u);
  EXPECT_EQ(bound->source_address, loopback);
  EXPECT_EQ(bound->source_port, kGamePort);
  EXPECT_EQ(bound->destination_address, v4(8, 8, 8, 8));
  EXPECT_EQ(bound->lease_until, kNow + 10 + 10000);
  EXPECT_EQ(bound->candidate_digest, digest());
  EXPECT_EQ(bound->target_key, policy.window.target_key);

  ASSERT_EQ(g2n_bind_relay_leg(*engine, kRelay, policy.proxy_filter, relay_tuple(), kNow + 20),
            G2_OK);
  ASSERT_EQ(g2n_renew(*engine, key(), 1, kOwner, kNow + 3000, 10000, record), G2_OK);
  EXPECT_EQ(validate_epb(record)->lease_until, kNow + 13000);

  // The service's own reader accepts the answer: the engine's records agree with the policy the
  // service published, down to the window derived from them.
  std::array<std::uint8_t, kEra1Bytes> answer{};
  ASSERT_EQ(g2n_lease_answer(*engine, key(), kOwner, 77, kNow + 4000, answer), G2_OK);
  RedemptionExpectations expected;
  expected.request_id = 77;
  expected.renewal = 2;
  expected.proxy_endpoint = kProxy;
  expected.peer_endpoint = kPeer;
  expected.redemption_value_a = id16(70);
  expected.redemption_value_b = id16(71);
  expected.redemption_value_c = policy.window.listener_nonce;
  expected.ingress = api_types::SocketAddress::ipv4({8, 8, 4, 4}, 443);
  expected.listener = api_types::SocketAddress::ipv4({127, 0, 0, 1}, kListenerPort);
  expected.source = api_types::SocketAddress::ipv4({127, 0, 0, 1}, kGamePort);
  const auto accepted = accept_redemption(answer, *issued, expected, policy.window);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  EXPECT_EQ(accepted->lease, std::chrono::milliseconds(9000));

  // The game socket closes: the receipt dies, a later answer fails, and it can be freed.
  g2n_close_endpoint(*engine, kGame);
  EXPECT_EQ(g2n_lease_answer(*engine, key(), kOwner, 78, kNow + 4100, answer), G2_NOT_VERIFIED);
  EXPECT_EQ(g2n_free_observations(*engine, kProxy), G2_CONFLICT);  // still live
  EXPECT_EQ(g2n_free_receipt(*engine, key()), G2_OK);
  EXPECT_EQ(g2n_free_receipt(*engine, key()), G2_NOT_FOUND);
}

TEST_F(Road, CandidatesAreRefusedByAddressGrantAndEndpoint) {
  ASSERT_EQ(publish(), G2_OK);
  struct Case {
    const char* name;
    std::uint64_t scope;
    std::uint64_t game;
    NativeTuple tuple;
    std::uint8_t nonce;
    std::uint32_t result;
  };
  NativeTuple private_destination = game_connect();
  private_destination.remote = v4(10, 0, 0, 1);
  NativeTuple no_port = game_connect();
  no_port.remote_port = 0;
  NativeTuple other_family = game_connect();
  other_family.family = 6;
  const Case cases[] = {
      {"destination 10.0.0.1", kScope, kGame, private_destination, 40, kInvalid},
      {"destination port 0", kScope, kGame, no_port, 40, kInvalid},
      {"family of another listener", kScope, kGame, other_family, 40, kInvalid},
      {"local 192.168.1.5", kScope, kGame, game_connect(v4(192, 168, 1, 5)), 40,
       kRefusedAddress},
      {"zero nonce", kScope, kGame, game_connect(), 0, kInvalid},
      {"zero game endpoint", kScope, 0, game_connect(), 40, kInvalid},
      {"the listener itself", kScope, kListenerEndpoint, game_connect(), 40, G2_CONFLICT},
      {"scope without grant", 99, kGame, game_connect(), 40, kExpired},
      {"local 0.0.0.0", kScope, kGame, game_connect(), 40, G2_OK},
      {"local 127.0.0.1", kScope, kGame + 1, game_connect(loopback), 41, G2_OK},
  };
  for (const Case& c : cases) {
    const Id16 nonce = c.nonce == 0 ? Id16{} : id16(c.nonce);
    EXPECT_EQ(g2n_issue_candidate(*engine, c.scope, c.game, c.tuple, nonce, kNow, candidate),
              c.result)
        << c.name;
  }
  EXPECT_EQ(validate_candidate(candidate)->local_address, loopback);
}

TEST_F(Road, OneReceiptPerGameEndpointAndNonceUntilItCloses) {
  ASSERT_EQ(publish(), G2_OK);
  ASSERT_EQ(issue(kGame, 40), G2_OK);
  EXPECT_EQ(issue(kGame, 41), G2_CONFLICT);
  EXPECT_EQ(issue(kGame + 1, 40), G2_CONFLICT);  // the same nonce
  g2n_close_endpoint(*engine, kGame);
  EXPECT_EQ(issue(kGame, 41), G2_OK);
  EXPECT_EQ(validate_candidate(candidate)->receipt, 2u);
}

TEST_F(Road, TheTwoHundredFiftySeventhCandidateFindsNoReceipt) {
  ASSERT_EQ(publish(), G2_OK);
  for (std::uint64_t i = 0; i < G2N_RECEIPTS; ++i) {
    Id16 nonce = id16(1);
    nonce[0] = static_cast<std::uint8_t>(i);
    nonce[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_EQ(g2n_issue_candidate(*engine, kScope, 1000 + i, game_connect(), nonce, kNow,
                                  candidate),
              G2_OK);
  }
  EXPECT_EQ(issue(5000, 200), G2_LIMIT);
  g2n_close_endpoint(*engine, 1000);
  EXPECT_EQ(issue(5000, 200), G2_LIMIT);  // closed, not yet freed
  ASSERT_EQ(g2n_free_receipt(*engine, 1), G2_OK);
  EXPECT_EQ(issue(5000, 200), G2_OK);
}

TEST_F(Road, TheGameLegMustBeTheRedirectedConnectionOfTheCandidate) {
  struct Case {
    const char* name;
    void (*change)(GameLeg&);
    std::uint32_t result;
  };
  const Case cases[] = {
      {"another filter", [](GameLeg& l) { l.filter = 104; }, G2_NOT_VERIFIED},
      {"not redirected", [](GameLeg& l) { l.redirected = false; }, G2_NOT_VERIFIED},
      {"another redirecting process", [](GameLeg& l) { l.redirecting_pid = 901; },
       G2_NOT_VERIFIED},
      {"another listener port", [](GameLeg& l) { l.tuple.remote_port = 40001; }, G2_NOT_VERIFIED},
      {"another destination", [](GameLeg& l) { l.original_port = 27016; }, G2_NOT_VERIFIED},
      {"non-loopback local", [](GameLeg& l) { l.tuple.local = v4(192, 168, 1, 5); },
       G2_NOT_VERIFIED},
  };
  for (const Case& c : cases) {
    engine = std::make_unique<EndpointEngine>();
    ASSERT_EQ(publish(), G2_OK);
    ASSERT_EQ(issue(), G2_OK);
    GameLeg l = leg();
    c.change(l);
    EXPECT_EQ(g2n_record_game_leg(*engine, l, kNow + 1), c.result) << c.name;
    // A refused leg closes the receipt: the proper leg no longer finds it.
    EXPECT_EQ(g2n_record_game_leg(*engine, leg(), kNow + 2), G2_NOT_FOUND) << c.name;
  }
  engine = std::make_unique<EndpointEngine>();
  ASSERT_EQ(publish(), G2_OK);
  ASSERT_EQ(issue(), G2_OK);
  ASSERT_EQ(g2n_record_game_leg(*engine, leg(), kNow + 1), G2_OK);
  GameLeg moved = leg();
  moved.tuple.local_port = kGamePort + 1;
  EXPECT_EQ(g2n_record_game_leg(*engine, moved, kNow + 2), G2_CONFLICT);
  EXPECT_EQ(g2n_record_game_leg(*engine, leg(), kNow + 3), G2_NOT_FOUND);
  // A leg after the candidate expired closes it too.
  engine = std::make_unique<EndpointEngine>();
  ASSERT_EQ(publish(), G2_OK);
  ASSERT_EQ(issue(), G2_OK);
  EXPECT_EQ(g2n_record_game_leg(*engine, leg(), kNow + 5000), G2_NOT_VERIFIED);
}

TEST_F(Road, RedemptionsAreRefusedUnlessTheWholeChainHolds) {
  redirected();
  Erq1 late = redemption();
  EXPECT_EQ(redeem(late, kNow + 5001), G2_NOT_VERIFIED);

  struct Case {
    const char* name;
    void (*change)(Erq1&);
    std::uint32_t result;
  };
  const Case cases[] = {
      {"ingress of no target", [](Erq1& r) { r.ingress_remote_port = 444; }, G2_NOT_VERIFIED},
      {"another listener nonce", [](Erq1& r) { r.redemption_value_c[0] ^= 1; }, G2_NOT_VERIFIED},
      {"zero redemption value", [](Erq1& r) { r.redemption_value_a = {}; }, kInvalid},
      {"proxy is peer", [](Erq1& r) { r.peer_endpoint = r.proxy_endpoint; }, kInvalid},
      {"proxy is the game socket", [](Erq1& r) { r.proxy_endpoint = kGame; }, G2_NOT_VERIFIED},
      {"another proxy tuple", [](Erq1& r) { r.proxy_remote_port = 1; }, G2_NOT_VERIFIED},
      {"unobserved peer", [](Erq1& r) { r.peer_endpoint = 63; }, G2_NOT_VERIFIED},
      {"a changed candidate", [](Erq1& r) { r.candidate[200] ^= 1; }, G2_NOT_VERIFIED},
  };
  for (const Case& c : cases) {
    Erq1 r = redemption();
    c.change(r);
    EXPECT_EQ(redeem(r), c.result) << c.name;
  }
  // Another requester than the scope's owner.
  const Erq1 proper = redemption();
  EXPECT_EQ(g2n_redeem(*engine, proper, digest(), Requester{7001, 1}, kNow + 10, 10000, record),
            G2_NOT_VERIFIED);
  // None of the refusals spent the receipt.
  ASSERT_EQ(redeem(proper), G2_OK);
  EXPECT_EQ(redeem(proper), G2_NOT_VERIFIED);  // bound, not redirected

  // A second connection naming the first one's proxy endpoint conflicts.
  ASSERT_EQ(issue(kGame + 1, 41), G2_OK);
  GameLeg second = leg(kGame + 1);
  second.tuple.local_port = kGamePort + 1;
  ASSERT_EQ(g2n_record_game_leg(*engine, second, kNow + 1), G2_OK);
  EXPECT_EQ(redeem(redemption(kProxy, kPeer + 10, kGamePort + 1)), G2_CONFLICT);
}

TEST_F(Road, ALeaseEndsWithItsGrant) {
  policy.until = kNow + 3000;
  redirected();
  ASSERT_EQ(redeem(redemption(), kNow), G2_OK);
  EXPECT_EQ(validate_epb(record)->lease_until, kNow + 3000);
  ASSERT_EQ(g2n_bind_relay_leg(*engine, kRelay, policy.proxy_filter, relay_tuple(), kNow + 1),
            G2_OK);
  // The lease already reaches the grant's end: a renewal cannot move it.
  EXPECT_EQ(g2n_renew(*engine, key(), 1, kOwner, kNow + 1000, 10000, record), kExpired);
}

TEST_F(Road, RenewalsNeedTheRelayLegTheCurrentCountAndTheOwner) {
  redirected();
  ASSERT_EQ(redeem(redemption()), G2_OK);
  EXPECT_EQ(g2n_renew(*engine, key(), 1, kOwner, kNow + 1000, 10000, record), G2_NOT_VERIFIED);
  // The relay leg's connect carries its own endpoint id; the outbound socket's port finds it.
  NativeTuple wrong_ingress = relay_tuple();
  wrong_ingress.remote_port = 444;
  ASSERT_EQ(g2n_bind_relay_leg(*engine, kRelay, policy.proxy_filter, relay_tuple(), kNow + 20),
            G2_OK);
  EXPECT_EQ(g2n_bind_relay_leg(*engine, kRelay, policy.proxy_filter, relay_tuple(), kNow + 21),
            G2_OK);
  EXPECT_EQ(g2n_renew(*engine, key(), 1, Requester{1, 2}, kNow + 1000, 10000, record),
            G2_NOT_VERIFIED);
  EXPECT_EQ(g2n_renew(*engine, key(), 1, kOwner, kNow + 1000, 500, record), kInvalid);
  ASSERT_EQ(g2n_renew(*engine, key(), 1, kOwner, kNow + 1000, 10000, record), G2_OK);
  EXPECT_EQ(g2n_renew(*engine, key(), 1, kOwner, kNow + 2000, 10000, record), G2_NOT_VERIFIED);
  EXPECT_EQ(g2n_renew(*engine, key(), 2, kOwner, kNow + 2000, 10000, record), G2_OK);
  EXPECT_EQ(g2n_renew(*engine, key() + 1, 1, kOwner, kNow + 2000, 10000, record), G2_NOT_FOUND);
  // A relay leg to another ingress proves a broken chain: the receipt closes.
  EXPECT_EQ(g2n_bind_relay_leg(*engine, kRelay, policy.proxy_filter, wrong_ingress, kNow + 22),
            G2_NOT_VERIFIED);
  EXPECT_EQ(g2n_renew(*engine, key(), 3, kOwner, kNow + 3000, 10000, record), G2_NOT_VERIFIED);
}

TEST_F(Road, ReobservingAnEndpointAnotherWayClosesWhatReliesOnIt) {
  redirected();
  EXPECT_EQ(observe(), G2_OK);  // the same observations again change nothing
  ASSERT_EQ(redeem(redemption()), G2_OK);
  G2nObservation other;
  other.endpoint = kProxy;
  other.parent = policy.window.listener_endpoint;
  other.filter = 999;
  other.kind = G2N_ACCEPTED;
  other.live = true;
  other.tuple = tuple(loopback, kListenerPort, loopback, kGamePort);
  EXPECT_EQ(g2n_observe(*engine, other), G2_CONFLICT);
  std::array<std::uint8_t, kEra1Bytes> answer{};
  EXPECT_EQ(g2n_lease_answer(*engine, key(), kOwner, 5, kNow + 20, answer), G2_NOT_VERIFIED);
  EXPECT_EQ(g2n_record_game_leg(*engine, leg(), kNow + 20), G2_NOT_FOUND);  // the receipt closed
  EXPECT_EQ(g2n_free_observations(*engine, kProxy), G2_OK);  // dead, and nothing uses it
  EXPECT_EQ(g2n_free_observations(*engine, kProxy), G2_NOT_FOUND);
  EXPECT_EQ(g2n_free_observations(*engine, kPeer), G2_CONFLICT);  // still live
  g2n_close_endpoint(*engine, kPeer);
  EXPECT_EQ(g2n_free_observations(*engine, kPeer), G2_OK);
}

TEST_F(Road, ARedemptionToAnExtraTargetNamesThatTarget) {
  NativeTarget extra;
  extra.key = id16(90);
  extra.address = v4(2, 2, 2, 2);
  extra.binding = b32(91);
  extra.ingress_address = v4(9, 9, 9, 9);
  extra.ingress_port = 8443;
  extra.family = 4;
  extra.compartment = 1;
  NativeTarget primary;
  primary.key = policy.window.target_key;
  primary.address = policy.window.target_address;
  primary.binding = policy.window.target_binding;
  primary.ingress_address = policy.window.ingress_address;
  primary.ingress_port = policy.window.ingress_port;
  primary.family = 4;
  primary.compartment = 1;
  Ept1 request;
  request.request_id = 3;
  request.policy = policy.window;
  request.targets = {primary, extra};
  auto with_targets = g2c_target_data(request);
  ASSERT_TRUE(with_targets.ok()) << with_targets.error().message;
  EXPECT_EQ(with_targets->target_count, 2u);
  ASSERT_NE(g2n_target(*with_targets, 1), nullptr);
  EXPECT_EQ(g2n_target(*with_targets, 1)->key, extra.key);
  EXPECT_EQ(g2n_target(*with_targets, 2), nullptr);
  // Targets without the policy's own are refused.
  request.targets = {extra};
  EXPECT_FALSE(g2c_target_data(request).ok());

  with_targets->policy_digest = policy.policy_digest;
  with_targets->owner_process = policy.owner_process;
  with_targets->owner_file = policy.owner_file;
  with_targets->until = policy.until;
  with_targets->grant_sequence = 1;
  with_targets->original_auth_filter = policy.original_auth_filter;
  with_targets->accept_filter = policy.accept_filter;
  with_targets->resource_filter = policy.resource_filter;
  with_targets->proxy_filter = policy.proxy_filter;
  with_targets->proxy_pid = policy.proxy_pid;
  policy = *with_targets;
  redirected();
  Erq1 r = redemption();
  r.ingress_remote = extra.ingress_address;
  r.ingress_remote_port = extra.ingress_port;
  ASSERT_EQ(redeem(r), G2_OK);
  const auto bound = validate_epb(record);
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound->target_key, extra.key);
  EXPECT_EQ(bound->target_address, extra.address);
  EXPECT_EQ(bound->target_binding, extra.binding);

  // The service's reader accepts the answer for the scope's extra target, and only with the
  // targets it installed.
  std::array<std::uint8_t, kEra1Bytes> answer{};
  ASSERT_EQ(g2n_lease_answer(*engine, key(), kOwner, 5, kNow + 20, answer), G2_OK);
  RedemptionExpectations expected;
  expected.request_id = 5;
  expected.renewal = 1;
  expected.proxy_endpoint = kProxy;
  expected.peer_endpoint = kPeer;
  expected.redemption_value_a = id16(70);
  expected.redemption_value_b = id16(71);
  expected.redemption_value_c = policy.window.listener_nonce;
  expected.ingress = api_types::SocketAddress::ipv4({9, 9, 9, 9}, 8443);
  expected.listener = api_types::SocketAddress::ipv4({127, 0, 0, 1}, kListenerPort);
  expected.source = api_types::SocketAddress::ipv4({127, 0, 0, 1}, kGamePort);
  const auto issued = validate_candidate(candidate);
  ASSERT_TRUE(issued.ok());
  const std::vector<NativeTarget> installed{primary, extra};
  const auto accepted = accept_redemption(answer, *issued, expected, policy.window, installed);
  EXPECT_TRUE(accepted.ok()) << accepted.error().message;
  EXPECT_FALSE(accept_redemption(answer, *issued, expected, policy.window).ok());
  RedemptionExpectations elsewhere = expected;
  elsewhere.ingress = api_types::SocketAddress::ipv4({9, 9, 9, 9}, 8444);
  EXPECT_FALSE(accept_redemption(answer, *issued, elsewhere, policy.window, installed).ok());
}

TEST(EndpointEngine, PublicationRulesAndFamilyTwins) {
  struct Case {
    const char* name;
    void (*change)(G2nPolicy&);
  };
  const Case refused[] = {
      {"zero proxy pid", [](G2nPolicy& p) { p.proxy_pid = 0; }},
      {"zero filter", [](G2nPolicy& p) { p.resource_filter = 0; }},
      {"ends now", [](G2nPolicy& p) { p.until = kNow; }},
      {"ends beyond 30 s", [](G2nPolicy& p) { p.until = kNow + 30001; }},
      {"zero digest", [](G2nPolicy& p) { p.policy_digest = {}; }},
      {"listener not loopback", [](G2nPolicy& p) { p.window.listening_local = v4(10, 0, 0, 1); }},
      {"default target private",
       [](G2nPolicy& p) { p.default_target.tuple.remote = v4(192, 168, 0, 1); }},
  };
  for (const Case& c : refused) {
    auto engine = std::make_unique<EndpointEngine>();
    G2nPolicy p = scope_policy();
    c.change(p);
    EXPECT_EQ(g2n_publish(*engine, p, kNow), kInvalid) << c.name;
  }

  auto engine = std::make_unique<EndpointEngine>();
  ASSERT_EQ(g2n_publish(*engine, scope_policy(kScope, kNow + 30000), kNow), G2_OK);
  EXPECT_EQ(g2n_publish(*engine, scope_policy(), kNow), G2_CONFLICT);  // the same scope
  // The same application for IPv6 with the same identities is its twin.
  G2nPolicy v6 = scope_policy(kScope + 1);
  v6.window.listening_family = 6;
  v6.window.listening_local = Address{};
  v6.window.listening_local[15] = 1;
  v6.window.ingress_address = Address{0x20, 0x01, 0x48, 0x60};
  v6.default_target.tuple.family = 6;
  v6.default_target.tuple.remote = v6.window.ingress_address;
  G2nPolicy other_account = v6;
  other_account.window.account[0] ^= 1;
  EXPECT_EQ(g2n_publish(*engine, other_account, kNow), G2_CONFLICT);
  G2nPolicy same_family = scope_policy(kScope + 1);
  EXPECT_EQ(g2n_publish(*engine, same_family, kNow), G2_CONFLICT);
  EXPECT_EQ(g2n_publish(*engine, v6, kNow), G2_OK);

  // Refresh: the current sequence, the owner, a later end no more than 30 s ahead.
  EXPECT_EQ(g2n_refresh_grant(*engine, kScope, 2, kOwner.process, kOwner.file, kNow + 100,
                              kNow + 20000),
            G2_NOT_VERIFIED);
  EXPECT_EQ(g2n_refresh_grant(*engine, kScope, 1, kOwner.process, kOwner.file, kNow + 100,
                              kNow + 30200),
            G2_NOT_VERIFIED);  // more than 30 s ahead
  EXPECT_EQ(g2n_refresh_grant(*engine, kScope + 1, 1, kOwner.process, 0, kNow + 100,
                              kNow + 25000),
            G2_NOT_VERIFIED);
  ASSERT_EQ(g2n_refresh_grant(*engine, kScope + 1, 1, kOwner.process, kOwner.file, kNow + 100,
                              kNow + 25000),
            G2_OK);
  const G2nPolicy* live = g2n_live_grant(*engine, kScope + 1, kNow + 24999);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->grant_sequence, 2u);
  EXPECT_EQ(g2n_live_grant(*engine, kScope + 1, kNow + 25000), nullptr);

  // Revocation ends the grant; degradation refuses everything after it.
  g2n_revoke_scope(*engine, kScope);
  EXPECT_EQ(g2n_live_grant(*engine, kScope, kNow + 1), nullptr);
  g2n_degrade(*engine);
  EXPECT_EQ(g2n_live_grant(*engine, kScope + 1, kNow + 1), nullptr);
  EXPECT_EQ(g2n_publish(*engine, scope_policy(kScope + 5), kNow), kInvalid);
}

TEST(EndpointEngine, PolicyBytesAreTheWindowItWasReadFrom) {
  G2nPolicy p = scope_policy();
  const Bytes bytes = g2n_policy_bytes(p);
  ASSERT_EQ(bytes.size(), kEpw1Bytes);
  const auto again = g2c_policy_data(bytes);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(g2n_policy_bytes(*again), bytes);
  EXPECT_EQ(again->default_target.tuple.remote, v4(8, 8, 4, 4));
  EXPECT_EQ(again->default_target.tuple.remote_port, 443);
  Bytes reserved = bytes;
  reserved[299] = 1;
  EXPECT_FALSE(g2c_policy_data(reserved).ok());
  Bytes tail = bytes;
  tail[335] = 1;
  EXPECT_FALSE(g2c_policy_data(tail).ok());
}

TEST(EndpointEngine, AddressRules) {
  Address mapped{};
  mapped[10] = 0xFF;
  mapped[11] = 0xFF;
  mapped[12] = 8;
  Address link_local{0xFE, 0x80};
  Address v6_loopback{};
  v6_loopback[15] = 1;
  EXPECT_TRUE(g2n_unicast(4, v4(127, 0, 0, 1)));
  EXPECT_FALSE(g2n_unicast(4, v4(224, 0, 0, 1)));
  EXPECT_FALSE(g2n_unicast(6, mapped));
  EXPECT_FALSE(g2n_unicast(6, link_local));
  EXPECT_TRUE(g2n_unicast(6, v6_loopback));
  EXPECT_TRUE(g2n_loopback(6, v6_loopback));
  EXPECT_FALSE(g2n_loopback(23, v6_loopback));
  EXPECT_TRUE(g2n_loopback_any(23, v6_loopback));
  EXPECT_FALSE(g2n_public(4, v4(10, 0, 0, 1)));
  EXPECT_TRUE(g2n_public(4, v4(8, 8, 8, 8)));
}

}  // namespace
}  // namespace quorvan::driver
