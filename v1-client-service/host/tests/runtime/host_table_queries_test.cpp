/*
 * Pins down which keys the host table queries pick and in what order, and how task permits are
 * counted. The router tests fill a table with entries that each differ from a good router in one
 * respect, then compare whole slug lists, so a missing, extra or reordered slug fails. The permit
 * tests share one pool and rely on scope exit to give units back, first on one thread and then on
 * eight. The last test runs the notice list helpers over plain records.
 */
#include "host_table_queries.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
using Slugs = std::vector<std::string>;

RoutingOwner new_owner() {
  auto owner = std::make_shared<Gen2AccountBackend>();
  owner->session = std::make_shared<LockedAccountSession>();
  return owner;
}

enum class Deadline { unset, passed, ahead };

std::unique_ptr<GameRouter> router(const RoutingOwner& owner, std::string identity,
                                   Deadline deadline) {
  auto r = std::make_unique<GameRouter>();
  r->owner = owner;
  r->identity = std::move(identity);
  // An unset deadline leaves the router without a cell, which the queries must count as expired,
  // just like a time already passed. The one-hour margin keeps a router that is ahead from
  // expiring during a slow run.
  if (deadline != Deadline::unset) {
    r->deadline = std::make_shared<SharedDeadlineCell>();
    r->deadline->deadline =
        std::chrono::steady_clock::now() + (deadline == Deadline::ahead ? 1h : -1s);
  }
  return r;
}

TEST(HostTableQueries, GameRouterSelectionRules) {
  const auto owner = new_owner();
  const auto other = new_owner();
  // Same content as `owner`, another object: another session.
  auto twin = std::make_shared<Gen2AccountBackend>();
  // Sharing the session makes the account pointer the only difference, so a query that compared
  // the inner sessions would wrongly list g-twin under the first owner.
  twin->session = owner->session;

  GameRouterTable table;
  table.emplace("a-current", router(owner, "plan-a", Deadline::ahead));
  table.emplace("b-unplanned", router(owner, "plan-b", Deadline::ahead));
  table.emplace("c-new-text", router(owner, "old", Deadline::ahead));
  table.emplace("d-other-owner", router(other, "plan-d", Deadline::ahead));
  table.emplace("e-passed", router(owner, "plan-e", Deadline::passed));
  table.emplace("f-never-set", router(owner, "plan-f", Deadline::unset));
  table.emplace("g-twin", router(twin, "plan-g", Deadline::ahead));

  // The plan table holds pointers to these locals, so they must outlive it. b-unplanned gets no
  // plan, and the router c-new-text carries "old" while its plan says "plan-c".
  GamePlanEntry a, c, d, e, f, g;
  a.identity = "plan-a";
  c.identity = "plan-c";
  d.identity = "plan-d";
  e.identity = "plan-e";
  f.identity = "plan-f";
  g.identity = "plan-g";
  const RouterPlanTable plans{{"a-current", &a}, {"c-new-text", &c},  {"d-other-owner", &d},
                              {"e-passed", &e},  {"f-never-set", &f}, {"g-twin", &g}};

  struct Case {
    const char* name;
    Slugs got;
    Slugs expected;
  };
  // A router escapes being stale only with a plan of the same identity, the same owner and a
  // deadline still ahead, which leaves a-current alone. In the kept list, d-other-owner changes
  // nothing because that router belongs to another session.
  const Case cases[] = {
      {"expired", expired_router_slugs(table), {"e-passed", "f-never-set"}},
      {"of session",
       session_router_slugs(table, owner),
       {"a-current", "b-unplanned", "c-new-text", "e-passed", "f-never-set"}},
      {"of session, none kept",
       session_router_slugs_outside(table, owner, {}),
       {"a-current", "b-unplanned", "c-new-text", "e-passed", "f-never-set"}},
      {"of session outside kept",
       session_router_slugs_outside(table, owner, {"a-current", "e-passed", "d-other-owner"}),
       {"b-unplanned", "c-new-text", "f-never-set"}},
      {"twin session", session_router_slugs(table, twin), {"g-twin"}},
      {"stale",
       stale_router_slugs(table, plans, owner),
       {"b-unplanned", "c-new-text", "d-other-owner", "e-passed", "f-never-set", "g-twin"}},
      {"stale without plans",
       stale_router_slugs(table, {}, owner),
       {"a-current", "b-unplanned", "c-new-text", "d-other-owner", "e-passed", "f-never-set",
        "g-twin"}},
  };
  for (const auto& one : cases) EXPECT_EQ(one.got, one.expected) << one.name;
}

