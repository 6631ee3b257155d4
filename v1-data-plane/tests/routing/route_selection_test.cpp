#include "v1_data_plane/routing/route_selection.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "route_set_fixture.hpp"
#include "testing/required.hpp"

namespace quorvan::v1_data_plane::routing {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

api_types::SocketAddress endpoint(std::uint8_t host, std::uint16_t port = 443) {
  return api_types::SocketAddress::ipv4({93, 184, 216, host}, port);  // public: routable
}

DestinationTarget target(const std::string& exit, std::uint8_t n, bool udp = true) {
  DestinationTarget t;
  t.exit_relay_id = exit;
  if (udp) t.udp_route_id = "u" + exit;
  t.physical_exit_id[0] = n;
  t.ingress = api_types::SocketAddress::ipv4({198, 51, 100, n}, 443);
  return t;
}

struct Router {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RouteSelectionRouter router;
  explicit Router(std::vector<DestinationTarget> targets = {target("a", 1), target("b", 2),
                                                            target("c", 3, false)},
                  RoutingInputs tcp = {"", {{"a", "r", 20}, {"b", "r", 30}, {"c", "r", 40}}, {}}) {
    auto plan = build_destination_plan("game", std::move(tcp), std::move(targets), clock->now(), {});
    quorvan::testing::required(plan);
    router.plan = *plan;
    router.clock = clock;
    router.state = route_selection_for_plan(*router.plan, clock);
    identity.family = 4;
    identity.listener_address = {127, 0, 0, 1};
    identity.listener_port = 40000;
    for (std::size_t i = 0; i < identity.ids.size(); ++i) identity.ids[i].fill(std::uint8_t(i + 1));
    identity.values = {7, 8, 9};
    identity.listener_endpoint = 10;
    identity.compartment = 1;
    set_candidate_identity(router, identity);
  }
  CandidateIdentity identity;  // the router's listener's
  RouteSelectionState& state() { return router.state; }
  base::Result<std::string> choose(std::uint8_t protocol, std::uint64_t key,
                                   const api_types::SocketAddress& to, bool fresh = true) {
    return choose_endpoint_exit(router.state, protocol, EndpointKey{key, 1}, to, fresh,
                                clock->now());
  }
};

std::string outcome(const base::Result<std::string>& r) {
  return r ? *r : "error: " + r.error().message;
}

TEST(EndpointExitChoice, RefusesInvalidEndpointsAndDestinations) {
  Router r;
  EXPECT_EQ(outcome(choose_endpoint_exit(r.state(), 6, {0, 1}, endpoint(5), true, r.clock->now())),
            "error: destination owner stopped/invalid");
  EXPECT_EQ(outcome(choose_endpoint_exit(r.state(), 6, {1, 0}, endpoint(5), true, r.clock->now())),
            "error: destination owner stopped/invalid");
  EXPECT_EQ(outcome(r.choose(6, 1, endpoint(5, 25))), "error: destination owner stopped/invalid");
  EXPECT_EQ(outcome(r.choose(17, 1, api_types::SocketAddress::ipv4({10, 0, 0, 1}, 443))),
            "error: destination owner stopped/invalid");
  r.state().stopped = true;
  EXPECT_EQ(outcome(r.choose(6, 1, endpoint(5))), "error: destination owner stopped/invalid");
}

TEST(EndpointExitChoice, ATcpEndpointKeepsItsExitEvenOnAStalePlan) {
  Router r;
  EXPECT_EQ(outcome(r.choose(6, 1, endpoint(5))), "a");  // quickest configured exit
  EXPECT_EQ(outcome(r.choose(6, 1, endpoint(5), false)), "a");
  EXPECT_EQ(outcome(r.choose(6, 1, endpoint(5, 444))), "error: TCP endpoint destination changed");
  EXPECT_EQ(outcome(r.choose(6, 2, endpoint(6), false)),
            "error: destination plan stale; new endpoint refused");
  // The destination keeps its exit for new endpoints too.
  r.state().tcp_affinity.exact_keys[endpoint(7).ip] = "c";
  EXPECT_EQ(outcome(r.choose(6, 3, endpoint(7))), "c");
  // Other protocols are chosen like TCP but leave no history.
  EXPECT_EQ(outcome(r.choose(1, 4, endpoint(8))), "a");
  EXPECT_EQ(r.state().endpoint_history.size(), 2u);
}

TEST(EndpointExitChoice, TheHistoryLimitComesBeforeTheStalenessTest) {
  Router r;
  for (std::uint64_t k = 1; k <= 256; ++k) {
    ASSERT_TRUE(r.choose(6, k, endpoint(static_cast<std::uint8_t>(k % 200 + 1))).ok()) << k;
  }
  EXPECT_EQ(outcome(r.choose(6, 257, endpoint(9), false)),
            "error: destination endpoint history capacity");
  EXPECT_EQ(outcome(r.choose(6, 256, endpoint(57))), "a");  // known endpoints still answer
}

// The bound is on endpoints alive at once: a game that opens thousands of connections one after
// another, each forgotten when it ends, is never refused.
TEST(EndpointExitChoice, EndedEndpointsFreeTheirPlaceInTheHistory) {
  Router r;
  for (std::uint64_t k = 1; k <= 2000; ++k) {
    ASSERT_EQ(outcome(r.choose(6, k, endpoint(static_cast<std::uint8_t>(k % 200 + 1)))), "a") << k;
    forget_tcp_endpoint(r.router, EndpointKey{k, 1});
  }
  EXPECT_TRUE(r.state().endpoint_history.empty());
}

TEST(EndpointExitChoice, UdpSamplesSwitchOnlyBeyondTheHysteresis) {
  struct Case {
    std::uint32_t affine_ms, best_ms;
    const char* expected;
  };
  const Case cases[] = {{40, 35, "b"}, {200, 180, "a"}, {200, 188, "b"}};
  for (const Case& c : cases) {
    Router r;
    r.state().udp_affinity.exact_keys[endpoint(5).ip] = "b";
    r.state().destination_samples[endpoint(5).ip] =
        DestinationSample{{{"a", c.best_ms}, {"b", c.affine_ms}}, r.clock->now() + 10s};
    EXPECT_EQ(outcome(r.choose(17, 1, endpoint(5))), c.expected) << c.affine_ms;
    EXPECT_EQ(r.state().udp_affinity.exact_keys.at(endpoint(5).ip), c.expected);
  }
  // Expired samples, or samples without the affine exit, decide nothing.
  Router r;
  r.state().udp_affinity.exact_keys[endpoint(5).ip] = "b";
  r.state().destination_samples[endpoint(5).ip] =
      DestinationSample{{{"a", 1}, {"c", 2}}, r.clock->now() + 10s};
  EXPECT_EQ(outcome(r.choose(17, 1, endpoint(5))), "b");
  r.state().destination_samples[endpoint(5).ip] =
      DestinationSample{{{"a", 1}, {"b", 200}}, r.clock->now()};
  EXPECT_EQ(outcome(r.choose(17, 1, endpoint(5))), "b");
}

TEST(EndpointExitChoice, ANewUdpDestinationSeedsTheTcpAffinityAndAvoidsRetiredExits) {
  Router r;
  r.state().retired_exits["a"] = r.clock->now() + 60s;
  EXPECT_EQ(outcome(r.choose(17, 1, endpoint(5))), "b");
  EXPECT_EQ(r.state().tcp_affinity.exact_keys.at(endpoint(5).ip), "b");
  // A TCP assignment to a retired exit is not followed.
  r.state().tcp_affinity.exact_keys[endpoint(6).ip] = "a";
  EXPECT_EQ(outcome(r.choose(17, 1, endpoint(6))), "b");
  EXPECT_EQ(r.state().tcp_affinity.exact_keys.at(endpoint(6).ip), "a");
}

TEST(EndpointExitChoice, AFullAffinityTableStillAnswersButRemembersNothing) {
  Router r;
  for (std::uint8_t i = 0; i < 128; ++i) {
    r.state().udp_affinity.exact_keys[api_types::IpAddress::ipv4({198, 18, 0, i})] = "b";
    r.state().tcp_affinity.exact_keys[api_types::IpAddress::ipv4({198, 18, 0, i})] = "b";
  }
  EXPECT_EQ(outcome(r.choose(17, 1, endpoint(5))), "a");
  EXPECT_FALSE(r.state().udp_affinity.exact_keys.contains(endpoint(5).ip));
  EXPECT_EQ(outcome(r.choose(6, 1, endpoint(6))), "a");
  EXPECT_FALSE(r.state().tcp_affinity.exact_keys.contains(endpoint(6).ip));
}

TEST(TcpTarget, FreshForExactlyFortyFiveSeconds) {
  struct Case {
    std::chrono::nanoseconds age;
    const char* expected;
  };
  const Case cases[] = {{45s, "a"}, {45s + 1ms, "error: destination plan stale; new endpoint refused"}};
  for (const Case& c : cases) {
    Router r;
    r.clock->advance(c.age);
    auto chosen = choose_tcp_target(r.router, r.identity, {1, 1}, endpoint(5));
    EXPECT_EQ(chosen ? chosen->exit_relay_id : "error: " + chosen.error().message, c.expected);
  }
}

// A candidate that differs from the router's listener in any one identity field is refused
// before the router chooses or remembers anything; so is every candidate of a router that has
// no listener yet.
TEST(TcpTarget, OnlyACandidateOfTheRoutersListenerIsGivenATarget) {
  const std::vector<std::pair<const char*, std::function<void(CandidateIdentity&)>>> changes = {
      {"family", [](CandidateIdentity& c) { c.family = 6; }},
      {"listener address", [](CandidateIdentity& c) { c.listener_address[3] = 2; }},
      {"listener port", [](CandidateIdentity& c) { ++c.listener_port; }},
      {"driver", [](CandidateIdentity& c) { c.ids[0][15] ^= 1; }},
      {"service", [](CandidateIdentity& c) { c.ids[1][0] ^= 1; }},
      {"window digest, first half", [](CandidateIdentity& c) { c.ids[2][7] ^= 1; }},
      {"window digest, second half", [](CandidateIdentity& c) { c.ids[3][8] ^= 1; }},
      {"scope", [](CandidateIdentity& c) { ++c.values[0]; }},
      {"policy", [](CandidateIdentity& c) { ++c.values[1]; }},
      {"listener", [](CandidateIdentity& c) { ++c.values[2]; }},
      {"listener endpoint", [](CandidateIdentity& c) { ++c.listener_endpoint; }},
      {"compartment", [](CandidateIdentity& c) { ++c.compartment; }},
  };
  for (const auto& [name, change] : changes) {
    Router r;
    auto candidate = r.identity;
    change(candidate);
    auto chosen = choose_tcp_target(r.router, candidate, {1, 1}, endpoint(5));
    EXPECT_EQ(chosen ? chosen->exit_relay_id : chosen.error().message,
              "candidate does not belong to live game router")
        << name;
    EXPECT_TRUE(r.state().endpoint_history.empty()) << name;
    EXPECT_TRUE(r.state().tcp_affinity.exact_keys.empty()) << name;
  }
  Router unbound;
  unbound.router.identity.reset();
  auto refused = choose_tcp_target(unbound.router, unbound.identity, {1, 1}, endpoint(5));
  EXPECT_EQ(refused ? refused->exit_relay_id : refused.error().message,
            "candidate does not belong to live game router");
  Router r;
  auto chosen = choose_tcp_target(r.router, r.identity, {1, 1}, endpoint(5));
  EXPECT_EQ(chosen ? chosen->exit_relay_id : chosen.error().message, "a");
}

TEST(TcpTarget, PlanUpdatesReachTheIndexes) {
  Router r;
  auto status = apply_destination_update(
      *r.router.plan,
      {"game",
       {{"game", "b", "ub", "198.51.100.2", 5}, {"game", "a", "ua", "198.51.100.1", 50}},
       {},
       {}},
      r.clock->now(), 0);
  ASSERT_TRUE(status.ok()) << status.error().message;
  auto chosen = choose_tcp_target(r.router, r.identity, {1, 1}, endpoint(5));
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->exit_relay_id, "b");
  EXPECT_EQ(chosen->ingress, r.router.plan->targets.at("b").ingress);
}

