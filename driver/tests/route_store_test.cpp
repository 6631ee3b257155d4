#include "route_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/security/crypto.hpp"
#include "route_publication_seal.hpp"
#include "support/store_scope.hpp"

namespace quorvan::driver {
namespace {

using namespace result;

using store_scope::b32;
using store_scope::body;
using store_scope::descriptor;
using store_scope::id16;
using store_scope::kListenerPort;
using store_scope::kLoopback;
using store_scope::tuple;
using store_scope::utf16;
using store_scope::v4;

constexpr std::uint64_t kNow = 100000;
constexpr std::uint64_t kProcess = 7001;
constexpr std::uint64_t kFile = 7002;
const Requester kOwner{kProcess, kFile};

struct Store : ::testing::Test {
  std::unique_ptr<RouteStore> store = RouteStore::create();

  std::uint64_t claim(const StorePrepare& b) {
    const std::uint64_t sequence = store_scope::claim_listener(*store, b);
    EXPECT_NE(sequence, 0u);
    return sequence;
  }
  PublicationProof proof(StoreRow* row, std::uint64_t sequence) {
    return PublicationProof{g2b_verified_seal(), store.get(), row, row->id, 1, sequence};
  }
  std::uint32_t publish(const StorePrepare& b) {
    return store_scope::publish_scope(*store, b, kProcess, kFile, kNow);
  }
  std::uint32_t read(std::uint64_t scope, StoreRead& r) {
    return store->read_acquire(scope, id16(1), id16(2), r);
  }
};

TEST_F(Store, APreparedRowIsAdmittedOnlyByASealedProof) {
  const StorePrepare b = body(1);
  StoreRow* row = nullptr;
  ASSERT_EQ(store->prepare(b, kProcess, kFile, row), G2_OK);
  ASSERT_NE(row, nullptr);
  // The store hashed the application, descriptor and canonical policy itself.
  EXPECT_EQ(row->body.policy.window.app, platform::sha256(b.game_app));
  G2nPolicy canonical = b.policy;
  EXPECT_EQ(row->body.policy.policy_digest, platform::sha256(g2n_policy_bytes(canonical)));
  StoreRow* twin = nullptr;
  EXPECT_EQ(store->prepare(body(1, "other.exe"), kProcess, kFile, twin), G2_CONFLICT);
  EXPECT_EQ(store->prepare(body(2), kProcess, kFile, twin), G2_CONFLICT);  // same game

  const std::uint64_t sequence = claim(b);
  StoreRead r;
  EXPECT_EQ(read(1, r), G2_NOT_FOUND);
  // A look-alike seal withdraws the row.
  const PublicationSeal forged;
  PublicationProof forged_proof = proof(row, sequence);
  forged_proof.seal = &forged;
  EXPECT_EQ(store->publish_verified(row, forged_proof, kNow), G2_NOT_VERIFIED);
  EXPECT_EQ(store->publish_verified(row, proof(row, sequence), kNow), G2_NOT_FOUND);
  EXPECT_EQ(read(1, r), G2_NOT_FOUND);

  // Prepared again, a proof of the wrong resource sequence fails too; the right one admits.
  ASSERT_EQ(store->prepare(b, kProcess, kFile, row), G2_OK);
  EXPECT_EQ(store->publish_verified(row, proof(row, sequence + 1), kNow), G2_NOT_VERIFIED);
  ASSERT_EQ(store->prepare(b, kProcess, kFile, row), G2_OK);
  ASSERT_EQ(store->publish_verified(row, proof(row, sequence), kNow), G2_OK);
  EXPECT_EQ(store->published_count(), 1u);

  ASSERT_EQ(read(1, r), G2_OK);
  EXPECT_TRUE(store->live(r, kNow + 1));
  EXPECT_FALSE(store->live(r, kNow + 20000));
  std::uint64_t a = 0, s = 0;
  std::uint32_t remaining = 0;
  EXPECT_EQ(store->read_grant(r, Requester{kProcess, 1}, kNow + 1, a, s, remaining),
            G2_NOT_VERIFIED);
  ASSERT_EQ(store->read_grant(r, kOwner, kNow + 1, a, s, remaining), G2_OK);
  EXPECT_EQ(a, 12u);
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(remaining, 19999u);
  StoreRead wrong;
  EXPECT_EQ(store->read_acquire(1, id16(9), id16(2), wrong), G2_NOT_VERIFIED);
  RouteStore::read_release(r);

  // A published scope is never prepared again, even once retired and drained.
  ASSERT_EQ(store->retire_scope(1), G2_OK);
  store->mark_drained(1);
  EXPECT_EQ(store->prepare(b, kProcess, kFile, row), G2_CONFLICT);
}

TEST_F(Store, FencesDegradationAndRetirement) {
  ASSERT_EQ(publish(body(1)), G2_OK);
  ASSERT_EQ(publish(body(2, "second.exe")), G2_OK);
  StoreRead r;
  ASSERT_EQ(read(1, r), G2_OK);
  store->native_fence(1, 0);
  StoreRead again;
  EXPECT_EQ(read(1, again), G2_NOT_VERIFIED);  // published, un-admitted
  EXPECT_EQ(read(77, again), G2_NOT_FOUND);

  // Retirement withdraws the row; while the old reservation holds it, the scope drains.
  EXPECT_EQ(store->retire_scope(1), G2_OK);
  EXPECT_FALSE(store->live(r, kNow + 1));
  EXPECT_EQ(store->retire_scope(1), G2B_DRAIN_PENDING);
  RouteStore::read_release(r);
  EXPECT_EQ(store->retire_scope(1), G2_OK);

  ASSERT_EQ(read(2, r), G2_OK);
  EXPECT_TRUE(store->live(r, kNow + 1));
  store->degrade();
  EXPECT_FALSE(store->live(r, kNow + 1));
  EXPECT_EQ(read(2, again), G2_NOT_VERIFIED);
  EXPECT_EQ(read(3, again), G2_NOT_FOUND);
  RouteStore::read_release(r);
  StoreRow* row = nullptr;
  EXPECT_EQ(store->prepare(body(3, "third.exe"), kProcess, kFile, row), kExpired);
}

TEST_F(Store, TheSixtyFifthPublicationIsRefused) {
  for (std::uint64_t scope = 1; scope <= G2N_SCOPES; ++scope) {
    ASSERT_EQ(publish(body(scope, "game" + std::to_string(scope))), G2_OK) << scope;
  }
  StoreRow* row = nullptr;
  EXPECT_EQ(store->prepare(body(100, "more.exe"), kProcess, kFile, row), G2_LIMIT);
  ASSERT_EQ(store->retire_scope(1), G2_OK);
  ASSERT_EQ(store->prepare(body(100, "more.exe"), kProcess, kFile, row), G2_OK);
  // Every fence of the store is taken too; the count of publications refuses first.
  EXPECT_EQ(store->bind_fence(100, 3100, 14, 1), G2_LIMIT);
  EXPECT_EQ(store->publish_verified(row, proof(row, 1), kNow), G2_LIMIT);
}

TEST_F(Store, ShapesOfBodiesAndDescriptors) {
  EXPECT_TRUE(g2b_valid_prepare(body(1)));
  struct Case {
    const char* name;
    void (*change)(StorePrepare&);
  };
  const Case cases[] = {
      {"no proxy binding", [](StorePrepare& b) { b.filters.pop_back(); }},
      {"odd application id", [](StorePrepare& b) { b.game_app.push_back(0); }},
      {"application id without its end", [](StorePrepare& b) { b.game_app[b.game_app.size() - 1] = 1; }},
      {"wrong application role", [](StorePrepare& b) { b.filters[0].application_role = 2; }},
      {"binding of another filter id", [](StorePrepare& b) { b.filters[1].native_filter_id = 9; }},
      {"binding of another family", [](StorePrepare& b) { b.filters[2].family = 6; }},
      {"twice the same role", [](StorePrepare& b) { b.filters.push_back(b.filters[1]); }},
      {"zero condition digest", [](StorePrepare& b) { b.filters[3].condition_digest = {}; }},
      {"another version", [](StorePrepare& b) { b.version = 2; }},
  };
  for (const Case& c : cases) {
    StorePrepare b = body(1);
    c.change(b);
    EXPECT_FALSE(g2b_valid_prepare(b)) << c.name;
  }
  EXPECT_TRUE(g2b_sd(descriptor(1001)));
  Bytes wide = descriptor(1001);
  wide[2] = 0x00;
  EXPECT_FALSE(g2b_sd(wide));
  Bytes two_aces = descriptor(1001);
  two_aces[24] = 2;
  EXPECT_FALSE(g2b_sd(two_aces));
  Bytes long_sid = descriptor(1001);
  long_sid[37] = 2;
  EXPECT_FALSE(g2b_sd(long_sid));

  Bytes32 out = b32(1);
  EXPECT_EQ(g2n_sha256(Bytes(4097, 1), out), kInvalid);
  EXPECT_EQ(out, Bytes32{});
  out = b32(1);
  {
    platform::kernel::IrqlRaise dispatch(platform::kernel::Irql::dispatch);
    EXPECT_EQ(g2n_sha256(Bytes(16, 1), out), G2_NOT_VERIFIED);
  }
  EXPECT_EQ(out, Bytes32{});
  EXPECT_EQ(g2n_sha256(Bytes(16, 1), out), G2_OK);
  EXPECT_EQ(out, platform::sha256(Bytes(16, 1)));
}

// The classify side feeds the engine through the store: the listener's accept, the outbound
// socket's bind, the game's redirected connect and the relay leg, then the service redeems,
// queries and renews through its read of the scope.
TEST_F(Store, AuthorizedLegsCarryARedemptionThroughTheReadGates) {
  const StorePrepare b = body(1);
  ASSERT_EQ(publish(b), G2_OK);
  const G2nPolicy& p = b.policy;
  constexpr std::uint64_t kGame = 50, kProxy = 60, kPeer = 61, kRelay = 62;
  constexpr std::uint16_t kGamePort = 50001, kOutboundPort = 50100;

  std::array<std::uint8_t, kEpc1Bytes> candidate{};
  NativeTuple connect = tuple({}, 0, v4(8, 8, 8, 8), 27015);
  ASSERT_EQ(store->with_engine([&](EndpointEngine& e) {
    return g2n_issue_candidate(e, 1, kGame, connect, id16(40), kNow, candidate);
  }),
            G2_OK);

  const auto facts = [&](std::uint32_t role, NativeTuple t, std::uint64_t endpoint,
                         const Bytes& app) {
    AuthorizeFacts f;
    f.layer = 100 + role;
    f.callout_id = 200 + role;
    f.role = role;
    f.tuple = t;
    f.app_id = app;
    f.endpoint = endpoint;
    f.now = kNow + 1;
    return f;
  };
  AuthorizeFacts game = facts(1, tuple(kLoopback, kGamePort, kLoopback, kListenerPort), kGame,
                              b.game_app);
  game.original_destination = v4(8, 8, 8, 8);
  game.original_port = 27015;
  game.redirect_pid = 900;
  const Authorized game_leg = store->authorize(p.original_auth_filter, game);
  EXPECT_TRUE(game_leg.matched);
  EXPECT_EQ(game_leg.status, G2_OK);

  AuthorizeFacts accept =
      facts(2, tuple(kLoopback, kListenerPort, kLoopback, kGamePort), kProxy, b.service_app);
  accept.parent_endpoint = p.window.listener_endpoint;
  EXPECT_EQ(store->authorize(p.accept_filter, accept).status, G2_OK);
  EXPECT_EQ(store->authorize(p.resource_filter,
                             facts(3, tuple({}, kOutboundPort, {}, 0), kPeer, b.service_app))
                .status,
            G2_OK);
  // A filter nobody holds is left alone.
  EXPECT_FALSE(store->authorize(4242, accept).matched);

  StoreRead r;
  ASSERT_EQ(read(1, r), G2_OK);
  Erq1 redemption;
  redemption.request_id = 9;
  redemption.candidate = candidate;
  redemption.proxy_endpoint = kProxy;
  redemption.peer_endpoint = kPeer;
  redemption.redemption_value_a = id16(70);
  redemption.redemption_value_b = id16(71);
  redemption.redemption_value_c = p.window.listener_nonce;
  redemption.ingress_remote = p.window.ingress_address;
  redemption.ingress_remote_port = p.window.ingress_port;
  redemption.family = 4;
  redemption.proxy_local = kLoopback;
  redemption.proxy_local_port = kListenerPort;
  redemption.proxy_remote = kLoopback;
  redemption.proxy_remote_port = kGamePort;
  std::array<std::uint8_t, kEra1Bytes> reply{};
  EXPECT_EQ(store->read_redeem(r, encode(redemption), Requester{1, 2}, kNow + 2, 10000, reply),
            G2_NOT_VERIFIED);
  ASSERT_EQ(store->read_redeem(r, encode(redemption), kOwner, kNow + 2, 10000, reply), G2_OK);
  const auto era = decode_era1(reply);
  ASSERT_TRUE(era.ok()) << era.error().message;
  EXPECT_EQ(era->remaining_ms, 10000u);
  EXPECT_EQ(era->renewal, 1u);

  // The relay leg binds through its proxy filter; then a query and a renewal answer.
  const Authorized relay = store->authorize(
      p.proxy_filter, facts(4, tuple(v4(192, 168, 1, 9), kOutboundPort, v4(8, 8, 4, 4), 443),
                            kRelay, b.service_app));
  EXPECT_TRUE(relay.matched);
  EXPECT_EQ(relay.status, G2_OK);
  LeaseRecord query{LeaseRecordKind::query, 10, era->receipt, 1, kProxy, kPeer};
  ASSERT_EQ(store->read_lease(r, encode(query), kOwner, kNow + 1002, reply), G2_OK);
  EXPECT_EQ(decode_era1(reply)->remaining_ms, 9000u);
  LeaseRecord renewal{LeaseRecordKind::renewal, 11, era->receipt, 1, kProxy, kPeer};
  ASSERT_EQ(store->read_renew(r, encode(renewal), kOwner, kNow + 3000, reply), G2_OK);
  EXPECT_EQ(decode_era1(reply)->renewal, 2u);
  EXPECT_EQ(decode_era1(reply)->remaining_ms, 10000u);
  LeaseRecord other_peer{LeaseRecordKind::query, 12, era->receipt, 2, kProxy, kPeer + 5};
  EXPECT_EQ(store->read_lease(r, encode(other_peer), kOwner, kNow + 3001, reply),
            G2_NOT_VERIFIED);
  EXPECT_EQ(reply, (std::array<std::uint8_t, kEra1Bytes>{}));

  // The game leg seen with another application id closes what its endpoint holds.
  AuthorizeFacts forged = game;
  forged.app_id = utf16("other.exe");
  EXPECT_EQ(store->authorize(p.original_auth_filter, forged).status, G2_NOT_VERIFIED);
  LeaseRecord after{LeaseRecordKind::query, 13, era->receipt, 2, kProxy, kPeer};
  EXPECT_EQ(store->read_lease(r, encode(after), kOwner, kNow + 3002, reply), G2_NOT_VERIFIED);
  RouteStore::read_release(r);

  // A service binding seen another way degrades the whole store.
  AuthorizeFacts wrong_layer = accept;
  wrong_layer.layer = 1;
  EXPECT_EQ(store->authorize(p.accept_filter, wrong_layer).status, G2_NOT_VERIFIED);
  EXPECT_TRUE(store->stopped());
  EXPECT_EQ(read(1, r), G2_NOT_VERIFIED);
}

}  // namespace
}  // namespace quorvan::driver
