/*
 * Checks the read-only queries over a route set's groups, path health and status records. Small
 * hand-built tables go in, and each result is compared with a literal list, so the tests pin down
 * which entries are filtered out as well as the order or keys of those that stay. No route set or
 * clock is involved: group states are set directly and times are passed as arguments.
 */
#include <gtest/gtest.h>

#include <unordered_map>

#include "route_set_fixture.hpp"
#include "v1_data_plane/route_sets/route_set_queries.hpp"

namespace quorvan::v1_data_plane {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;

// Builds a group with nothing but its state set, since the state decides whether a query returns
// it.
ExitGroup group_in(GroupState state) {
  ExitGroup group;
  group.state = std::move(state);
  return group;
}

TEST(RouteSetQueries, ReadyGroupsOnlyInRegionKeyOrder) {
  auto eu = std::make_shared<FakeSession>("eu");
  auto ap = std::make_shared<FakeSession>("ap");
  std::map<std::string, ExitGroup> groups;
  groups.emplace("us", group_in(GroupRequested{}));
  groups.emplace("eu", group_in(GroupReady{eu}));
  groups.emplace("sa", group_in(GroupLost{}));
  groups.emplace("ap", group_in(GroupReady{ap}));
  groups.emplace("af", group_in(GroupFailed{}));

  const std::vector<ExitSessionHandle> sessions{ap, eu};
  EXPECT_EQ(collect_ready_exit_sessions(groups), sessions);
  const std::vector<std::pair<std::string, ExitSessionHandle>> keyed{{"ap", ap}, {"eu", eu}};
  EXPECT_EQ(collect_keyed_route_status_records(groups), keyed);
  // The copies hold the sessions once the table is gone.
  groups.clear();
  // The three owners left are the local ap, the entry in sessions and the entry in keyed.
  EXPECT_EQ(sessions[0].use_count(), 3);

  std::map<std::string, ExitGroup> none_ready;
  none_ready.emplace("a", group_in(GroupRequested{}));
  none_ready.emplace("b", group_in(GroupLost{}));
  none_ready.emplace("c", group_in(GroupFailed{}));
  EXPECT_TRUE(collect_ready_exit_sessions(none_ready).empty());
  EXPECT_TRUE(collect_keyed_route_status_records(none_ready).empty());
}

TEST(RouteSetQueries, UnhealthyPathsByTheirSummary) {
  const DataPlanePolicy policy;
  const RouteInstant t0 = RouteInstant{} + 100h;
  auto fresh = [&](std::size_t replies, std::size_t lost) {
    PathHealth health;
    std::uint64_t seq = 0;
    // Losses are sent 10 s early and expired before any reply probe is sent, so the expiry cannot
    // touch the probes that get answers.
    for (std::size_t i = 0; i < lost; ++i) record_probe_sent(health, ++seq, t0 - 10s);
    expire_pending_probes(health, t0, policy);
    for (std::size_t i = 0; i < replies; ++i) {
      record_probe_sent(health, ++seq, t0);
      record_probe_reply(health, seq, t0 + 5ms, policy);
    }
    return health;
  };
  std::unordered_map<std::uint64_t, PathHealth> table;
  table[1] = fresh(1, 2);    // under 4 outcomes and a fresh reply: healthy
  table[2] = fresh(0, 4);    // 4 losses: unhealthy
  table[3] = fresh(10, 10);  // half lost: unhealthy
  // 9 of 20 lost is 45 %, just under the half that makes path 3 unhealthy, so path 4 is left out.
  table[4] = fresh(11, 9);
  PathHealth stale = fresh(5, 0);
  // The query runs at t0 + 5ms, which puts this sample 5 ms past the limit.
  stale.last_sample_at = t0 - policy.max_sample_age;  // no reply within the sample-age limit
  table[5] = stale;

  auto ids = unhealthy_path_ids(table, t0 + 5ms, policy);
  // The table is unordered, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3, 5}));
  EXPECT_TRUE(
      unhealthy_path_ids(std::unordered_map<std::uint64_t, PathHealth>{}, t0, policy).empty());
}

TEST(RouteSetQueries, PathRequestKeysKeepAnAbsentSessionGroup) {
  api_types::V1RouteSetStatus status;
  // A seq counts only together with multipath; without it the record has no place to hold a path
  // request.
  auto group = [](std::optional<std::string> session_group, bool multipath,
                  std::optional<std::uint64_t> seq) {
    api_types::V1ExitGroupStatus record;
    record.session_group = std::move(session_group);
    if (multipath) {
      record.multipath.emplace();
      if (seq) {
        record.multipath->path_request.emplace();
        record.multipath->path_request->seq = *seq;
      }
    }
    return record;
  };
  status.groups = {group("g1", true, 7), group("g2", true, std::nullopt),
                   group("g3", false, std::nullopt), group(std::nullopt, true, 9),
                   group("", true, 3)};
  // g2 has multipath but no path request and g3 has no multipath, so both drop out. An absent
  // session group and an empty one remain two different keys.
  const std::vector<PathRequestKey> expected{{"g1", 7}, {std::nullopt, 9}, {"", 3}};
  EXPECT_EQ(path_request_keys(status), expected);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