TEST(ExitFeedback, RetirementDropsUdpAffinitiesUntilCleared) {
  Router r;
  r.state().udp_affinity.exact_keys[endpoint(5).ip] = "a";
  r.state().udp_affinity.exact_keys[endpoint(6).ip] = "b";
  retire_udp_exit(r.router, "a");
  EXPECT_TRUE(is_udp_exit_retired(r.router, "a"));
  EXPECT_FALSE(r.state().udp_affinity.exact_keys.contains(endpoint(5).ip));
  EXPECT_TRUE(r.state().udp_affinity.exact_keys.contains(endpoint(6).ip));
  EXPECT_FALSE(exit_available(r.state().udp_index, "a", r.clock->now()));
  r.clock->advance(61s);
  EXPECT_TRUE(is_udp_exit_retired(r.router, "a"));
  clear_udp_exit_retirement(r.router, "a");
  EXPECT_FALSE(is_udp_exit_retired(r.router, "a"));
  retire_udp_exit(r.router, "zz");  // not a target of the plan
  EXPECT_FALSE(is_udp_exit_retired(r.router, "zz"));

  r.state().tcp_affinity.exact_keys[endpoint(5).ip] = "a";
  report_tcp_exit_outcome(r.router, "a", false);
  EXPECT_FALSE(r.state().tcp_affinity.exact_keys.contains(endpoint(5).ip));
  EXPECT_FALSE(exit_available(r.state().tcp_index, "a", r.clock->now()));
  report_tcp_exit_outcome(r.router, "a", true);
  EXPECT_TRUE(exit_available(r.state().tcp_index, "a", r.clock->now()));
}

