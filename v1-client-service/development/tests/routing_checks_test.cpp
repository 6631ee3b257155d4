/*
 * Tests the routing configuration checks, the values derived from a configuration, and the
 * destination ping. Two small valid configurations are the starting point: each table row copies
 * one, applies a change and compares the error message, with an empty message meaning success. An
 * update is checked against the current route set and default exit, a start against the offered
 * route claims. The later tests derive policy, preferences, a routing table and a routing index
 * from the same configurations. The ping tests run a coroutine on an event loop while the echo
 * itself goes to a separate pool that can be told to refuse work.
 */
#include "routing_checks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <limits>

#include "v1_client_service/location_index.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;

// A valid configuration in which links name exit regions. Each candidate's path ends at its own
// exit relay, so `physical_config` can reuse the candidates unchanged, although that rule matters
// only with physical exits.
V1RoutingConfig base_config() {
  V1RoutingConfig config;
  config.route_set_id = "Set-1";
  config.default_exit_region_id = "fra";
  config.candidates = {{"fra", "fra-1", 20, {"in-1", "ex-fra"}, "ex-fra", std::nullopt},
                       {"ams", "ams-1", 25, {"in-1", "ex-ams"}, "ex-ams", std::nullopt}};
  config.links = {{"fra", "ams", 8.5f}};
  return config;
}

// The same candidates with exits told apart by relay. The links have to change along with the
// flag, because their ends now name exit relays and not regions.
V1RoutingConfig physical_config() {
  V1RoutingConfig config = base_config();
  config.physical_exits = true;
  config.links = {{"ex-fra", "ex-ams", 8.5f}};
  return config;
}

using Change = std::function<void(V1RoutingConfig&)>;