TEST(HostTableQueries, IdleRoutersHoldNoStartRecordAndNoRunningTask) {
  const auto owner = new_owner();
  // The running sender must live until the query: a task whose sender is gone counts as finished,
  // as d-sender-gone shows.
  base::Broadcast<bool>::Sender running(false), finished(false);
  auto gone = std::make_unique<base::Broadcast<bool>::Sender>(false);
  GameRouterTable table;
  auto add = [&](const char* slug, bool start, std::optional<ControllerTask> task) {
    auto r = router(owner, slug, Deadline::ahead);
    if (start) r->start.emplace();
    r->task = std::move(task);
    table.emplace(slug, std::move(r));
  };
  add("a-no-task", false, std::nullopt);
  add("b-running", false, ControllerTask{running.subscribe(), {}});
  add("c-finished", false, ControllerTask{finished.subscribe(), {}});
  add("d-sender-gone", false, ControllerTask{gone->subscribe(), {}});
  add("e-not-started", true, std::nullopt);
  // Both changes come after the routers are in the table, so the query has to read each task's
  // present state, not the one at subscription.
  finished.send(true);
  gone.reset();
  EXPECT_EQ(idle_router_slugs(table), (Slugs{"a-no-task", "c-finished", "d-sender-gone"}));
}

TEST(HostTableQueries, StoppedSessionsAreTheEntriesWithoutARunningAccount) {
  LocalSessionTable accounts;
  auto entry = [](bool has_account, bool running) {
    LocalSessionEntry e;
    if (has_account) {
      e.account = new_owner();
      e.account->session->session.running->store(running);
    }
    return e;
  };
  AccountRouteKey k1{}, k2{}, k3{};
  k1.logon_id = 1;
  k2.logon_id = 2;
  k3.logon_id = 3;
  accounts.emplace(k1, entry(true, true));
  accounts.emplace(k2, entry(true, false));
  // An entry with no account at all counts as stopped, so the query must test for null before it
  // reads the running flag.
  accounts.emplace(k3, entry(false, false));
  EXPECT_EQ(stopped_session_keys(accounts), (std::vector<AccountRouteKey>{k2, k3}));
}

TEST(HostTableQueries, GameTaskPermitsAreAllOrNone) {
  auto permits = std::make_shared<TaskPermits>(3);
  {
    // Asking for zero permits succeeds with an empty list; it is not the failure that a full or
    // absent pool gives.
    auto none = reserve_game_task_permits(permits, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  {
    auto two = reserve_game_task_permits(permits, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    EXPECT_EQ(permits->available(), 1u);
    auto more = reserve_game_task_permits(permits, 2);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message, "service game task capacity");
    EXPECT_EQ(permits->available(), 1u);  // the one taken went back
  }
  EXPECT_EQ(permits->available(), 3u);  // dropping a permit releases it
  auto closed = reserve_game_task_permits(nullptr, 1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "service game task capacity");
}

// Permits are dropped on whatever thread ends their work: taken and dropped from many threads
// at once, every unit comes back and none is handed out twice.
TEST(HostTableQueries, PermitsTakenAndDroppedFromManyThreadsAllComeBack) {
  constexpr std::size_t kPermits = 4;
  auto permits = std::make_shared<TaskPermits>(kPermits);
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!permits->try_take(1)) continue;
        // Takes charge of the unit try_take just won and gives it back when the iteration ends.
        TaskPermit permit(permits);
        const auto now = held.fetch_add(1) + 1;
        auto seen = most.load();
        // Raises the recorded peak without losing a larger one. With now 3 and seen 2, if another
        // thread stores 4 first, the exchange fails, seen becomes 4 and the loop ends.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The count drops before the permit's destructor returns the unit. In the other order
        // another thread could take that unit while it was still counted, and the peak could pass
        // 4 with no fault in the pool.
        held.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), kPermits);
  EXPECT_EQ(permits->available(), kPermits);
}

TEST(HostTableQueries, NoticeListSteps) {
  const std::vector<NoticeGameRecord> records{
      {"a", 0, 1}, {"b", 4, 0}, {"c", 2, 1}, {"d", 0, 0}, {"e", 7, 0}};
  EXPECT_EQ(flagged_texts(records), (Slugs{"a", "c"}));
  EXPECT_EQ(texts_outside_list(records, {}), (Slugs{"b", "c", "e"}));
  // "c" is dropped because it is listed; "d" was already out with a zero second field, and "x"
  // matches no record.
  EXPECT_EQ(texts_outside_list(records, {"c", "d", "x"}), (Slugs{"b", "e"}));
  EXPECT_EQ(texts_in_neither({"z", "b", "m", "a"}, {}, {}), (Slugs{"a", "b", "m", "z"}));
  // "b" falls to the first list and "z" to the second, "q" matches nothing, and the remaining "m"
  // and "a" come back sorted.
  EXPECT_EQ(texts_in_neither({"z", "b", "m", "a"}, {"b"}, {"z", "q"}), (Slugs{"a", "m"}));
}

}  // namespace
}  // namespace quorvan::v1_client_service