TEST(ExitFeedback, SamplingNeedsTwoUdpExitsAndLivesByWhatItNames) {
  Router r;
  const auto d = endpoint(5).ip;
  EXPECT_FALSE(begin_destination_sample(r.router, *api_types::parse_ip_address("2001:db8::1")));
  auto candidates = begin_destination_sample(r.router, d);
  ASSERT_TRUE(candidates);
  EXPECT_EQ(candidates->size(), 2u);  // c has no UDP route
  Router single({target("a", 1), target("b", 2, false)},
                {"", {{"a", "r", 20}, {"b", "r", 30}}, {}});
  EXPECT_FALSE(begin_destination_sample(single.router, d));

  struct Case {
    std::vector<SampleResult> results;
    std::optional<std::string> affine;
    std::chrono::seconds life;
  };
  const Case cases[] = {
      {{{"a", 10}}, std::nullopt, 12s},
      {{{"a", 10}, {"b", 12}}, std::nullopt, 90s},
      {{{"a", 10}, {"b", 12}}, "b", 90s},
      {{{"a", 10}, {"b", 12}}, "c", 12s},
  };
  for (const Case& c : cases) {
    Router s;
    if (c.affine) s.state().udp_affinity.exact_keys[d] = *c.affine;
    record_destination_sample(s.router, d, c.results);
    EXPECT_EQ(s.state().destination_samples.at(d).expires_at, s.clock->now() + c.life);
    EXPECT_FALSE(begin_destination_sample(s.router, d));  // unexpired
  }
}