// The message is part of the contract here, not just the refusal. Several rules share one message,
// so a row shows that some rule of that group refused the input, not which one.
TEST(RoutingConfig, ShapeRulesInOrder) {
  const std::string candidates = "invalid routing candidates";
  const std::string preferences = "invalid exit preferences";
  struct Case {
    const char* name;
    bool physical;
    Change change;
    std::string message;  // empty: valid
  };
  // Limits are tested on both sides: 64 candidates, 2016 links and 16 groups pass, and one more of
  // each fails. A link's rtt may be 0 but must stay below 2000. The NaN row matters because NaN
  // fails every ordered comparison, so a check that only looks for values below 0 or from 2000 up
  // would let it through.
  const Case cases[] = {
      {"valid", false, [](auto&) {}, ""},
      {"valid physical", true, [](auto&) {}, ""},
      {"upper case route set", false, [](auto& c) { c.route_set_id = "ABC-def-9"; }, ""},
      {"empty route set", false, [](auto& c) { c.route_set_id = ""; }, "invalid route set"},
      {"route set 65", false, [](auto& c) { c.route_set_id = std::string(65, 'a'); },
       "invalid route set"},
      {"route set underscore", false, [](auto& c) { c.route_set_id = "a_b"; }, "invalid route set"},
      {"route set non-ascii", false, [](auto& c) { c.route_set_id = "s\xc3\xa9t"; },
       "invalid route set"},
      {"no default", false, [](auto& c) { c.default_exit_region_id = ""; }, ""},
      {"upper default", false, [](auto& c) { c.default_exit_region_id = "Fra"; },
       "invalid routing default exit"},
      {"default 33", false, [](auto& c) { c.default_exit_region_id = std::string(33, 'a'); },
       "invalid routing default exit"},
      {"64 candidates 2016 links", false,
       [](auto& c) {
         // Fills the lists with copies of one entry, so repeated regions and relays are accepted
         // while physical exits are off; with them on, a shared exit relay is refused. 2016 equals
         // 64 * 63 / 2, the number of pairs among 64 candidates.
         c.candidates.resize(64, c.candidates[0]);
         c.links.resize(2016, c.links[0]);
       },
       ""},
      {"65 candidates", false, [](auto& c) { c.candidates.resize(65, c.candidates[0]); },
       "too many routing candidates"},
      {"2017 links", false, [](auto& c) { c.links.resize(2017, c.links[0]); },
       "too many routing candidates"},
      {"upper region", false, [](auto& c) { c.candidates[1].exit_region_id = "Ams"; }, candidates},
      {"rtt 1999.9", false, [](auto& c) { c.links[0].rtt_ms = 1999.9f; }, ""},
      {"rtt 0", false, [](auto& c) { c.links[0].rtt_ms = 0; }, ""},
      {"rtt 2000", false, [](auto& c) { c.links[0].rtt_ms = 2000; }, candidates},
      {"rtt negative", false, [](auto& c) { c.links[0].rtt_ms = -0.5f; }, candidates},
      {"rtt infinite", false,
       [](auto& c) { c.links[0].rtt_ms = std::numeric_limits<float>::infinity(); }, candidates},
      {"rtt nan", false,
       [](auto& c) { c.links[0].rtt_ms = std::numeric_limits<float>::quiet_NaN(); }, candidates},
      {"relay link without physical exits", false, [](auto& c) { c.links[0].a = "ex_fra"; },
       candidates},
      {"path ends elsewhere", true, [](auto& c) { c.candidates[0].physical_path.back() = "x"; },
       candidates},
      {"empty path", true, [](auto& c) { c.candidates[0].physical_path.clear(); }, candidates},
      {"same exit relay", true,
       [](auto& c) {
         // The path is changed together with the relay id so that it still ends at the candidate's
         // own relay and does not break that rule as well.
         c.candidates[1].exit_relay_id = "ex-fra";
         c.candidates[1].physical_path = {"ex-fra"};
       },
       candidates},
      {"bad relay id", true,
       [](auto& c) {
         // Both places get the same bad id for the same reason: the path must still end at the
         // relay.
         c.candidates[0].exit_relay_id = "Ex";
         c.candidates[0].physical_path = {"Ex"};
       },
       candidates},
      {"region link with physical exits", true, [](auto& c) { c.links[0].a = "Fra"; }, candidates},
      {"16 groups", false, [](auto& c) { c.max_exit_groups = 16; }, ""},
      {"17 groups", false, [](auto& c) { c.max_exit_groups = 17; }, "invalid routing group limit"},
      {"33 exclusions", false,
       [](auto& c) { c.preferences.excluded_exit_region_ids.assign(33, "x"); }, preferences},
      {"bad exclusion", false, [](auto& c) { c.preferences.excluded_exit_region_ids = {"a-b"}; },
       preferences},
      {"bad pinned", false, [](auto& c) { c.preferences.pinned_exit_region_id = ""; }, preferences},
      {"bad preferred", false, [](auto& c) { c.preferences.preferred_exit_region_id = "A"; },
       preferences},
      {"bad ingress", false, [](auto& c) { c.preferences.preferred_ingress_relay_id = "in 1"; },
       preferences},
      {"33 excluded relays", false,
       [](auto& c) { c.preferences.excluded_relay_ids.assign(33, "r"); }, preferences},
      {"first rule decides", false,
       [](auto& c) {
         // Breaks two rules at once. The route set is checked before the group limit, so its
         // message is the one returned.
         c.route_set_id = "";
         c.max_exit_groups = 99;
       },
       "invalid route set"},
  };
  for (const Case& c : cases) {
    V1RoutingConfig config = c.physical ? physical_config() : base_config();
    c.change(config);
    auto result = validate_routing_config(config);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so `error()` is not called
      // on a successful result.
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().message;
    } else {
      // Stops the test here if the configuration was accepted, since the next line reads an error
      // that would not exist.
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
}

// An update may change much, but not the identity of the running route set or its default exit.
TEST(RoutingConfig, UpdateMustKeepRouteSetAndDefaultExit) {
  const V1RoutingConfig config = base_config();
  struct Case {
    std::optional<std::string> current;
    std::string current_default;
    Change change;
    std::string message;
  };
  // The route set is compared with case, so "set-1" does not match "Set-1", and having no current
  // route set counts as a mismatch. The default exit must be equal even when empty: clearing it is
  // refused while "fra" is current and accepted when the current one is empty too. The last row
  // matches on both and still fails, so the shape rules apply to updates as well.
  const Case cases[] = {
      {"Set-1", "fra", [](auto&) {}, ""},
      {"Set-1", "fra", [](auto& c) { c.default_exit_region_id = ""; },
       "routing update changes the default exit"},
      {"Set-1", "", [](auto& c) { c.default_exit_region_id = ""; }, ""},
      {"Set-1", "ams", [](auto&) {}, "routing update changes the default exit"},
      {std::nullopt, "fra", [](auto&) {}, "routing update is for another route set"},
      {"set-1", "fra", [](auto&) {}, "routing update is for another route set"},
      {"Set-1", "fra", [](auto& c) { c.max_exit_groups = 17; }, "invalid routing group limit"},
  };
  for (const Case& c : cases) {
    V1RoutingConfig update = config;
    c.change(update);
    auto result = check_routing_update(update, c.current, c.current_default);
    EXPECT_EQ(result.ok() ? "" : result.error().message, c.message) << c.current.value_or("none");
  }
}

// The offer is for region fra, named at the front of the logical route, with relay ex-fra at the
// end of the path. Without physical exits the region must be among the candidates; with them the
// last relay on the path must be.
TEST(RoutingConfig, StartMustMatchTheOffer) {
  api_types::V1RouteClaims claims;
  claims.logical_route = "fra-7-x";
  claims.path = {"in-1", "ex-fra"};
  struct Case {
    const char* name;
    bool physical;
    Change change;
    std::function<void(api_types::V1RouteClaims&)> change_claims;
    std::string message;
  };
  // Takes `auto&`, so this one no-op fits both the configuration change and the claims change.
  auto same = [](auto&) {};
  const Case cases[] = {
      {"matches", false, same, same, ""},
      {"matches physical", true, same, same, ""},
      {"other default", false, [](auto& c) { c.default_exit_region_id = "ams"; }, same,
       "routing default exit differs from the start offer"},
      {"no candidates", false,
       [](auto& c) {
         // The links go too, so none is left naming a candidate that no longer exists.
         c.candidates.clear();
         c.links.clear();
       },
       same, "invalid routing candidates"},
      {"region not offered", false, [](auto& c) { c.candidates.erase(c.candidates.begin()); }, same,
       "invalid routing candidates"},
      {"physical exit not offered", true, same, [](auto& k) { k.path.back() = "ex-other"; },
       "invalid routing candidates"},
      {"physical without path", true, same, [](auto& k) { k.path.clear(); },
       "invalid routing candidates"},
      {"pinned elsewhere", false, [](auto& c) { c.preferences.pinned_exit_region_id = "ams"; },
       same, "pinned exit differs from the start offer"},
      {"pinned here", false, [](auto& c) { c.preferences.pinned_exit_region_id = "fra"; }, same,
       ""},
      {"offer excluded", false, [](auto& c) { c.preferences.excluded_exit_region_ids = {"fra"}; },
       same, "invalid exit preferences"},
      {"offer excluded without default", false,
       [](auto& c) {
         // Excluding the offered region is refused in the row above, where it is also the default
         // exit. With no default named, the same exclusion is accepted at the start.
         c.default_exit_region_id = "";
         c.preferences.excluded_exit_region_ids = {"fra"};
       },
       same, ""},
      {"invalid shape first", false, [](auto& c) { c.route_set_id = "a b"; }, same,
       "invalid route set"},
  };
  for (const Case& c : cases) {
    V1RoutingConfig config = c.physical ? physical_config() : base_config();
    api_types::V1RouteClaims k = claims;
    c.change(config);
    c.change_claims(k);
    auto result = check_routing_config_for_start(config, k);
    EXPECT_EQ(result.ok() ? "" : result.error().message, c.message) << c.name;
  }
}

// Without a configuration the policy is the default one even if direct probes are permitted: one
// exit group, standby on and no physical groups.
TEST(RoutingConfig, RouteSetPolicyAndPreferences) {
  const RouteSetPolicy none = derive_route_set_policy(std::nullopt, true);
  EXPECT_EQ(none, RouteSetPolicy{});
  EXPECT_EQ(none.exit_group_limit, 1u);
  EXPECT_TRUE(none.standby);
  EXPECT_EQ(none.physical_group_limit, 0u);

  struct Case {
    bool physical;
    std::uint32_t max_groups;
    std::uint32_t group_limit;
    std::uint32_t physical_limit;
  };
  // A limit of 0 gives 5 groups; otherwise the result is one less than the maximum, but at least
  // 1. With physical exits the second limit is one less again, held between 1 and 6: a maximum of
  // 4 gives 3 and then 2, and 16 gives 15 and then 6. Without them it is 5 in each row, whatever
  // the maximum.
  for (const Case& c : {Case{false, 0, 5, 5}, Case{false, 1, 1, 5}, Case{false, 4, 3, 5},
                        Case{true, 1, 1, 1}, Case{true, 3, 2, 1}, Case{true, 4, 3, 2},
                        Case{true, 0, 5, 4}, Case{true, 10, 9, 6}, Case{true, 16, 15, 6}}) {
    V1RoutingConfig config = c.physical ? physical_config() : base_config();
    config.max_exit_groups = c.max_groups;
    const RouteSetPolicy policy = derive_route_set_policy(config, false);
    EXPECT_EQ(policy.exit_group_limit, c.group_limit) << c.max_groups;
    EXPECT_EQ(policy.physical_group_limit, c.physical_limit) << c.physical << c.max_groups;
    EXPECT_EQ(policy.fixed_count, 3u);
    EXPECT_EQ(policy.route_set_id, "Set-1");
  }

  V1RoutingConfig config = base_config();
  config.preferences.direct_probes = true;
  config.preferences.standby = false;
  config.preferences.game_wide_exit = true;
  config.preferences.excluded_relay_ids = {"r1"};
  config.preferences.preferred_ingress_relay_id = "in-1";
  config.preferences.pinned_exit_region_id = "fra";
  // Direct probes need both the preference and the caller's permission, so a configuration cannot
  // turn them on alone.
  EXPECT_TRUE(derive_route_set_policy(config, true).direct_probes);
  EXPECT_FALSE(derive_route_set_policy(config, false).direct_probes);
  EXPECT_FALSE(derive_route_set_policy(config, true).standby);
  // A game-wide exit becomes scope 2. The same number must appear in the exit preferences below,
  // so the two derivations have to change together.
  EXPECT_EQ(derive_route_set_policy(config, true).exit_scope, 2);
  EXPECT_EQ(ingress_preferences_of(config), (IngressPreferences{{"r1"}, "in-1"}));
  EXPECT_EQ(exit_preferences_of(config), (ExitPreferences{{}, "fra", std::nullopt, 2}));

  const RoutingTable table = routing_table_of(config);
  EXPECT_EQ(table.default_exit_region_id, "fra");
  // Candidates keep their order in the table. The size is asserted first because the lines below
  // index into it.
  ASSERT_EQ(table.candidates.size(), 2u);
  EXPECT_EQ(table.candidates[1].exit_relay_id, "ex-ams");
  EXPECT_EQ(table.candidates[0].physical_path, config.candidates[0].physical_path);
  ASSERT_EQ(table.links.size(), 1u);
  EXPECT_EQ(table.links[0], (RouteLink{"fra", "ams", 8.5f}));
}

// Covers what the index allows, how it names exits and whether it takes over earlier evidence.
// With physical exits the allowed names are relays, while the default exit is still a region, so
// the two must not be compared directly.
TEST(RoutingConfig, RoutingIndexFromConfigurationOrFallbackRegion) {
  EvidenceStore evidence;
  // An entry without samples, used as a marker: finding it in the snapshot shows that the evidence
  // passed in was taken over.
  evidence.prefixes["dest-1"].updated_at = 7;
  V1RoutingConfig excluding = base_config();
  excluding.preferences.excluded_exit_region_ids = {"ams"};
  V1RoutingConfig pinned = physical_config();
  // The pin names a region while exits are listed by relay, so the index has to map one to the
  // other: ex-fra stays allowed and ex-ams does not.
  pinned.preferences.pinned_exit_region_id = "fra";
  struct Case {
    const char* name;
    std::optional<V1RoutingConfig> config;
    std::vector<std::string> allowed;
    std::vector<std::string> refused;
    std::optional<std::string> default_exit;
    std::optional<std::string> alias_of_ex_ams;
    bool keeps_evidence;
  };
  // Without a configuration only the fallback region is allowed, there is no default exit and the
  // evidence is not taken over. In the pinned row ex-ams is refused yet keeps its alias, so naming
  // a relay's region does not depend on being allowed to use it.
  const Case cases[] = {
      {"no configuration", std::nullopt, {"fra"}, {}, std::nullopt, std::nullopt, false},
      {"regions", base_config(), {"fra", "ams"}, {}, "fra", std::nullopt, true},
      {"physical exits", physical_config(), {"ex-fra", "ex-ams"}, {}, "fra", "ams", true},
      {"excluded region", excluding, {"fra"}, {"ams"}, "fra", std::nullopt, true},
      {"pinned region", pinned, {"ex-fra"}, {"ex-ams"}, "fra", "ams", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto routing = build_v1_routing_index(c.config, "fra", evidence);
    ASSERT_NE(routing, nullptr);
    for (const auto& region : c.allowed) EXPECT_TRUE(routing->region_allowed(region)) << region;
    for (const auto& region : c.refused) EXPECT_FALSE(routing->region_allowed(region)) << region;
    EXPECT_EQ(routing->default_exit_region(), c.default_exit);
    EXPECT_EQ(routing->region_alias("ex-ams"), c.alias_of_ex_ams);
    EXPECT_EQ(routing->routes_by_exit_relay(), c.alias_of_ex_ams.has_value());
    EXPECT_EQ(routing->snapshot_evidence().prefixes.contains("dest-1"), c.keeps_evidence);
    if (c.config) {
      // Compares with the embedded index instead of expecting true, so the test holds whether or
      // not one is present.
      EXPECT_EQ(routing->location_status().index_present,
                embedded_location_index().index != nullptr);
    }
  }
}

// Pings on a runtime, with the echo on a one-thread blocking pool that can refuse work.
struct PingRig {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  bool pool_takes = true;
  // Lets queued echoes finish before the members go; the pool's own destructor would stop it and
  // could drop them. `io` is declared before the pool and so outlives it, which keeps it valid for
  // work finishing on the pool thread.
  ~PingRig() { pool.join(); }

  // The returned function points back to this rig and reads `pool_takes` at each call, so the rig
  // must outlive any ping built from it. False means the job was not taken and will not run.
  base::BlockingSpawner blocking() {
    return [this](std::function<void()> job) {
      if (!pool_takes) return false;
      boost::asio::post(pool, std::move(job));
      return true;
    };
  }

  // The destination is taken by value and so lives in the coroutine. `ping` and `out` are
  // references and must stay valid until the loop has finished, which holds because `run` waits
  // for it.
  static boost::asio::awaitable<void> ping_into(const V1DestinationPing& ping,
                                                std::string destination,
                                                std::optional<std::optional<std::uint32_t>>& out) {
    out = co_await ping.ping(100ms, std::move(destination));
  }

  // The ping's answer; none at all if the ping never finished.
  std::optional<std::optional<std::uint32_t>> run(const V1DestinationPing& ping,
                                                  std::string destination) {
    // Two levels keep two outcomes apart: an empty outer value means the ping never finished,
    // while an empty inner one means it finished without a measurement. An exception leaving the
    // coroutine is dropped by `detached` and so shows up as the first.
    std::optional<std::optional<std::uint32_t>> out;
    boost::asio::co_spawn(io, ping_into(ping, std::move(destination), out),
                          boost::asio::detached);
    // Once `run()` has ended for lack of work the loop counts as stopped, and another `run()`
    // would return at once. The tests send several pings through one rig, so it has to be
    // restarted each time.
    io.restart();
    io.run();
    return out;
  }
};

TEST(DestinationPing, OnlyPublicIpv4DestinationsArePinged) {
  PingRig rig;
  // Shared and atomic because the echo counts on the pool thread while the test reads on its own.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const V1DestinationPing ping(
      rig.blocking(),
      [calls](std::array<std::uint8_t, 4> address, std::chrono::milliseconds limit) {
        ++*calls;
        // The answer combines the last octet with the time limit, so a correct result proves that
        // both reached the echo unchanged.
        return std::optional<std::uint32_t>(address[3] + static_cast<std::uint32_t>(limit.count()));
      });
  // A finished ping that measured nothing.
  const std::optional<std::optional<std::uint32_t>> nothing(std::in_place, std::nullopt);
  for (const char* quiet :
       {"10.1.2.3", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.3.4",
        "224.0.0.1", "239.1.1.1", "0.0.0.0", "255.255.255.255", "::1", "2001:db8::1"}) {
    EXPECT_EQ(rig.run(ping, quiet), nothing) << quiet;
  }
  // The destination is read whole: text after a NUL makes it no address.
  EXPECT_EQ(rig.run(ping, std::string("8.8.4.4\0.x", 11)), nothing);
  // The refusal happens before the echo, not by discarding its answer.
  EXPECT_EQ(calls->load(), 0);
  for (const char* open : {"172.15.0.1", "172.32.0.1", "8.8.4.4", "223.255.255.9"}) {
    auto want = std::optional<std::uint32_t>(
        static_cast<std::uint32_t>(std::string_view(open).back() - '0') + 100);
    EXPECT_EQ(rig.run(ping, open), std::optional(want)) << open;
  }
  // One echo for each accepted address, so nothing is retried.
  EXPECT_EQ(calls->load(), 4);

  const V1DestinationPing failing(
      rig.blocking(),
      [](std::array<std::uint8_t, 4>, std::chrono::milliseconds) -> std::optional<std::uint32_t> {
        // An echo that throws on the pool thread must count as no measurement. If the exception
        // ended the ping instead, the outer value would be empty and the comparison would fail.
        throw std::runtime_error("echo failed");
      });
  EXPECT_EQ(rig.run(failing, "8.8.8.8"), nothing);
}

TEST(DestinationPing, AnEchoTheBlockingPoolRefusesYieldsNothingWithoutRunning) {
  PingRig rig;
  rig.pool_takes = false;
  auto calls = std::make_shared<std::atomic<int>>(0);
  const V1DestinationPing ping(rig.blocking(),
                               [calls](std::array<std::uint8_t, 4>, std::chrono::milliseconds) {
                                 ++*calls;
                                 return std::optional<std::uint32_t>(7);
                               });
  // The ping has to complete by itself when its job is refused, since waiting for a job that never
  // runs would leave the caller without an answer. The echo would have returned 7, so an inner
  // value here would reveal that it ran.
  EXPECT_EQ(rig.run(ping, "8.8.8.8"),
            std::optional<std::optional<std::uint32_t>>(std::in_place, std::nullopt));
  // The refused echo must not be run on the calling thread as a fallback either, where it would
  // block the event loop.
  EXPECT_EQ(calls->load(), 0);
}

}  // namespace
}  // namespace quorvan::v1_client_service