TEST(ExitFeedback, NoteUdpExitSeedsBothAffinitiesUnlessRetired) {
  Router r;
  ASSERT_TRUE(note_udp_destination_exit(r.state(), endpoint(5), "b", r.clock->now()).ok());
  EXPECT_EQ(r.state().udp_affinity.exact_keys.at(endpoint(5).ip), "b");
  EXPECT_EQ(r.state().tcp_affinity.exact_keys.at(endpoint(5).ip), "b");
  r.state().retired_exits["a"] = r.clock->now();
  ASSERT_TRUE(note_udp_destination_exit(r.state(), endpoint(6), "a", r.clock->now()).ok());
  EXPECT_FALSE(r.state().udp_affinity.exact_keys.contains(endpoint(6).ip));
  EXPECT_FALSE(note_udp_destination_exit(r.state(), endpoint(7, 25), "a", r.clock->now()).ok());
}

TEST(ExitFeedback, ASampleSessionFeedsBothIndexesAndPublishesTheTcpEvidence) {
  Router r;
  auto session = std::make_shared<testing::FakeSession>();
  const auto d = endpoint(5).ip;
  session->observations = {{30, d, 0}, {28, d, 1}};
  session->status.paths = {{"standby", 5.0, {"x", "a"}}, {"primary", 12.0, {"x", "a"}}};
  EXPECT_EQ(record_sample_session(r.router, "a", "game", {"x", "b"}, *session).error().message,
            "sample session game/exit mismatch");
  EXPECT_EQ(record_sample_session(r.router, "a", "other", {"x", "a"}, *session).error().message,
            "sample session game/exit mismatch");
  EXPECT_EQ(session->observations.size(), 2u);  // nothing recorded
  ASSERT_TRUE(record_sample_session(r.router, "a", "game", {"x", "a"}, *session).ok());
  for (const RoutingIndex* index : {&r.state().tcp_index, &r.state().udp_index}) {
    const PrefixEvidence* evidence = find_prefix_evidence(index->evidence, d);
    ASSERT_NE(evidence, nullptr);
    EXPECT_EQ(evidence->via.at("a").count, 2u);
    EXPECT_TRUE(evidence->via.at("a").response_timing);
  }
  EXPECT_EQ(client_to_exit_ms(r.state().udp_index, "a"), 12.0F);
  EXPECT_EQ(r.router.plan->evidence->store, r.state().tcp_index.evidence);
  session->status.paths.clear();
  ASSERT_TRUE(record_sample_session(r.router, "a", "game", {"x", "a"}, *session).ok());
  EXPECT_EQ(client_to_exit_ms(r.state().udp_index, "a"), 20.0F);  // the measurement is gone
  r.state().stopped = true;
  EXPECT_EQ(record_sample_session(r.router, "a", "game", {"x", "a"}, *session).error().message,
            "router stopped");
}

struct SessionEntry {
  bool open = true;
  std::optional<RouteInstant> marker;
};
using SessionTable = std::map<std::array<std::uint8_t, 16>, SessionEntry>;

std::vector<std::string> all_udp_candidates(const DestinationPlan& plan, const SessionTable& table,
                                            const std::set<std::string, std::less<>>& excluded) {
  std::vector<std::string> found;
  auto position = plan.targets.cbegin();
  auto is_open = [](const SessionEntry& e) { return e.open; };
  while (auto* t = find_udp_exit_candidate(position, plan.targets.cend(), excluded, table, is_open)) {
    found.push_back(t->exit_relay_id);
  }
  return found;
}

TEST(UdpExitCandidates, WalksTheTargetsInExitOrder) {
  Router r;
  SessionTable table;
  for (const auto& [exit, t] : r.router.plan->targets) table[t.physical_exit_id] = {};
  EXPECT_EQ(all_udp_candidates(*r.router.plan, table, {}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all_udp_candidates(*r.router.plan, table, {"A"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all_udp_candidates(*r.router.plan, table, {"a"}), (std::vector<std::string>{"b"}));
  table[r.router.plan->targets.at("a").physical_exit_id].marker = r.clock->now();
  table[r.router.plan->targets.at("b").physical_exit_id].open = false;
  EXPECT_TRUE(all_udp_candidates(*r.router.plan, table, {}).empty());
  Router no_udp({target("c", 3, false)}, {"", {{"c", "r", 40}}, {}});
  EXPECT_TRUE(all_udp_candidates(*no_udp.router.plan, table, {}).empty());
}

// A lease whose records are the ingress and the physical exit of the targets it published.
class FakeLease final : public NativePublication {
 public:
  std::optional<std::string> dead;
  bool v6 = false;
  std::uint32_t lease_compartment = 0;
  std::array<std::uint8_t, 16> default_exit{};
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<std::uint8_t> single;

  static std::vector<std::uint8_t> record_of(const DestinationTarget& t) {
    std::vector<std::uint8_t> r(t.ingress.ip.octets.begin(), t.ingress.ip.octets.end());
    r.insert(r.end(), t.physical_exit_id.begin(), t.physical_exit_id.end());
    return r;
  }
  base::Status check_live() const override {
    if (dead) return base::fail(*dead);
    return {};
  }
  bool listener_is_v6() const override { return v6; }
  std::uint32_t compartment() const override { return lease_compartment; }
  std::array<std::uint8_t, 16> default_physical_exit() const override { return default_exit; }
  std::vector<std::uint8_t> target_record(const DestinationTarget& t) const override {
    return record_of(t);
  }
  std::vector<std::vector<std::uint8_t>> published_records() const override { return records; }
  std::vector<std::uint8_t> single_record() const override { return single; }
  CandidateIdentity identity{4, {127, 0, 0, 1}, 4000, {}, {7, 8, 9}, 11, 0};
  base::Result<CandidateIdentity> router_identity() const override { return identity; }
};

TEST(NativePublicationCheck, TheDriversPublicationMustMatchThePlan) {
  using Mutation = std::function<void(Router&, FakeLease&)>;
  const struct {
    const char* name;
    Mutation mutate;
    const char* expected;
  } cases[] = {
      {"matching", [](Router&, FakeLease&) {}, "ok"},
      {"lease ended", [](Router&, FakeLease& l) { l.dead = "native endpoint lease expired"; },
       "native endpoint lease expired"},
      {"default elsewhere", [](Router&, FakeLease& l) { l.default_exit[0] = 9; },
       "native default absent from plan"},
      {"IPv6 listener", [](Router&, FakeLease& l) { l.v6 = true; },
       "target family/compartment mismatch"},
      {"other compartment", [](Router&, FakeLease& l) { l.lease_compartment = 4; },
       "target family/compartment mismatch"},
      {"one byte differs", [](Router&, FakeLease& l) { l.records[1].back() ^= 1; },
       "target absent from actual native publication"},
  };
  for (const auto& c : cases) {
    Router r;
    FakeLease lease;
    lease.default_exit = r.router.plan->targets.at("b").physical_exit_id;
    for (const auto& [exit, t] : r.router.plan->targets) lease.records.push_back(FakeLease::record_of(t));
    c.mutate(r, lease);
    auto setup = create_route_selection(*r.router.plan, lease, r.clock);
    EXPECT_EQ(setup ? "ok" : setup.error().message, c.expected) << c.name;
    if (!setup) continue;
    EXPECT_EQ(setup->identity, lease.identity);
    EXPECT_EQ(setup->state.udp_index.inputs, r.router.plan->inputs.udp_inputs);
    EXPECT_EQ(setup->state.tcp_index.inputs, r.router.plan->inputs.tcp_inputs);
    EXPECT_EQ(setup->state.tcp_affinity.mode, AffinityMode::per_destination);
  }
  // Without a list of published records the lease's single record is the one compared.
  Router single({target("a", 1)}, {"", {{"a", "r", 20}}, {}});
  FakeLease lease;
  lease.default_exit = single.router.plan->targets.at("a").physical_exit_id;
  lease.single = FakeLease::record_of(single.router.plan->targets.at("a"));
  EXPECT_TRUE(create_route_selection(*single.router.plan, lease, single.clock).ok());
  lease.single.back() ^= 1;
  EXPECT_FALSE(create_route_selection(*single.router.plan, lease, single.clock).ok());
}

TEST(NativePublicationCheck, OnlyTheFirstPublicationSetsUpTheRoutersState) {
  Router r;
  FakeLease lease;
  lease.default_exit = r.router.plan->targets.at("a").physical_exit_id;
  for (const auto& [exit, t] : r.router.plan->targets) lease.records.push_back(FakeLease::record_of(t));
  const auto to = endpoint(5);
  // What the router learnt before its first publication is replaced by the set-up.
  ASSERT_EQ(outcome(choose_router_exit(r.router, kProtocolTcp, {1, 1}, to, true)), "a");
  auto first = create_route_selection(*r.router.plan, lease, r.clock);
  ASSERT_TRUE(first.ok());
  take_route_selection(r.router, std::move(*first));
  EXPECT_TRUE(r.state().endpoint_history.empty());
  EXPECT_EQ(r.router.identity, lease.identity);

  // A later listener of the game brings its identity; the endpoints chosen so far stay.
  ASSERT_EQ(outcome(choose_router_exit(r.router, kProtocolTcp, {2, 1}, to, true)), "a");
  lease.identity.listener_port = 4001;
  auto second = create_route_selection(*r.router.plan, lease, r.clock);
  ASSERT_TRUE(second.ok());
  take_route_selection(r.router, std::move(*second));
  EXPECT_EQ(r.state().endpoint_history.size(), 1u);
  EXPECT_EQ(r.router.identity, lease.identity);

  // A stopped router stays stopped whatever publication comes.
  Router stopped;
  stopped.state().stopped = true;
  auto late = create_route_selection(*stopped.router.plan, lease, stopped.clock);
  ASSERT_TRUE(late.ok());
  take_route_selection(stopped.router, std::move(*late));
  EXPECT_TRUE(stopped.state().stopped);
}

}  // namespace
}  // namespace quorvan::v1_data_plane::routing
